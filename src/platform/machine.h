// The emulated Windows machine: one folder (the machine root) holds drive C: and the
// stores of every emulated service (registry, windows, services, tasks).
#pragma once

#include <string>

#include "base/result.h"

namespace tolvar::platform {

struct MachineSetup {
  std::string windowsVersion = "10.0.19045";  // major.minor.build
  bool server = false;                         // a server edition of Windows
  std::string userName = "User";               // the current user (HKCU, profile folder)
};

// The machine root: TOLVAR_MACHINE_ROOT when set, otherwise a folder under the user's home
// directory, which is created with a fresh machine on first use.
const std::string& MachineRoot();

// Creates a fresh machine at `root` (folders of drive C:, user profiles, registry with the
// machine facts and the user hives). An existing machine is left as it is when it was
// created with the same facts; the facts are rewritten otherwise.
Status InitMachine(const std::string& root, const MachineSetup& setup);

// Whether `root` holds an initialized machine.
bool IsMachine(const std::string& root);

// The folder that stands for drive C: (the machine root itself).
std::string SystemDrivePath();

// The current user's name and security identifier (HKCU is HKU\<sid>).
std::string CurrentUserName();
std::string CurrentUserSid();

// Forgets everything cached about the current machine root (tests that switch roots).
void ResetMachineCaches();

}  // namespace tolvar::platform
