// The installed package's own description (install.json, manifest.json), read from the
// package in use or from a given file, and completed with what only the manifest says and
// with the built-in data that no package carries: the small-office module and the suite's
// entry in the Windows list of installed programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"

namespace tolvar::module {

// Reads and decodes the file; a read or decode error comes back unchanged.
Result<model::InstallationConfig> LoadInstallationConfigAtPath(const std::string& path);
Result<model::Manifest> LoadManifestAtPath(const std::string& path);

// The description of the installed package: under the `latest` link, or, when the file is not
// there (link missing or broken), under the highest series. Without any series: the
// file system's "does not exist" error. `packageFolder`, when given, receives the folder of
// the package the configuration was read from (`latest` or that series).
Result<model::InstallationConfig> LoadLatestInstallationConfig(const Logger& logger,
                                                               std::string* packageFolder = nullptr);
Result<model::Manifest> LoadLatestManifest(const Logger& logger);

// A new configuration whose modules take their missing version and display name from the
// manifest's summaries, followed by the built-in modules. Never changes its arguments.
model::InstallationConfig CompleteInstallConfig(const model::InstallationConfig& config,
                                                const model::Manifest& manifest);

// The built-in modules (a fresh list on each call): "tv.smalloffice", which registers the
// small-office backup file type.
std::vector<model::Module> getAdditionalDefaultModules();

// The twelve values of the suite's uninstall entry (a fresh list on each call); the three web
// links are localized.
std::vector<model::RegistryEntry> getUninstallUnlocalizedRegistryEntries();
// The same with each localized value resolved for `locale` (empty text for another locale).
std::vector<model::RegistryEntry> getUninstallRegistryEntries(std::string_view locale);

}  // namespace tolvar::module
