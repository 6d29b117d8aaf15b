// Runtime components that the suite needs: each prerequisite's installer runs unless the
// registry shows it present, and its exit code is read as Windows Installer and Windows
// results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::module {

inline constexpr std::string_view kPrerequisiteNetFull = "netfull";
inline constexpr std::string_view kPrerequisiteVCRedist = "vcredist";

// How long an installer may run: the runtimes install in minutes even on slow machines, and
// one that has not ended by then is hung. It is then ended, and counts as failed.
inline constexpr long long kPrerequisiteTimeLimitMs = 30 * 60 * 1000;

// True when at least one prerequisite asked for a restart; failures are logged only.
bool InstallPrerequisites(const utils::Progression& progress,
                          const model::InstallationConfig& config, const Logger& logger);

// The restart flag of one installer run.
Result<bool> installNetFullPrerequisite(const model::Prerequisite& prerequisite,
                                        const Logger& logger);
Result<bool> installVCRedistPrerequisite(const model::Prerequisite& prerequisite,
                                         const Logger& logger);

// The installer's exit code, 0 when the conditions say it is installed already. An
// installer that runs past kPrerequisiteTimeLimitMs is ended and gives a TaskTimeoutError.
Result<int64_t> launchPrerequisiteInstaller(
    const std::string& installerPath, const std::vector<std::string>& installerArgs,
    const std::vector<model::PrerequisiteCondition>& conditions, const Logger& logger);

// Installed when there are no conditions or every condition holds.
Result<bool> isPrerequisiteInstalled(const std::vector<model::PrerequisiteCondition>& conditions);
// Whether the integer value exists and is at least `minValue` (both unsigned).
Result<bool> isPrerequisiteKeyInRegistry(std::string_view root, std::string_view key,
                                         std::string_view valueName, bool use32Bits,
                                         uint64_t minValue);

// The restart flag, or the localized error naming `name`, of an installer's exit code.
Result<bool> parseMSIResult(int64_t code, const std::string& name);
Result<bool> parseWindowsResult(int64_t code, const std::string& name);

}  // namespace tolvar::module
