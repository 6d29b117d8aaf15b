/*
 * Answers questions about the machine: which Windows release it is in the server's terms, whether
 * it is a server edition, and where the standard folders lie. Most folder functions ask Windows
 * first and fall back on environment variables and fixed names; apart from RootDrive they keep
 * their answer in process-wide caches guarded by one mutex. The release is found by fetching a
 * list of versions from the server and testing its entries in order against the running system.
 * The request context sent with such requests is built here too. Tests can replace the Windows
 * folder query and empty the caches.
 */
#include "common/environment/environment.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "common/utils/files.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tolvar::environment {

namespace {

// VerifyVersionInfoW fails with this code when the system does not meet the conditions, so
// isCurrentWindowsGreaterOrEqual takes it as a "no" rather than an error.
constexpr platform::DWORD kErrorOldWinVersion = 1150;

// The process-wide folder caches, each filled on first use.
struct Caches {
  std::mutex mutex;
  // An unset slot means "not computed yet", so an empty string is a valid answer that is kept and
  // not computed again.
  std::optional<std::string> applications, commonData, commonDesktop, commonStartMenu, fonts,
      users, working, relativeDesktop, relativeStartMenu;
};

Caches& GetCaches() {
  // A static inside the function is constructed on first use, and the language makes that
  // construction thread-safe.
  static Caches caches;
  return caches;
}

// Computes a folder once; the computation runs outside the lock because folders build on
// one another.
std::string Cached(std::optional<std::string> Caches::*slot, const std::function<std::string()>& compute) {
  Caches& caches = GetCaches();
  {
    std::lock_guard lock(caches.mutex);
    if (caches.*slot) return *(caches.*slot);
  }
  // The fallback of CommonStartMenuFolder calls CommonDataFolder, which takes the same mutex. A
  // std::mutex cannot be locked twice by one thread, so computing under the lock would hang there.
  std::string value = compute();
  std::lock_guard lock(caches.mutex);
  // Two threads may compute the same folder at once. The first to store wins and both return the
  // stored value, so callers agree on one answer.
  if (!(caches.*slot)) caches.*slot = value;
  return *(caches.*slot);
}

// Joins the non-empty parts with the separator and cleans the result ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    joined = joined.empty() ? std::string(part) : platform::JoinPath(joined, part);
  }
  return joined.empty() ? joined : platform::CleanPath(joined);
}

// An unset and an empty variable look alike here. ApplicationsFolder needs the difference for one
// variable and therefore asks the platform directly.
std::string Env(const std::string& name) {
  return platform::GetEnvironmentVariableW(name).value_or("");
}

void Notice(std::string_view text) {
  // Written to standard output without a line break, as the console trace shows it.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without a line break the text could stay in the buffer, so it is flushed at once.
  std::fflush(stdout);
}

// Empty unless a test sets it through SetSpecialFolderQueryForTests; WindowsFolder makes the real
// call as long as it is empty.
std::function<Result<std::string>(int)>& SpecialFolderQuery() {
  static std::function<Result<std::string>(int)> query;
  return query;
}

std::optional<std::string> WindowsFolder(int csidl) {
  auto path = SpecialFolderQuery() ? SpecialFolderQuery()(csidl)
                                   : platform::SHGetSpecialFolderPathW(csidl);
  // The reason for the failure is dropped, since callers only need to know that they must use
  // their fallback.
  if (!path) return std::nullopt;
  return *path;
}

// One trailing separator removed, then one appended.
std::string WithOneTrailingSeparator(std::string path) {
  // With a backslash as separator, both "C:" and "C:\" become "C:\"; an empty path becomes the
  // separator alone.
  if (!path.empty() && path.back() == platform::kPathSeparator) path.pop_back();
  return path + platform::kPathSeparator;
}

Result<uint32_t> ParseVersionPart(std::string_view text) {
  uint32_t value = 0;
  // from_chars stops at the first character that is not a digit and still reports success, so
  // comparing `end` with the end of the text is what rejects "10a". Signs and leading spaces are
  // refused as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseUint: parsing {}: value out of range", Quote(text));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Errorf("strconv.ParseUint: parsing {}: invalid syntax", Quote(text));
  }
  return value;
}

}  // namespace

// ---- request context ----

model::RequestContext NewDefaultRequestContext() {
  return NewRequestContext("master", "public", "", false, false, "fr-ch");
}

model::RequestContext NewRequestContext(const std::string& distribution,
                                        const std::string& channel,
                                        const std::string& installationID,
                                        bool isServerInstallation, bool isManualOperation,
                                        const std::string& locale) {
  model::RequestContext context;
  context.Product = "tolvar";
  // Only an empty distribution is replaced by a default; an empty channel or installation ID is
  // passed on as it is.
  context.Distribution = distribution.empty() ? "master" : distribution;
  context.Channel = channel;
  context.InstallationID = installationID;
  context.IsServerInstallation = isServerInstallation;
  context.IsManualOperation = isManualOperation;
  context.SoftwareName = utils::GetSoftwareName();
  context.SoftwareVersion = std::string(kSoftwareVersion);
  context.SoftwareLocale = locale;
  return context;
}

// ---- machine ----

Result<model::MachineInfo> GetMachineInfo(const Logger& logger) {
  ASSIGN_OR_RETURN(std::string version, GetOSVersion(logger));
  // Only the version is looked up; the platform and the architecture are fixed values.
  return model::MachineInfo{"win", std::move(version), "x86_64"};
}

Result<std::string> GetOSVersion(const Logger& logger) {
  // A failed request is returned as an error. The default version applies only when the server has
  // answered and the running system does not reach the first entry, or the list is empty.
  ASSIGN_OR_RETURN(auto versions,
                   network::SendWindowsVersionsRequest(CancellationToken(),
                                                       {NewDefaultRequestContext()}, logger));
  return chooseOSVersion(versions, logger);
}

Result<std::string> chooseOSVersion(const std::vector<network::WindowsManagedVersion>& versions,
                                    const Logger& logger) {
  std::string result(kDefaultOSVersion);
  for (const auto& entry : versions) {
    ASSIGN_OR_RETURN(bool satisfied, isCurrentWindowsGreaterOrEqual(entry.WinApiCompareVersion));
    logger.Log("current windows is GE than {}: {}", entry.WindowsVersion, satisfied);
    // The list has to be in ascending order, because the search ends at the first version the
    // system does not reach and keeps the one before it. With entries for 6.1, 10.0 and 10.1, a
    // 10.0 system gets the name of the second.
    if (!satisfied) break;
    result = entry.WindowsVersion;
  }
  return result;
}

Result<bool> isCurrentWindowsGreaterOrEqual(const std::string& version) {
  std::vector<std::string_view> parts;
  std::string_view rest = version;
  for (;;) {
    auto dot = rest.find('.');
    // Without a further dot, `dot` is npos and substr takes all the rest. "10.0." therefore leaves
    // an empty third part, which ParseVersionPart rejects.
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Even an empty string yields one part, so this test catches it and also guards the access to
  // parts[1] below.
  if (parts.size() < 2) {
    return Errorf("invalid windows version {}: a major and a minor number are needed",
                  Quote(version));
  }
  platform::OSVERSIONINFOEXW info;
  ASSIGN_OR_RETURN(info.dwMajorVersion, ParseVersionPart(parts[0]));
  ASSIGN_OR_RETURN(info.dwMinorVersion, ParseVersionPart(parts[1]));
  if (parts.size() >= 3) {
    ASSIGN_OR_RETURN(info.dwBuildNumber, ParseVersionPart(parts[2]));
  }
  if (parts.size() == 4) {
    ASSIGN_OR_RETURN(uint32_t servicePack, ParseVersionPart(parts[3]));
    // The record holds the service-pack number in 16 bits.
    info.wServicePackMajor = static_cast<uint16_t>(servicePack);
  }
  uint64_t mask = 0;
  // Each call adds one condition to the mask it is given and returns the result, so the value has
  // to be passed from call to call.
  mask = platform::VerSetConditionMask(mask, platform::kVerMajorVersion, platform::kVerGreaterEqual);
  mask = platform::VerSetConditionMask(mask, platform::kVerMinorVersion, platform::kVerGreaterEqual);
  mask = platform::VerSetConditionMask(mask, platform::kVerBuildNumber, platform::kVerGreaterEqual);
  mask = platform::VerSetConditionMask(mask, platform::kVerServicePackMajor,
                                       platform::kVerGreaterEqual);
  // VerifyVersionInfoW tests only the fields named here, so this set and the conditions above have
  // to list the same fields.
  constexpr platform::DWORD kTypeMask = platform::kVerMajorVersion | platform::kVerMinorVersion |
                                        platform::kVerBuildNumber | platform::kVerServicePackMajor;
  auto answer = platform::VerifyVersionInfoW(info, kTypeMask, mask);
  if (answer) return *answer;
  auto code = answer.error().OSCode();
  // A missing code, 0 and 1150 all count as "not reached"; any other code is a real failure and
  // goes to the caller in readable form.
  if (!code || *code == 0 || *code == kErrorOldWinVersion) return false;
  return utils::PrettifyOSError(answer.error());
}

Result<bool> IsServer() {
  auto server = platform::IsOS(platform::kOsAnyServer);
  if (server) return *server;
  // A plain "no" arrives as an error with code 0. Unlike in isCurrentWindowsGreaterOrEqual, an
  // error without a code is passed on.
  if (auto code = server.error().OSCode(); code && *code == 0) return false;
  return server.error();
}

// ---- folders ----

std::string ApplicationsFolder() {
  return Cached(&Caches::applications, [] {
    if (auto path = WindowsFolder(platform::kCsidlProgramFiles)) return *path;
    Notice("Could not get program files folder using windows call");
    // The 32-bit program files variable wins whenever it is set, even when empty.
    if (auto x86 = platform::GetEnvironmentVariableW("ProgramFiles(x86)")) return *x86;
    return Env("ProgramFiles");
  });
}

std::string CommonDataFolder() {
  return Cached(&Caches::commonData, [] {
    if (auto path = WindowsFolder(platform::kCsidlCommonAppData)) return *path;
    Notice("Could not get common data folder using windows call");
    return Env("ProgramData");
  });
}

std::string CommonDesktopFolder() {
  return Cached(&Caches::commonDesktop, [] {
    if (auto path = WindowsFolder(platform::kCsidlCommonDesktopDirectory)) return *path;
    Notice("Could not get common desktop folder using windows call");
    return Join({Env("PUBLIC"), "Desktop"});
  });
}

std::string CommonStartMenuFolder() {
  return Cached(&Caches::commonStartMenu, [] {
    if (auto path = WindowsFolder(platform::kCsidlCommonPrograms)) return *path;
    Notice("Could not get common start menu folder using windows call");
    return Join({CommonDataFolder(), "Microsoft", "Windows", "Start Menu", "Programs"});
  });
}

std::string UsersFolder() {
  return Cached(&Caches::users, [] {
    // The documents folder normally lies two levels below the folder of all users:
    // C:\Users\me\Documents leads to C:\Users.
    if (auto path = WindowsFolder(platform::kCsidlPersonal)) return Join({*path, "..", ".."});
    Notice("Could not get users folder using windows call");
    return Join({Env("USERPROFILE"), "My Documents", "..", ".."});
  });
}

std::string FontsFolder() {
  return Cached(&Caches::fonts, [] {
    std::string fonts;
    if (auto path = WindowsFolder(platform::kCsidlFonts)) {
      fonts = *path;
    } else {
      Notice("Could not get fonts folder using windows call");
      if (auto windows = WindowsFolder(platform::kCsidlWindows)) {
        fonts = Join({*windows, "Fonts"});
      } else {
        fonts = Join({RootDrive(), "Windows", "Fonts"});
      }
    }
    auto exists = utils::Exists(fonts);
    // A check that fails counts as a missing folder, and the answer is then the Windows folder
    // without "Fonts". It is cached, so a fonts folder that appears later goes unnoticed for the
    // life of the process.
    if (!exists || !*exists) return Join({RootDrive(), "Windows"});
    return fonts;
  });
}

std::string RootDrive() {
  // Not cached: it is cheap, and the cached folders that use it keep their own answer.
  if (auto windows = WindowsFolder(platform::kCsidlWindows)) {
    // The parent of C:\Windows is C:\, which already ends with a separator, while SYSTEMDRIVE
    // usually holds "C:" without one. The helper gives both the same form.
    return WithOneTrailingSeparator(platform::DirName(*windows));
  }
  Notice("Could not get windows folder using windows call");
  return WithOneTrailingSeparator(Env("SYSTEMDRIVE"));
}

std::string WorkingFolder() {
  return Cached(&Caches::working, [] { return Join({RootDrive(), "Documents Tolvar"}); });
}

std::string RelativeDesktopFolder() {
  return Cached(&Caches::relativeDesktop, [] { return std::string("Desktop"); });
}

std::string RelativeStartMenuFolder() {
  return Cached(&Caches::relativeStartMenu,
                [] { return Join({"AppData", "Roaming", "Microsoft", "Windows", "Start Menu"}); });
}

Result<std::vector<User>> GetAllUsers() {
  std::string folder = UsersFolder();
  auto entries = platform::ReadDirectory(folder);
  if (!entries) {
    // No users folder means no users, so the list is empty; any other read failure is returned.
    if (utils::IsNotExistError(entries.error())) return std::vector<User>{};
    return entries.error();
  }
  std::vector<User> users;
  for (const auto& entry : *entries) {
    // No entry is filtered out: each name found in the folder becomes a user, fills the first two
    // fields and completes the path.
    users.push_back({entry.name, entry.name, Join({folder, entry.name})});
  }
  return users;
}

void ResetEnvironmentCachesForTests() {
  Caches& caches = GetCaches();
  std::lock_guard lock(caches.mutex);
  // A slot added to Caches has to be listed here too, or its value would carry over from one test
  // to the next.
  for (auto slot : {&Caches::applications, &Caches::commonData, &Caches::commonDesktop,
                    &Caches::commonStartMenu, &Caches::fonts, &Caches::users, &Caches::working,
                    &Caches::relativeDesktop, &Caches::relativeStartMenu}) {
    (caches.*slot).reset();
  }
}

void SetSpecialFolderQueryForTests(std::function<Result<std::string>(int csidl)> query) {
  // Folders already cached keep their old answer, so a test also has to call
  // ResetEnvironmentCachesForTests for the new query to take effect. An empty function brings back
  // the real call.
  SpecialFolderQuery() = std::move(query);
}

}  // namespace tolvar::environment
