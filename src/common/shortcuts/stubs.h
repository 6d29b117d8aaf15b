// Stubs of the legacy programs: where a suite module replaces a legacy program, the legacy
// executable is replaced by a small stub shipped in the package (under the package's stubs
// folder, named after the module), so that whatever starts the legacy program starts the
// stub. The first legacy executable is kept beside it as "<exe>.stratock.backup" and can be
// put back at uninstall.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/legacy/legacy.h"
#include "common/model/model.h"
#include "common/utils/files_retry.h"
#include "common/utils/logger.h"

namespace tolvar::shortcuts {

// Suffix of the legacy executable's backup.
inline constexpr std::string_view kStubBackupSuffix = ".stratock.backup";

// For each module with a legacy installation whose migration is decided, replaces the legacy
// executable by the module's stub. The first failing module ends the work with its error.
Status CreateOrUpdateLegacyModulesStubs(const std::vector<legacy::LegacyModule>& legacyModules,
                                        bool incomplete, bool serverInstallation,
                                        const model::Locale& locale,
                                        const model::InstallationConfig& config,
                                        const model::Manifest& manifest, const Logger& logger);
// Takes the stubs away again (putting the legacy executables back with `restoreLegacy`);
// failures are logged and the next module is handled.
void RemoveLegacyModulesStubs(const std::vector<legacy::LegacyModule>& legacyModules,
                              bool incomplete, bool serverInstallation, bool restoreLegacy,
                              const model::InstallationConfig& config, const Logger& logger);

// `stubsFolder` is relative to the `latest` folder, placeholders resolved.
Status createOrUpdateModuleStub(const std::string& stubsFolder, const model::Locale& locale,
                                const model::Module& module,
                                const legacy::LegacyModule& legacyModule, const Logger& logger);
Status removeLegacyModuleStub(bool restore, const model::Module& module,
                              const legacy::LegacyModule& legacyModule, const Logger& logger);
// What the owner is shown while the stub cannot replace the legacy executable: "access
// denied" (the program is running) asks the user to close `displayName`; any other failure
// is shown as it is.
utils::ErrorWrapper stubMoveFailure(const std::string& displayName);
// `latest`, the stubs folder, and the module's name followed by ".exe" (a package path: refused
// when it leads out of the series).
Result<std::string> getStubPath(const std::string& stubsFolder, const model::Module& module);

}  // namespace tolvar::shortcuts
