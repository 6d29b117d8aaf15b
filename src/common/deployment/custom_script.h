// The package's own programs run at fixed points of the install and uninstall sequences, with
// an environment block that tells them where the suite is and what is going on.
#pragma once

#include <string>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"
#include "common/utils/processes.h"

namespace tolvar::deployment {

// Runs `script` (its program below the `latest` folder) for `action` ("install" or
// "uninstall"). A script with an empty path is no script. It is waited for when it forces
// it, otherwise started without waiting when `runAsync` or its own RunAsync asks for it. A
// waited-for script that ends with a non-zero code (or cannot start: code 1) fails with
// "custom script exited with code: <code>"; a detached one fails only when it cannot start.
Status LaunchCustomScript(const std::string& action, bool runAsync,
                          const model::CustomScript& script, const model::Manifest& manifest,
                          const Logger& logger);
// The same for the package whose folder is `packageFolder` (`latest`, or a series when the
// link is gone), which is also the script's STRATOCK_PACKAGE_DIR.
Status LaunchCustomScript(const std::string& action, bool runAsync,
                          const model::CustomScript& script, const model::Manifest& manifest,
                          const Logger& logger, const std::string& packageFolder);

// The program of `script` in the package folder `packageFolder`, placeholders resolved; an
// error when the path leads out of that folder.
Result<std::string> CustomScriptProgram(const model::CustomScript& script,
                                        const model::Manifest& manifest,
                                        const std::string& packageFolder);

// STRATOCK_ACTION, STRATOCK_PACKAGE_DIR (the series `latest` points at) and STRATOCK_<NAME>
// for each placeholder, completed with the engine's own variables.
Environment getDefaultEnv(const std::string& action, const model::Placeholders& placeholders,
                          const Logger& logger);
// The same with STRATOCK_PACKAGE_DIR taken from `packageFolder`: the series it points at when
// it is a link, otherwise the folder itself.
Environment getDefaultEnv(const std::string& action, const model::Placeholders& placeholders,
                          const Logger& logger, const std::string& packageFolder);

// Adds each variable of the engine's own environment, replacing what is there; a variable
// whose value holds "=" (or whose name starts with it) is not passed on.
void completeDefaultEnv(Environment& environment);

}  // namespace tolvar::deployment
