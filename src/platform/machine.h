// The emulated Windows machine: one folder (the machine root) holds drive C: and the
// stores of every emulated service (registry, windows, services, tasks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// The root that MachineRoot() selects, without creating a machine there (for services that
// only compare paths with it, such as telling this machine's processes from others').
std::string SelectedMachineRoot();

// Creates a fresh machine at `root` (folders of drive C:, user profiles, registry with the
// machine facts and the user hives). An existing machine is left as it is when it was
// created with the same facts; the facts are rewritten otherwise.
Status InitMachine(const std::string& root, const MachineSetup& setup);

// Whether `root` holds an initialized machine.
bool IsMachine(const std::string& root);

// The folder that stands for drive C: (the machine root itself).
std::string SystemDrivePath();

// The host path of an absolute path of this machine: "C:\X" or "C:/X" (drive C: is the
// machine root), or a host path inside the machine; cleaned. Refused with an error that says
// why: a relative path, another drive, and a path that lies outside the machine.
Result<std::string> MachinePath(std::string_view path);
// Fails when what exists of `path` (a host path inside the machine) leads out of the machine
// through a link.
Status CheckInsideMachine(const std::string& path);

// The current user's name and security identifier (HKCU is HKU\<sid>).
std::string CurrentUserName();
std::string CurrentUserSid();

// Forgets everything cached about the current machine root (tests that switch roots).
void ResetMachineCaches();

// The folder inside a machine root that holds the stores of the emulated services (the
// registry database, the machine settings): <root>/.machine. Other services of the layer keep
// their own stores there too.
std::string MachineStoreFolder(const std::string& root);
std::string MachineStoreFolder();  // of MachineRoot()

// Machine settings: the machine's facts and its emulation switches, kept as "name=value"
// lines in <root>/.machine/machine.ini. On Windows the switches that tests need are string
// values of the test-only key HKLM\SOFTWARE\Norvane\Tolvar Setup Test Settings (inert unless
// set; there the drive types are read from this setting only, and debug-output = FILE also
// receives the debugger output). Known names:
//   windows-version, server, user, user-sid   facts written by InitMachine
//   task-scheduler = unavailable              the task scheduler service cannot be reached
//   service-manager = unavailable             the service control manager cannot be reached
//   drive-types = /path=remote,/other=removable   folders that count as such drives
//                                             (the environment variable TOLVAR_DRIVE_TYPES
//                                             takes precedence)
//   free-space = BYTES                        the free space of every volume of the machine
//   kill-at = TEXT[#N]                        fault injection: a process of this machine ends
//                                             itself with SIGKILL at the N-th (default first)
//                                             point matching TEXT: a log line containing TEXT
//                                             (just after it is written) or a crash point
//                                             named TEXT (CrashPoint below); read once per
//                                             process
std::optional<std::string> GetMachineSetting(std::string_view name);
std::optional<std::string> GetMachineSetting(const std::string& root, std::string_view name);
// Writes one setting (empty value: removes it); the file is replaced atomically.
Status SetMachineSetting(const std::string& root, std::string_view name, std::string_view value);

// Crash points of the "kill-at" setting. A named point where a forced end matters and no log
// line marks the moment (inside the `latest` replacement, between two chunks of a transfer):
void CrashPoint(std::string_view name);
// Called by the logger with each line it has written.
void CrashPointAfterLogLine(std::string_view line);
// Forgets the setting read (ResetMachineCaches does it too).
void ResetCrashPoints();

}  // namespace tolvar::platform
