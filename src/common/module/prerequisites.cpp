#include "common/module/prerequisites.h"

#include "common/deployment/package_path.h"
#include "common/deployment/paths.h"
#include "common/localization/localization.h"
#include "common/utils/processes.h"
#include "common/utils/registry.h"
#include "platform/files.h"

namespace tolvar::module {

namespace {

using localization::Localization;
using localization::NewStratockError;

// NetFull's own code for a machine that does not meet its requirements.
constexpr int64_t kNetFullRequirementsUnmet = 5100;

// From this value on, a 64-bit code is a negative 32-bit code carried with its sign.
constexpr uint64_t kSignExtendedThreshold = 0xF9CCD8A1C5080001ULL;

// An absent list is answered with one shared empty vector, so both cases can return a reference. A
// present list is not copied and must outlive that reference.
const std::vector<std::string>& OrEmpty(const model::StringList& list) {
  static const std::vector<std::string> empty;
  return list ? *list : empty;
}

const std::vector<model::PrerequisiteCondition>& ConditionsOf(const model::Prerequisite& p) {
  static const std::vector<model::PrerequisiteCondition> empty;
  return p.Conditions ? *p.Conditions : empty;
}

}  // namespace

// Ends in an error for every code, since parseMSIResult has already dealt with the successful
// ones.
Result<bool> parseWindowsResult(int64_t code, const std::string& name) {
  uint64_t value = static_cast<uint64_t>(code);
  // The same result can arrive in two forms: -2146697191 is 0xFFFFFFFF800C0019 in 64 bits and is
  // cut to 0x800C0019, while 2148270105 already has that value. Both then reach the same case.
  if (value >= kSignExtendedThreshold) value &= 0xFFFFFFFFULL;
  switch (value) {
    case 0x80090327ULL:
      return NewStratockError(Localization::ComponentFatalError, name);
    case 0x800C0019ULL:
      return NewStratockError(Localization::ComponentWrongDateTime, name);
    default:
      // The message shows the number in decimal after the cut, so an exit code of -1 appears as
      // 4294967295.
      return NewStratockError(Localization::ComponentFatalErrorCode, name,
                              std::to_string(value));
  }
}

// The two layers of the result carry different facts: an error holds a message for the user, a
// value only says whether a restart is due. So 0 gives false, 3010 is a success that gives true,
// and 1618 gives an error.
Result<bool> parseMSIResult(int64_t code, const std::string& name) {
  switch (code) {
    case 0:
    case 1603:
    case 1613:
    case 1625:
    case 1637:
    case 1638:
    case 1640:
    case 1641:
    case 1643:
      return false;
    case 3010:
      return true;
    case 1602:
      return NewStratockError(Localization::ComponentInterrupted, name);
    case 1604:
      return NewStratockError(Localization::ComponentFatalError, name);
    case 1618:
      return NewStratockError(Localization::ComponentOtherInstallation, name);
    case 1642:
      return NewStratockError(Localization::ComponentSystemTooOld, name);
    case 1644:
      return NewStratockError(Localization::ComponentMissingPermissions, name);
    default:
      return parseWindowsResult(code, name);
  }
}

Result<bool> isPrerequisiteKeyInRegistry(std::string_view root, std::string_view key,
                                         std::string_view valueName, bool use32Bits,
                                         uint64_t minValue) {
  ASSIGN_OR_RETURN(auto value, utils::GetRegistryIntegerValue(root, key, valueName, use32Bits));
  // A missing value means that the component is absent, whereas a failed read has already left as
  // an error.
  if (!value) return false;
  return *value >= minValue;
}

Result<bool> isPrerequisiteInstalled(const std::vector<model::PrerequisiteCondition>& conditions) {
  // The first condition that fails decides and the rest are not read. An empty list falls through
  // to true, so the installer of a prerequisite without conditions is not started.
  for (const auto& condition : conditions) {
    ASSIGN_OR_RETURN(bool holds,
                     isPrerequisiteKeyInRegistry(condition.Root, condition.KeyName,
                                                 condition.ValueName, condition.Use32BitsKey,
                                                 condition.MinValue));
    if (!holds) return false;
  }
  return true;
}

Result<int64_t> launchPrerequisiteInstaller(
    const std::string& installerPath, const std::vector<std::string>& installerArgs,
    const std::vector<model::PrerequisiteCondition>& conditions, const Logger& /*logger*/) {
  ASSIGN_OR_RETURN(bool installed, isPrerequisiteInstalled(conditions));
  if (installed) return int64_t{0};
  ASSIGN_OR_RETURN(std::string executable, deployment::LatestPackagePath(installerPath));
  ASSIGN_OR_RETURN(int code, LaunchProcessWithTimeLimit(executable, false, installerArgs,
                                                        kPrerequisiteTimeLimitMs));
  return static_cast<int64_t>(code);
}

namespace {
// The installer's file name, as the user-facing errors name it.
std::string installerName(const model::Prerequisite& prerequisite) {
  return platform::BaseName(model::NativePackagePath(prerequisite.InstallerPath));
}
}  // namespace

Result<bool> installNetFullPrerequisite(const model::Prerequisite& prerequisite,
                                        const Logger& logger) {
  logger.Log("Installing NetFull prerequisite with {} installer", prerequisite.InstallerPath);
  ASSIGN_OR_RETURN(int64_t code,
                   launchPrerequisiteInstaller(prerequisite.InstallerPath,
                                               OrEmpty(prerequisite.InstallerArgs),
                                               ConditionsOf(prerequisite), logger));
  logger.Log("NetFull installer returned the code {}", code);
  // Has to precede parseMSIResult, which has no case for 5100 and would report it as a general
  // error with that number.
  if (code == kNetFullRequirementsUnmet) {
    return Error("cannot install prerequisite: system requirements unmet");
  }
  return parseMSIResult(code, installerName(prerequisite));
}

// Works like the NetFull handler but has no exit code of its own to intercept; every code goes
// straight to parseMSIResult.
Result<bool> installVCRedistPrerequisite(const model::Prerequisite& prerequisite,
                                         const Logger& logger) {
  logger.Log("Installing VCRedist prerequisite with {} installer", prerequisite.InstallerPath);
  ASSIGN_OR_RETURN(int64_t code,
                   launchPrerequisiteInstaller(prerequisite.InstallerPath,
                                               OrEmpty(prerequisite.InstallerArgs),
                                               ConditionsOf(prerequisite), logger));
  logger.Log("VCRedist installer returned the code {}", code);
  return parseMSIResult(code, installerName(prerequisite));
}

bool InstallPrerequisites(const utils::Progression& progress,
                          const model::InstallationConfig& config, const Logger& logger) {
  bool restart = false;
  const auto& prerequisites =
      config.Prerequisites ? *config.Prerequisites : std::vector<model::Prerequisite>{};
  const int count = static_cast<int>(prerequisites.size());
  for (int i = 0; i < count; ++i) {
    const auto& prerequisite = prerequisites[static_cast<size_t>(i)];
    auto step = progress ? utils::LoopPartialProgress(progress, i, count) : utils::Progression();
    // Stays empty for an unsupported type, which is logged but counts neither as a failure nor as
    // a restart request.
    std::optional<Result<bool>> outcome;
    if (prerequisite.Type == kPrerequisiteNetFull) {
      outcome = installNetFullPrerequisite(prerequisite, logger);
    } else if (prerequisite.Type == kPrerequisiteVCRedist) {
      outcome = installVCRedistPrerequisite(prerequisite, logger);
    } else {
      logger.Log("Prerequisite type {} unsupported", prerequisite.Type);
    }
    if (outcome) {
      if (!*outcome) {
        logger.Log("Could not install prerequisite {}: {}", prerequisite.InstallerPath,
                   outcome->error());
      } else {
        // Once set, the flag stays set: the outcomes true, false and an error together still
        // return true.
        restart = restart || outcome->value();
      }
    }
    // Failed and unsupported entries complete their share as well, so the overall progress does
    // not stall on them.
    if (step) step(1.0f);
  }
  return restart;
}

}  // namespace tolvar::module
