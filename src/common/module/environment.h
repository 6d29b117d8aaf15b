// The suite's environment in the registry: the suite's Setup values, its entry in the list of
// installed programs, the package's global entries and each module's entries, written after a
// deployment and removed at uninstall; the uninstall entries of the legacy programs that the
// suite replaces are hidden while it is installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/legacy/legacy.h"
#include "common/module/registry_records.h"
#include "common/model/model.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::module {

// The Windows list of installed programs, below HKLM.
inline constexpr std::string_view kWindowsUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The uninstall key name of a legacy program; "unsupported registry uninstall key name for
// legacy module %s" for another identifier.
Result<std::string> LegacyUninstallRegistryKeyName(std::string_view moduleID);

// Writes the environment. `setGlobal` false writes the modules' entries only. Modules whose
// legacy predecessor is still undecided in an incomplete run are skipped.
Status SetModulesEnvironment(const utils::Progression& progress, std::string_view locale,
                             const std::vector<legacy::LegacyModule>& legacyModules,
                             bool incomplete, const model::InstallationConfig& config,
                             const model::Manifest& manifest, bool serverInstallation,
                             bool setGlobal, const Logger& logger);

// Removes what the suite wrote of the environment: a value it backed up is put back, one it
// wrote without a backup is deleted, and so is a key it created once empty; what another
// program or the user had set stays. The legacy uninstall entries are shown again when
// `restoreLegacy` is set. Failed deletions are logged, not returned.
Status UnsetModulesEnvironment(const utils::Progression& progress, std::string_view locale,
                               const std::vector<legacy::LegacyModule>& legacyModules,
                               bool incomplete, const model::InstallationConfig& config,
                               bool serverInstallation, bool restoreLegacy,
                               const Logger& logger);

// ---- steps ----

// The built-in Setup values "InstallDir" and "Language" (from the locale), unresolved.
std::vector<model::RegistryEntry> getSetupRegistryEntries(std::string_view locale);

Status setModulesRegistryEntries(const utils::Progression& progress,
                                 const std::vector<model::Module>& modules,
                                 std::string_view locale,
                                 const std::vector<legacy::LegacyModule>& legacyModules,
                                 const model::Placeholders& placeholders, bool incomplete,
                                 bool serverInstallation, RecordingMode recording,
                                 const Logger& logger);
Status removeModulesRegistryEntries(const utils::Progression& progress,
                                    const std::vector<model::Module>& modules,
                                    std::string_view locale,
                                    const model::Placeholders& placeholders, bool incomplete,
                                    bool serverInstallation,
                                    const std::vector<legacy::LegacyModule>& legacyModules,
                                    bool restoreLegacy, RemovalMode removal,
                                    const Logger& logger);

// Writes the entries in order, placeholders resolved, recording what each write did; stops at
// the first failure (entries written before stay written).
Status setRegistryEntries(const std::vector<model::RegistryEntry>& entries,
                          const model::Placeholders& placeholders, RecordingMode recording,
                          const Logger& logger);
// Takes back the entries marked for removal; every failure is logged and the next entry
// handled.
void removeRegistryEntries(const std::vector<model::RegistryEntry>& entries,
                           const model::Placeholders& placeholders, RemovalMode removal,
                           const Logger& logger);
// One resolved entry: its backup put back (the marker: the value deleted), else the value
// deleted when the suite wrote it, then its key removed when the suite created it and it is
// empty now.
Status removeRegistryEntry(const model::RegistryEntry& entry, RemovalMode removal,
                           const Logger& logger);

// The module's working folder: nullopt when no entry names the value "WorkingDir"; otherwise
// the value already in the registry (even empty), else the entry's own value.
Result<std::optional<std::string>> getCurrentModuleWorkingDir(
    const std::vector<model::RegistryEntry>& entries, const model::Placeholders& placeholders);

// Marks a legacy uninstall entry as a system component (hidden from the list of installed
// programs) when the key exists and has values.
Status hideUninstallEntry(std::string_view keyName, bool use32Bits, const Logger& logger);
// Removes that mark again, if present.
Status restoreUninstallEntry(std::string_view keyName, bool use32Bits, const Logger& logger);

// Tells the shell that file associations changed; a failure is only logged.
void notifyEnvironment(const Logger& logger);

}  // namespace tolvar::module
