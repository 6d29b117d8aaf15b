/*
 * Swaps the executables of replaced legacy programs for the suite's stubs, and takes the stubs
 * away again. Both entry points walk the configured modules and pass over those with no matching
 * legacy program or with their migration still undecided; a function for a single module then does
 * the work. Installing first copies the legacy executable to a backup and then moves the stub over
 * it, so that removal can move the backup into place again. Installing stops at the first failure,
 * while removal logs it and goes on.
 */
#include "common/shortcuts/stubs.h"

#include "common/deployment/package_path.h"
#include "common/deployment/paths.h"
#include "common/deployment/placeholders.h"
#include "common/localization/localization.h"
#include "common/utils/cancellation.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "platform/files.h"

namespace tolvar::shortcuts {

namespace {

const std::vector<model::Module>& ModulesOf(const model::InstallationConfig& config) {
  // Static, because a reference to it is returned: a configuration without modules yields an empty
  // list that outlives the call.
  static const std::vector<model::Module> none;
  return config.Modules ? *config.Modules : none;
}

// Whether the failure, or one of its causes, is Windows' "access denied": what replacing
// the executable of a running program gives.
bool IsAccessDenied(const Error& error) {
  // Wrapped errors can carry the system's code on a deeper level, so the walk goes down the causes
  // until one matches.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->OSCode() == platform::kErrorAccessDenied) return true;
  }
  return false;
}

}  // namespace

utils::ErrorWrapper stubMoveFailure(const std::string& displayName) {
  // The name is captured by value, so the wrapper stays valid after the caller's string is gone.
  return [displayName](const Error& failure) {
    if (!IsAccessDenied(failure)) return failure;
    return localization::NewStratockError(localization::Localization::ProgramsToClose,
                                          displayName);
  };
}

Result<std::string> getStubPath(const std::string& stubsFolder, const model::Module& module) {
  return deployment::LatestPackagePath(
      platform::JoinPath(model::NativePackagePath(stubsFolder), module.Name + ".exe"));
}

Status createOrUpdateModuleStub(const std::string& stubsFolder, const model::Locale& locale,
                                const model::Module& module,
                                const legacy::LegacyModule& legacyModule, const Logger& logger) {
  ASSIGN_OR_RETURN(std::string legacyExe, legacyModule.ExePath());
  ASSIGN_OR_RETURN(const std::string stub, getStubPath(stubsFolder, module));
  ASSIGN_OR_RETURN(bool legacyExists, utils::Exists(legacyExe));
  ASSIGN_OR_RETURN(bool stubExists, utils::Exists(stub));
  // Without a legacy executable nothing starts the old program from this path, so no stub is put
  // there.
  if (!legacyExists) {
    logger.Log("Skipping stub for module {} because legacy exe has not been found", module.Name);
    return Ok();
  }
  // A missing stub is normal on a repeated run: the move at the end takes the stub out of the
  // package folder.
  if (!stubExists) {
    logger.Log("Skipping stub for module {} because no stub has been found or has already been copied",
               module.Name);
    return Ok();
  }
  const CancellationToken token;
  // The contents decide, not dates or names. With equal sums the stub stays in the package and no
  // backup is made.
  ASSIGN_OR_RETURN(std::string stubSum, utils::ComputeFileMD5Checksum(token, stub));
  ASSIGN_OR_RETURN(std::string legacySum, utils::ComputeFileMD5Checksum(token, legacyExe));
  if (stubSum == legacySum) {
    logger.Log("Skipping update of stub for module {} because it has not changed", module.Name);
    return Ok();
  }
  // The backup is made once, so it always holds the legacy program itself.
  const std::string backup = legacyExe + std::string(kStubBackupSuffix);
  ASSIGN_OR_RETURN(bool backupExists, utils::Exists(backup));
  // On a later update the legacy path already holds an older stub; copying that over the backup
  // would lose the legacy program.
  if (!backupExists) {
    logger.Log("Backuping legacy exe {}", legacyExe);
    // Must finish before the move, which overwrites this executable. A failed copy returns here
    // with the legacy program still in place.
    RETURN_IF_ERROR(utils::CopyFileRetryWithError(token, legacyExe, backup));
  }
  logger.Log("Coyping stub from {} to {}", stub, legacyExe);
  const std::string displayName = model::GetModuleName(module, locale);
  return utils::MoveRetryWithError(token, stub, legacyExe, stubMoveFailure(displayName));
}

Status CreateOrUpdateLegacyModulesStubs(const std::vector<legacy::LegacyModule>& legacyModules,
                                        bool incomplete, bool serverInstallation,
                                        const model::Locale& locale,
                                        const model::InstallationConfig& config,
                                        const model::Manifest& manifest, const Logger& logger) {
  const auto& modules = ModulesOf(config);
  for (const auto& module : modules) {
    auto legacyModule = legacy::MatchLegacyModule(legacyModules, module);
    if (!legacyModule) {
      logger.Log("Skipping creating or updating stub for module {} because no legacy software has been found",
                 module.Name);
      continue;
    }
    if (!legacy::HasModuleBeenMigratedOrIgnored(incomplete, serverInstallation, module.Name,
                                                modules, legacyModules)) {
      logger.Log("Skip creating or updating stub for module {} because it has not been migrated or ignored yet",
                 module.Name);
      continue;
    }
    const auto placeholders = deployment::GetSharedPlaceholders(manifest);
    const std::string stubsFolder =
        model::ApplyPlaceholdersToValue(config.SpecialFolders.Stubs, placeholders);
    // Modules handled before a failure keep their new stubs. Running again is harmless for them,
    // as their stubs have left the package and they are skipped.
    RETURN_IF_ERROR(createOrUpdateModuleStub(stubsFolder, locale, module, *legacyModule, logger));
  }
  return Ok();
}

Status removeLegacyModuleStub(bool restore, const model::Module& module,
                              const legacy::LegacyModule& legacyModule, const Logger& logger) {
  ASSIGN_OR_RETURN(std::string legacyExe, legacyModule.ExePath());
  const CancellationToken token;
  if (restore) {
    const std::string backup = legacyExe + std::string(kStubBackupSuffix);
    ASSIGN_OR_RETURN(bool backupExists, utils::Exists(backup));
    // Installing makes the backup before it moves a stub in, so without one there is nothing to
    // put back. A second restore also ends here, since the first moved the backup away.
    if (!backupExists) return Ok();
    logger.Log("Restoring stub for legacy module {}", module.Name);
    // One move does both jobs: it replaces the stub and uses up the backup.
    return utils::MoveRetryWithError(token, backup, legacyExe);
  }
  // Without restoring, the file at the legacy path is deleted and a backup beside it is left
  // alone.
  ASSIGN_OR_RETURN(bool exists, utils::Exists(legacyExe));
  if (!exists) return Ok();
  logger.Log("Removing stub for legacy module {}", module.Name);
  return utils::RemoveFileRetryWithError(token, legacyExe);
}

void RemoveLegacyModulesStubs(const std::vector<legacy::LegacyModule>& legacyModules,
                              bool incomplete, bool serverInstallation, bool restoreLegacy,
                              const model::InstallationConfig& config, const Logger& logger) {
  const auto& modules = ModulesOf(config);
  for (const auto& module : modules) {
    auto legacyModule = legacy::MatchLegacyModule(legacyModules, module);
    if (!legacyModule) {
      logger.Log("Skipping removing stub for module {} because no legacy software has been found",
                 module.Name);
      continue;
    }
    // The same test as when installing, so a module that was held back there is held back here
    // too.
    if (!legacy::HasModuleBeenMigratedOrIgnored(incomplete, serverInstallation, module.Name,
                                                modules, legacyModules)) {
      logger.Log("Skip removing stub for module {} because it has not been migrated or ignored yet",
                 module.Name);
      continue;
    }
    if (auto removed = removeLegacyModuleStub(restoreLegacy, module, *legacyModule, logger);
        !removed) {
      logger.Log("Error removing stub for module {}: {}", module.Name, removed.error());
    }
  }
}

}  // namespace tolvar::shortcuts
