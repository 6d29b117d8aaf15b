/*
 * Finds the stand-alone programs that came before the suite, tracks what was decided for each of
 * their installations, and copies their settings files. GetLegacyModules walks a fixed product
 * table, reads each program's Setup key in the 32-bit registry view and merges it with the records
 * stored below the suite key in the native view. ChangeLegacyLicensesState alters only a copy of
 * that list, so a decision reaches the registry through UpdateLegacyModules.
 * HasModuleBeenMigratedOrIgnored answers purely from the lists it is given, so its answer is as
 * fresh as they are.
 */
#include "common/legacy/legacy.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/environment/environment.h"
#include "common/utils/cancellation.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/registry.h"
#include "platform/files.h"

namespace tolvar::legacy {

namespace {

// Legacy installers wrote below HKLM from 32-bit processes: their keys live in the 32-bit view.
constexpr std::string_view kRoot = "HKLM";
// Passed when reading the Setup keys only. The suite's own records are read with false, and
// swapping the two would search the wrong registry view.
constexpr bool kLegacyView32 = true;

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only the 26 ASCII capitals move, whatever the locale: 'M' (77) becomes 77 - 65 + 97 = 109,
    // 'm'. Bytes of multi-byte characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The installers wrote folders with a trailing backslash; here the platform's separator may
// stand in its place. Only one is dropped, as the installers added only one.
std::string WithoutTrailingSeparator(std::string path) {
  // The empty check must come first, because back() on an empty string is undefined.
  if (!path.empty() && (path.back() == '\\' || path.back() == platform::kPathSeparator)) {
    path.pop_back();
  }
  return path;
}

// Must stay declared before the variadic template: with two arguments left, overload resolution
// prefers this non-template function, and that ends the recursion.
std::string Join(std::string_view a, std::string_view b) { return platform::JoinPath(a, b); }

template <typename... Parts>
std::string Join(std::string_view a, std::string_view b, Parts... rest) {
  // Folds from the left: Join(a, b, c, d) becomes Join(Join(Join(a, b), c), d).
  return Join(Join(a, b), rest...);
}

// Value names of extension entries: exactly three decimal digits.
bool IsExtensionValueName(std::string_view name) {
  // "007" passes, while "07" and "0070" fail on length. Setup values such as "InstallID" are
  // filtered out here too.
  return name.size() == 3 && std::all_of(name.begin(), name.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

// The comparison is case-sensitive. Stored text is brought to the exact spelling by
// ParseLicenseState, but states given to ChangeLegacyLicensesState are taken as they are and must
// already use the constants.
bool IsDecided(const LegacyLicense& license) {
  return license.State == kLicenseMigrated || license.State == kLicenseIgnored;
}

// Recursive part of HasModuleBeenMigratedOrIgnored. `visiting` holds the modules on the current
// path through the dependencies, and each level removes its own entry before it returns.
bool hasModuleBeenMigratedOrIgnored(bool incomplete, bool serverInstallation,
                                    std::string_view moduleName,
                                    const std::vector<model::Module>& modules,
                                    const std::vector<LegacyModule>& legacyModules,
                                    std::set<std::string>& visiting) {
  // If no module carries the name, this default-constructed one goes on to the checks below. The
  // requested name itself is not used after the search.
  model::Module module;
  for (const auto& candidate : modules) {
    if (candidate.Name == moduleName) {
      module = candidate;
      break;
    }
  }
  if (!incomplete || serverInstallation) return true;

  // A module with termination dependencies is judged by them alone; its own legacy records are
  // consulted only when it has none.
  if (module.TerminationDependencies && !module.TerminationDependencies->empty()) {
    // A package whose dependencies loop back must not recurse forever: a module already being
    // examined adds nothing new to the answer.
    if (!visiting.insert(module.Name).second) return true;
    // Answering true for a module already on the path is neutral, since the results are combined
    // with a logical and. For A -> B -> A, the inner A yields true and the answer rests on the
    // other dependencies of both.
    bool all = true;
    for (const auto& dependency : *module.TerminationDependencies) {
      if (!hasModuleBeenMigratedOrIgnored(incomplete, serverInstallation, dependency, modules,
                                          legacyModules, visiting)) {
        all = false;
        // Leaves the loop rather than the function, so that the erase below still runs.
        break;
      }
    }
    // Without this, a module reached by two branches would count as a loop the second time and
    // yield true unexamined. It is evaluated again instead.
    visiting.erase(module.Name);
    return all;
  }

  // A module without a legacy predecessor has nothing to wait for.
  if (!IsLegacyModuleID(module.Name)) return true;
  return hasLegacyModuleBeenMigratedOrIgnored(legacyModules, module);
}

}  // namespace

// Built on the first call and kept for the whole process, so the returned reference stays valid.
// The row order is the detection order, and the second column becomes part of a registry path:
// "TolvarPub" leads to "SOFTWARE\Norvane\TolvarPub\Setup".
const std::vector<LegacyProduct>& LegacyProducts() {
  static const std::vector<LegacyProduct> kProducts = {
      {kLedgerID, "Tolvar", "ledger.exe"},
      {kInvoicingID, "Tolvar Invoicing", "invoicing.exe"},
      {kWagesID, "Tolvar Wages", "wages8.exe"},
      {kLedgerPublicID, "TolvarPub", "ledgerpub.exe"},
      {kSmallOfficeID, "Tolvar Small Office", "SmallOffice.exe"},
  };
  return kProducts;
}

// An exact, case-sensitive match against the table, so a new row is recognised here without
// further change.
bool IsLegacyModuleID(std::string_view moduleID) {
  for (const auto& product : LegacyProducts()) {
    if (product.moduleID == moduleID) return true;
  }
  return false;
}

Result<std::string> LegacyModuleName(std::string_view moduleID) {
  for (const auto& product : LegacyProducts()) {
    if (product.moduleID == moduleID) return std::string(product.exeName);
  }
  return Errorf("unsupported name for legacy module {}", moduleID);
}

// Unknown or empty text counts as undecided, so a damaged record cannot pass for a decision.
// "MIGRATED" is lowered for the comparison and comes back as "Migrated".
LicenseState ParseLicenseState(std::string_view text) {
  const std::string lower = LowerAscii(text);
  if (lower == "migrated") return std::string(kLicenseMigrated);
  if (lower == "ignored") return std::string(kLicenseIgnored);
  return std::string(kLicenseDetected);
}

Result<std::string> LegacyModule::ExeName() const { return LegacyModuleName(ModuleID); }

// Builds the path without checking that the file exists. An InstallDir of "C:\Tolvar" for
// "tv.ledger" gives the path of "ledger.exe" in that folder.
Result<std::string> LegacyModule::ExePath() const {
  ASSIGN_OR_RETURN(std::string name, ExeName());
  return Join(InstallDir, name);
}

// One key per module, holding one value per installation: the value's name is the installation
// identifier and its data is the state.
std::string LegacyLicensesKey(std::string_view suiteKey, std::string_view moduleID) {
  return fmt::format("{}\\LegacyLicenses\\{}", suiteKey, moduleID);
}

// An extension identifier is a dotted identifier like the module identifiers, for example
// "tv.ledger.vat": at least two segments separated by single dots, each made of ASCII letters,
// digits, "_" and "-", the first segment starting with a letter and every other one with a
// letter or a digit. Any other text under a three-digit name is not an extension.
//
// One pass over the text: the registry value may be of any length, and a backtracking
// matcher would need stack in proportion to it.
bool IsExtensionIdentifier(std::string_view text) {
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t segments = 0;
  bool segmentStart = true;
  for (char c : text) {
    if (segmentStart) {
      // A segment must open with a letter, or with a digit from the second segment on. A dot in
      // this position fails too, which rejects "tv..vat" and a leading dot.
      if (!isLetter(c) && (segments == 0 || !isDigit(c))) return false;
      segmentStart = false;
      ++segments;
    } else if (c == '.') {
      segmentStart = true;
    } else if (!isLetter(c) && !isDigit(c) && c != '_' && c != '-') {
      return false;
    }
  }
  // `segmentStart` is still true after a trailing dot, so "tv.ledger." fails although it has two
  // segments. "tv" fails with one segment and empty text with none.
  return segments >= 2 && !segmentStart;
}

LegacyModulesFound GetLegacyModules(std::string_view suiteKey, const Logger& logger) {
  LegacyModulesFound found;
  for (const auto& product : LegacyProducts()) {
    // Three outcomes: an error ends the search, an empty optional means the program is not
    // installed and is skipped, and a value is moved into the list.
    auto module = getLegacyModule(product.moduleID, product.productKeyName, suiteKey, logger);
    if (!module) {
      found.status = module.error();
      return found;
    }
    if (*module) found.modules.push_back(std::move(**module));
  }
  return found;
}

Result<std::optional<LegacyModule>> getLegacyModule(std::string_view moduleID,
                                                    std::string_view productKeyName,
                                                    std::string_view suiteKey,
                                                    const Logger& logger) {
  const std::string setupKey = fmt::format("SOFTWARE\\Norvane\\{}\\Setup", productKeyName);
  // The Setup key is read first; when it shows no installation, the stored records are not read at
  // all.
  ASSIGN_OR_RETURN(auto installed, gatherInstalledLegacyModule(moduleID, setupKey, logger));
  if (!installed) return std::optional<LegacyModule>();
  ASSIGN_OR_RETURN(auto stored, gatherHandledLegacyModuleLicenses(moduleID, suiteKey, logger));

  LegacyModule module = std::move(installed->module);
  std::vector<LegacyLicense> decided;
  for (const auto& license : stored) {
    // The present installation is already on record, so the whole stored list is kept, including
    // undecided records of other installations.
    if (license.LicenseID == installed->installID) {
      module.Licenses = stored;
      return std::optional<LegacyModule>(std::move(module));
    }
    // Example: with A Migrated and B Detected on record and C now installed, B is dropped and the
    // result is A Migrated, C Detected.
    if (license.State != kLicenseDetected) decided.push_back(license);
  }
  // A new installation of the program starts undecided; undecided records of earlier
  // installations are dropped, decisions are kept.
  decided.push_back({installed->installID, std::string(kLicenseDetected)});
  module.Licenses = std::move(decided);
  return std::optional<LegacyModule>(std::move(module));
}

// Tells a failed read, which is returned as an error, from an absent value. InstallID and
// InstallDir are required, whereas an absent WorkingDir just leaves that field empty.
Result<std::optional<InstalledLegacyModule>> gatherInstalledLegacyModule(std::string_view moduleID,
                                                                         std::string_view setupKey,
                                                                         const Logger& logger) {
  using Found = std::optional<InstalledLegacyModule>;
  InstalledLegacyModule installed;
  installed.module.ModuleID = std::string(moduleID);

  auto installID = utils::GetRegistryStringValue(kRoot, setupKey, "InstallID", kLegacyView32);
  if (!installID) {
    return Wrapf(installID.error(), "cannot get registry key {}/InstallID: {}", setupKey,
                 installID.error());
  }
  if (!*installID) return Found();
  installed.installID = **installID;

  auto workingDir = utils::GetRegistryStringValue(kRoot, setupKey, "WorkingDir", kLegacyView32);
  if (!workingDir) {
    return Wrapf(workingDir.error(), "cannot get registry key {}/WorkingDir: {}", setupKey,
                 workingDir.error());
  }
  if (*workingDir) installed.module.WorkingDir = WithoutTrailingSeparator(**workingDir);

  auto installDir = utils::GetRegistryStringValue(kRoot, setupKey, "InstallDir", kLegacyView32);
  if (!installDir) {
    return Wrapf(installDir.error(), "cannot get registry key {}/InstallDir: {}", setupKey,
                 installDir.error());
  }
  if (!*installDir) return Found();
  installed.module.InstallDir = WithoutTrailingSeparator(**installDir);

  // A failure to read the extensions fails the whole installation, although they serve only the
  // log.
  ASSIGN_OR_RETURN(installed.module.ExtensionsLicenses,
                   gatherInstalledLegacyModuleExtensions(moduleID, setupKey, logger));

  // The installation identifier itself is kept out of the log; only whether it is non-empty is
  // written.
  logger.Log(
      "Found legacy installation of {} under registry key {}\n"
      "  has install id: {}\n"
      "  working dir: {}\n"
      "  install dir: {}\n"
      "  extensions: {}",
      moduleID, setupKey, !installed.installID.empty(), installed.module.WorkingDir,
      installed.module.InstallDir, installed.module.ExtensionsLicenses.size());
  return Found(std::move(installed));
}

Result<std::vector<std::string>> gatherInstalledLegacyModuleExtensions(std::string_view,
                                                                       std::string_view setupKey,
                                                                       const Logger&) {
  auto names = utils::GetRegistryValueNames(kRoot, setupKey, kLegacyView32);
  if (!names) {
    return Wrapf(names.error(), "cannot get registry key names for {}: {}", setupKey,
                 names.error());
  }
  std::vector<std::string> extensions;
  for (const auto& name : *names) {
    if (!IsExtensionValueName(name)) continue;
    auto value = utils::GetRegistryStringValue(kRoot, setupKey, name, kLegacyView32);
    if (!value) {
      return Wrapf(value.error(), "cannot get registry key {}/{}: {}", setupKey, name,
                   value.error());
    }
    // A value may disappear between listing the names and reading it; that case and text that is
    // no identifier are skipped without an error.
    if (*value && IsExtensionIdentifier(**value)) extensions.push_back(**value);
  }
  return extensions;
}

Result<std::vector<LegacyLicense>> gatherHandledLegacyModuleLicenses(std::string_view moduleID,
                                                                     std::string_view suiteKey,
                                                                     const Logger& logger) {
  const std::string key = LegacyLicensesKey(suiteKey, moduleID);
  // Reads the native view (false), the one UpdateLegacyModules is meant to share with this
  // function.
  ASSIGN_OR_RETURN(auto names, utils::GetRegistryValueNames(kRoot, key, false));
  std::vector<LegacyLicense> licenses;
  for (const auto& name : names) {
    auto value = utils::GetRegistryStringValue(kRoot, key, name, false);
    if (!value) {
      return Wrapf(value.error(), "cannot get registry key {}/{}: {}", key, name, value.error());
    }
    // The value was removed after the names were listed. That is logged and skipped, so the other
    // records still load.
    if (!*value) {
      logger.Log("Cannot get registry key {}/{} because it does not exist anymore", key, name);
      continue;
    }
    licenses.push_back({name, ParseLicenseState(**value)});
  }
  return licenses;
}

// Returns a copy, so changing the result leaves the list untouched.
std::optional<LegacyModule> MatchLegacyModule(const std::vector<LegacyModule>& legacyModules,
                                              const model::Module& module) {
  for (const auto& legacyModule : legacyModules) {
    if (legacyModule.ModuleID == module.Name) return legacyModule;
  }
  return std::nullopt;
}

bool HasModuleBeenMigratedOrIgnored(bool incomplete, bool serverInstallation,
                                    std::string_view moduleName,
                                    const std::vector<model::Module>& modules,
                                    const std::vector<LegacyModule>& legacyModules) {
  // A fresh set for each top-level question, so nothing carries over between calls.
  std::set<std::string> visiting;
  return hasModuleBeenMigratedOrIgnored(incomplete, serverInstallation, moduleName, modules,
                                        legacyModules, visiting);
}

bool hasLegacyModuleBeenMigratedOrIgnored(const std::vector<LegacyModule>& legacyModules,
                                          const model::Module& module) {
  auto legacyModule = MatchLegacyModule(legacyModules, module);
  // No installation, or one without records, leaves no decision open.
  if (!legacyModule || legacyModule->Licenses.empty()) return true;
  return std::all_of(legacyModule->Licenses.begin(), legacyModule->Licenses.end(),
                     [](const LegacyLicense& license) {
                       // A record without an identifier names no installation and cannot hold up
                       // the answer. Otherwise one undecided record is enough for false: A
                       // Migrated with C Detected gives false.
                       return license.LicenseID.empty() || IsDecided(license);
                     });
}

std::vector<LegacyModule> ChangeLegacyLicensesState(
    const std::vector<LegacyModule>& legacyModules,
    const std::map<std::string, LicenseState>& states) {
  std::vector<LegacyModule> changed = legacyModules;
  for (auto& module : changed) {
    auto state = states.find(module.ModuleID);
    if (state == states.end()) continue;
    // Overwrites decided records as well: with Ignored in the map, a Migrated record of that
    // module becomes Ignored. Modules absent from the map keep their states.
    for (auto& license : module.Licenses) license.State = state->second;
  }
  return changed;
}

Status UpdateLegacyModules(std::string_view suiteKey,
                           const std::vector<LegacyModule>& legacyModules, const Logger& logger) {
  for (const auto& module : legacyModules) {
    const std::string key = LegacyLicensesKey(suiteKey, module.ModuleID);
    for (const auto& license : module.Licenses) {
      // The first failed write ends the loop, and records written before it stay. Nothing is
      // deleted here, so a record dropped by getLegacyModule is not removed from the registry by
      // this call.
      RETURN_IF_ERROR(utils::SetRegistryValue(kRoot, key, license.LicenseID, "", true,
                                              license.State, false, false, logger));
    }
  }
  return Ok();
}

// Works module by module and stops at the first failure; files copied before that remain in place.
Status MigrateLegacyFiles(const std::vector<LegacyModule>& legacyModules, const Logger& logger) {
  for (const auto& module : legacyModules) {
    if (!IsLegacyModuleID(module.ModuleID)) {
      return Errorf("cannot migrate files for unsupported legacy module {}", module.ModuleID);
    }
    ASSIGN_OR_RETURN(const std::string exeName, module.ExeName());
    const std::string settings = exeName + ".json";
    const std::string data = environment::CommonDataFolder();
    if (module.ModuleID == kInvoicingID) {
      RETURN_IF_ERROR(migrateFile(Join(module.InstallDir, settings),
                                  Join(data, "Norvane", "Invoicing", "invoicing.exe.json"),
                                  logger));
    } else if (module.ModuleID == kLedgerID) {
      // The file changes its name on the way: "ledger.exe.json" in the installation folder becomes
      // "books.exe.json".
      RETURN_IF_ERROR(migrateFile(Join(module.InstallDir, settings),
                                  Join(data, "Norvane", "Ledger", "books.exe.json"), logger));
    } else if (module.ModuleID == kWagesID) {
      RETURN_IF_ERROR(migrateFile(Join(module.InstallDir, settings),
                                  Join(data, "Norvane", "Wages", "Wages8.exe.json"), logger));
      // Wages has a second file, in a subfolder of its own. It is attempted only if the first copy
      // did not fail; a missing first file is no failure.
      RETURN_IF_ERROR(
          migrateFile(Join(module.InstallDir, "Remit", "RemitConverter.exe.user.config"),
                      Join(data, "Norvane", "Wages", "Remit", "RemitConverter.exe.user.config"),
                      logger));
    }
    // The public-sector ledger and the small office keep no settings file of their own.
  }
  return Ok();
}

Status migrateFile(const std::string& source, const std::string& destination,
                   const Logger& logger) {
  // Runs before the source is examined, so the destination folder is created even when there is
  // nothing to copy.
  RETURN_IF_ERROR(platform::CreateDirectories(platform::DirName(destination), utils::kFolderPerm));
  logger.Log("Migrating legacy file from {} to {}", source, destination);

  auto info = platform::Stat(source);
  if (!info) {
    if (utils::IsNotExistError(info.error())) return Ok();
    return info.error();
  }
  if (info->isDirectory) return Ok();

  // Copied beside the destination first, so that an interrupted copy never leaves a partial
  // settings file under the name the module reads.
  const CancellationToken token;
  const std::string temporary = destination + ".tmp";
  Status copied = utils::CopyFileRetryWithError(token, source, temporary);
  if (!copied) {
    // The source can vanish between the Stat above and the copy; this is treated like a source
    // that was missing from the start.
    if (utils::IsNotExistError(copied.error())) return Ok();
    return copied;
  }
  // Only this step puts the file under its final name, so it must come after a complete copy.
  return utils::MoveRetryWithError(token, temporary, destination);
}

}  // namespace tolvar::legacy
