// The programs that each came with an installer of their own before the suite (the legacy
// modules): finding their installations in the registry, the per-installation migration
// records that say whether the user has moved to the suite's module, and the copy of their
// settings files to where the suite's modules expect them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"

namespace tolvar::legacy {

// The legacy module identifiers (the same identifiers as the suite's modules replacing them).
inline constexpr std::string_view kLedgerID = "tv.ledger";
inline constexpr std::string_view kInvoicingID = "tv.invoicing";
inline constexpr std::string_view kWagesID = "tv.wages";
inline constexpr std::string_view kLedgerPublicID = "tv.ledgerpublic";
inline constexpr std::string_view kSmallOfficeID = "tv.smalloffice";

// One row of the fixed table of legacy programs.
struct LegacyProduct {
  std::string_view moduleID;
  // The product key name below "SOFTWARE\Norvane" (32-bit view).
  std::string_view productKeyName;
  // The legacy program's executable.
  std::string_view exeName;
};
// The five legacy programs, in a fixed order.
const std::vector<LegacyProduct>& LegacyProducts();
// Whether the identifier is one of the five legacy module identifiers.
bool IsLegacyModuleID(std::string_view moduleID);
// The legacy executable of a legacy module; "unsupported name for legacy module %s" otherwise.
Result<std::string> LegacyModuleName(std::string_view moduleID);

// The state of a migration record, as stored.
using LicenseState = std::string;
inline constexpr std::string_view kLicenseDetected = "Detected";
inline constexpr std::string_view kLicenseMigrated = "Migrated";
inline constexpr std::string_view kLicenseIgnored = "Ignored";
// "migrated" and "ignored" in any case give their state; anything else is Detected.
LicenseState ParseLicenseState(std::string_view text);

// One migration record: the installation identifier of a legacy installation and what the
// user decided for it.
struct LegacyLicense {
  std::string LicenseID;
  LicenseState State;

  bool operator==(const LegacyLicense&) const = default;
};

// One legacy installation found on the machine.
struct LegacyModule {
  std::string ModuleID;
  // Both without one trailing separator; WorkingDir may be empty.
  std::string InstallDir;
  std::string WorkingDir;
  std::vector<LegacyLicense> Licenses;
  // Extension identifiers registered for the installation (only counted in the log).
  std::vector<std::string> ExtensionsLicenses;

  // The legacy executable's name; fails as LegacyModuleName does.
  Result<std::string> ExeName() const;
  // InstallDir joined with ExeName().
  Result<std::string> ExePath() const;

  bool operator==(const LegacyModule&) const = default;
};

// The registry key, below HKLM (native view), that holds the migration records of a module.
std::string LegacyLicensesKey(std::string_view suiteKey, std::string_view moduleID);

// ---- detection ----

// The legacy installations found, in table order. The first failure ends the search: `status`
// then carries it and `modules` holds what was found before.
struct LegacyModulesFound {
  std::vector<LegacyModule> modules;
  Status status;
};
LegacyModulesFound GetLegacyModules(std::string_view suiteKey, const Logger& logger);

// The installation under "SOFTWARE\Norvane\<productKeyName>\Setup" with its migration records;
// nullopt when it is not installed.
Result<std::optional<LegacyModule>> getLegacyModule(std::string_view moduleID,
                                                    std::string_view productKeyName,
                                                    std::string_view suiteKey,
                                                    const Logger& logger);

// What the legacy Setup key says: the installation identifier and the module without its
// records.
struct InstalledLegacyModule {
  std::string installID;
  LegacyModule module;
};
// nullopt when the key lacks "InstallID" or "InstallDir" (the program is not installed).
Result<std::optional<InstalledLegacyModule>> gatherInstalledLegacyModule(std::string_view moduleID,
                                                                         std::string_view setupKey,
                                                                         const Logger& logger);
// The extension identifiers of the values named with three decimal digits.
Result<std::vector<std::string>> gatherInstalledLegacyModuleExtensions(std::string_view moduleID,
                                                                       std::string_view setupKey,
                                                                       const Logger& logger);
// The stored migration records of the module, in the registry's order.
Result<std::vector<LegacyLicense>> gatherHandledLegacyModuleLicenses(std::string_view moduleID,
                                                                     std::string_view suiteKey,
                                                                     const Logger& logger);

// Whether a value stored under a three-digit name is an extension identifier.
bool IsExtensionIdentifier(std::string_view text);

// ---- migration records ----

// The first legacy installation whose ModuleID is the module's Name.
std::optional<LegacyModule> MatchLegacyModule(const std::vector<LegacyModule>& legacyModules,
                                              const model::Module& module);

// Whether the module's environment and stub may be set up or removed now: always outside an
// incomplete run or on a server installation; otherwise every legacy predecessor it is, or
// depends on through TerminationDependencies, must have its records decided.
bool HasModuleBeenMigratedOrIgnored(bool incomplete, bool serverInstallation,
                                    std::string_view moduleName,
                                    const std::vector<model::Module>& modules,
                                    const std::vector<LegacyModule>& legacyModules);
bool hasLegacyModuleBeenMigratedOrIgnored(const std::vector<LegacyModule>& legacyModules,
                                          const model::Module& module);

// A copy in which every record of each module named in `states` takes that state.
std::vector<LegacyModule> ChangeLegacyLicensesState(
    const std::vector<LegacyModule>& legacyModules,
    const std::map<std::string, LicenseState>& states);

// Stores every record of every module (overwriting, without backup).
Status UpdateLegacyModules(std::string_view suiteKey,
                           const std::vector<LegacyModule>& legacyModules, const Logger& logger);

// ---- settings files ----

// Copies the legacy settings files of each module under the common application data folder,
// replacing what is there.
Status MigrateLegacyFiles(const std::vector<LegacyModule>& legacyModules, const Logger& logger);
// One file; a missing source (or a folder) is nothing to do.
Status migrateFile(const std::string& source, const std::string& destination,
                   const Logger& logger);

}  // namespace tolvar::legacy
