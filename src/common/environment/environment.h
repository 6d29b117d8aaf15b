// The machine the engine runs on: its Windows version (as the server names it), whether it
// is a server edition, the well-known machine-wide folders (each with a fallback when
// Windows does not answer, each computed once per process), the user profiles, and the
// default request context sent to the server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/network/api.h"
#include "common/utils/logger.h"

namespace tolvar::environment {

// The engine's version, sent as SoftwareVersion.
inline constexpr std::string_view kSoftwareVersion = "1.4.10.2414";
// The version text when no entry of the server's list is satisfied.
inline constexpr std::string_view kDefaultOSVersion = "5.1.2600";

// ---- request context ----

model::RequestContext NewDefaultRequestContext();
// An empty distribution becomes "master"; every other argument is taken unchanged.
model::RequestContext NewRequestContext(const std::string& distribution,
                                        const std::string& channel,
                                        const std::string& installationID,
                                        bool isServerInstallation, bool isManualOperation,
                                        const std::string& locale);

// ---- machine ----

// OS "win", the version from GetOSVersion, architecture "x86_64".
Result<model::MachineInfo> GetMachineInfo(const Logger& logger);
// Asks the server for its Windows versions list and walks it (chooseOSVersion).
Result<std::string> GetOSVersion(const Logger& logger);
// The WindowsVersion of the last entry of the unbroken run of satisfied entries at the start
// of the list, or "5.1.2600"; the first test error ends the walk with that error.
Result<std::string> chooseOSVersion(const std::vector<network::WindowsManagedVersion>& versions,
                                    const Logger& logger);
// Whether the machine's Windows is the dotted version ("major.minor[.build[.spmajor]]") or
// greater.
Result<bool> isCurrentWindowsGreaterOrEqual(const std::string& version);
// Whether the machine runs a server edition of Windows.
Result<bool> IsServer();

// ---- folders (no trailing separator unless noted) ----

std::string ApplicationsFolder();
std::string CommonDataFolder();
std::string CommonDesktopFolder();
std::string CommonStartMenuFolder();
std::string UsersFolder();
std::string FontsFolder();
// The system drive's root, always ending with the separator.
std::string RootDrive();
// The root drive joined with "Documents Tolvar".
std::string WorkingFolder();
// Relative to a user's profile folder.
std::string RelativeDesktopFolder();
std::string RelativeStartMenuFolder();

struct User {
  std::string Username;
  std::string Name;
  std::string HomeDir;

  bool operator==(const User&) const = default;
};
// One record per entry of the users folder (folders and files alike); none when the users
// folder does not exist.
Result<std::vector<User>> GetAllUsers();

// ---- tests only ----

// Forgets every cached folder.
void ResetEnvironmentCachesForTests();
// Answers the special-folder queries in place of Windows (nullptr restores Windows), so
// that the fallbacks can be exercised.
void SetSpecialFolderQueryForTests(std::function<Result<std::string>(int csidl)> query);

}  // namespace tolvar::environment
