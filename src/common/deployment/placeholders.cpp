/*
 * Gathers the substitution values from the manifest, the constants and the current folders.
 * Folders are read at the call, so a map built before an override keeps the old one.
 */
#include "common/deployment/placeholders.h"

#include <string>

#include "common/configuration/configuration.h"
#include "common/deployment/paths.h"
#include "common/environment/environment.h"

namespace tolvar::deployment {

model::Placeholders GetSharedPlaceholders(const model::Manifest& manifest) {
  // STRATOCK_DIR is relative, so it can be resolved inside a series.
  return model::Placeholders{
      {"INSTALL_DIR", ProductFolder()},
      {"STRATOCK_DIR", "stratock"},
      {"WORKING_DIR", environment::WorkingFolder()},
      {"STRATOCK_KEY", std::string(configuration::kProductKey)},
      {"UNINSTALL_KEY", std::string(kUninstallKey)},
      {"GLOBAL_VERSION", manifest.PackageVersion},
      {"ESTIMATED_SIZE", std::to_string(manifest.SizeOnDisk / 1024)},
      {"BOOTSTRAPPER_NAME", std::string(kBootstrapperName)},
  };
}

}  // namespace tolvar::deployment
