// What tests need from the host beside the platform layer, for both backends: temporary
// folders, environment variables, the test switches of the machine, this program's own
// arguments, and the few facts in which the emulated machine and Windows differ.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace tolvar::testing {

// A fresh empty folder in the host's temporary folder (removed by the caller).
std::string MakeTempFolder(std::string_view prefix);
// Removes a folder tree, clearing the attributes that would refuse it; never fails.
void RemoveTree(const std::string& path);

// Environment variables of this process, as the C library and the platform layer see them.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The file that receives the machine's debugger output from now on (empty: none).
void SetDebugOutputFile(const std::string& path);

// Standard output and error as bytes (Windows' C library would turn "\n" into "\r\n").
void BinaryStandardStreams();

// What this process writes to standard output while `work` runs, byte for byte (gtest's own
// capture reads it back as text, which on Windows turns "\r\n" into "\n").
std::string CaptureStandardOutput(const std::function<void()>& work);

// This program's arguments, without the program itself.
std::vector<std::string> ProcessArguments();

// Whether the machine's facts (Windows version, edition, user) follow a MachineSetup: on the
// emulated machine they do; on Windows they are the system's own.
bool MachineFactsFollowSetup();

// The exit code a parent sees after TerminateProcess(pid, code): Linux cannot impose the code
// on another process (128 + SIGKILL); Windows keeps it.
int TerminatedExitCode(platform::UINT code);

// The ImagePath value the service manager keeps for a service whose program is `binary`:
// the program itself on the emulated machine, the command line with "service" on Windows.
std::string ServiceImagePath(const std::string& binary);
// The error of a process that makes itself a running service's second instance: the
// emulated manager refuses a second instance (1056); Windows refuses any process that it did
// not start itself (1063).
platform::DWORD SecondServiceInstanceError();

// A folder on another volume than the temporary folder, when the host has one at hand (a
// move there crosses volumes).
std::optional<std::string> OtherVolumeFolder();
// The error of replacing (MoveFileExW) a file that another process holds open.
platform::DWORD ReplaceInUseError();

// Whether this Windows is Wine (whose departures from Windows the tests name); false on the
// emulated machine.
bool RunningUnderWine();

}  // namespace tolvar::testing
