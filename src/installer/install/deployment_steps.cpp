#include "common/configuration/configuration.h"
#include "common/deployment/custom_script.h"
#include "common/deployment/package.h"
#include "common/deployment/paths.h"
#include "common/deployment/relocation.h"
#include "common/deployment/series.h"
#include "common/environment/environment.h"
#include "common/legacy/legacy.h"
#include "common/module/environment.h"
#include "common/module/running.h"
#include "common/shortcuts/shortcuts.h"
#include "common/shortcuts/stubs.h"
#include "common/utils/checksums.h"
#include "installer/install/steps.h"

namespace tolvar::install {

namespace {

using utils::PartialProgress;

// Every run starts from empty installed and pending folders; the download folder keeps what
// this run fetched.
Status ensureCleanSourceFolders(const CancellationToken& context, const Logger& logger) {
  // This also removes the package an earlier run kept in the installed folder. If the run fails
  // before finalizeSourceFolders, no package is there for the next one.
  logger.Log("Cleaning source folders");
  RETURN_IF_ERROR(platform::CreateDirectories(deployment::ProductFolder()));
  RETURN_IF_ERROR(platform::CreateDirectories(deployment::SourceFolder()));
  RETURN_IF_ERROR(
      deployment::CleanSourceFolder(context, deployment::InstalledSourceFolder(), "", logger));
  return deployment::CleanSourceFolder(context, deployment::PendingSourceFolder(), "", logger);
}

// Called only after Decompress has succeeded, so a failed extraction returns before the latest
// link is touched.
Status finalizeDeployment(const std::string& target, const utils::Progression& progress,
                          const Logger& logger) {
  logger.Log("Create latest link: begin");
  RETURN_IF_ERROR(deployment::EnsureLatestLink(target, logger));
  logger.Log("Create latest link: end");
  utils::Report(progress, 1.0f);
  return Ok();
}

// The installed folder keeps the package of the deployment in use, so that asking for the
// same package again needs no transfer.
Status finalizeSourceFolders(const CancellationToken& context, const std::string& packagePath,
                             const utils::Progression& progress, const Logger& logger) {
  logger.Log("Finalizing source folders");
  const std::string installed = deployment::InstalledSourceFolder();
  RETURN_IF_ERROR(deployment::CleanSourceFolder(context, installed, "", logger));
  RETURN_IF_ERROR(deployment::MovePackage(platform::DirName(packagePath), installed,
                                          deployment::GetPackageName(packagePath), logger));
  RETURN_IF_ERROR(keepImageProof(packagePath, installed));
  utils::Report(progress, 1.0f);
  return Ok();
}

// The package this run deploys, by name and digest: the server's digest, verified by the
// download, or the file's own for a package named on the command line.
Result<deployment::UnfinishedDeployment> deployedPackage(const CancellationToken& context,
                                                         const Function& record) {
  deployment::UnfinishedDeployment deployed;
  deployed.Package = deployment::GetPackageName(record.latestFullPackageFilePath);
  deployed.Digest = record.packageDigest;
  if (deployed.Digest.empty()) {
    ASSIGN_OR_RETURN(std::string digest, utils::ComputeFileSHA256Checksum(
                                             context, record.latestFullPackageFilePath));
    deployed.Digest = "sha256:" + digest;
  }
  return deployed;
}

// The series that `latest` points to when an earlier run applied this same package into it
// and did not finish: a retry goes on with it. Empty otherwise.
std::string unfinishedSerieOf(const deployment::UnfinishedDeployment& deploying) {
  const std::optional<deployment::UnfinishedDeployment> unfinished =
      deployment::LoadUnfinishedDeployment();
  if (!unfinished || unfinished->Package != deploying.Package ||
      unfinished->Digest != deploying.Digest) {
    return "";
  }
  const std::string latest = deployment::LatestSerieName();
  if (latest.empty() || latest != unfinished->Serie) return "";
  if (!deployment::checkContentIntegrity(deployment::SerieFolder(latest))) return "";
  return latest;
}

void updateUserProfileFoldersShortcuts(const std::vector<model::Module>& modules,
                                       const model::Locale& locale,
                                       const utils::Progression& progress, const Logger& logger) {
  for (const model::Module& module : modules) {
    if (module.DesktopShortcut) {
      Status updated =
          shortcuts::UpdateUserProfileFolderModuleShortcut("Desktop", locale, module, modules,
                                                           logger);
      if (!updated) {
        logger.Log("could not update desktop user profile shortcuts for module {}: {}",
                   module.Name, updated.error());
      }
    }
    if (module.StartMenuShortcut) {
      Status updated = shortcuts::UpdateUserProfileFolderModuleShortcut(
          environment::RelativeStartMenuFolder(), locale, module, modules, logger);
      if (!updated) {
        logger.Log("could not update startmenu user profile shortcuts for module {}: {}",
                   module.Name, updated.error());
      }
    }
  }
  utils::Report(progress, 1.0f);
}

}  // namespace

// Either flag is enough. The shortcut and environment steps both ask here, so they agree on the
// kind of installation.
bool isServerInstallation(const Function& record) {
  return record.Opts.ServerInstallation || record.machineIsServer;
}

Status deployModules(const CancellationToken& context, const utils::Progression& progress,
                     const frame::StepFn&, Function& record) {
  const Logger& logger = record.logger;
  RETURN_IF_ERROR(ensureCleanSourceFolders(context, logger));

  Result<deployment::UnfinishedDeployment> deploying = deployedPackage(context, record);
  if (!deploying) logger.Log("cannot read the digest of the package: {}", deploying.error());
  const std::string unfinished = deploying ? unfinishedSerieOf(*deploying) : "";
  if (!unfinished.empty()) {
    // Applying the package again would only add a series beside the same content.
    record.serie = unfinished;
    logger.Log("Package {} was applied into serie {} by a run that did not finish, and latest "
               "points to it: going on with it",
               deploying->Package, unfinished);
    utils::Report(progress, 0.93f);
  } else {
    ASSIGN_OR_RETURN(record.serie, deployment::NewSerie());
    const std::string target = deployment::SerieFolder(record.serie);

    logger.Log("Decompress: begin");
    RETURN_IF_ERROR(deployment::Decompress(record.latestFullPackageFilePath, target, false,
                                           !record.Opts.Package.empty(),
                                           PartialProgress(progress, 0.1f, 0.9f), logger));
    logger.Log("Decompress: end");
    if (deploying) {
      deploying->Serie = record.serie;
      if (Status saved = deployment::SaveUnfinishedDeployment(*deploying, logger); !saved) {
        logger.Log("could not record the deployment into serie {}: {}", record.serie,
                   saved.error());
      }
    }

    logger.Log("Finalize deployment: begin");
    RETURN_IF_ERROR(finalizeDeployment(target, PartialProgress(progress, 0.9f, 0.93f), logger));
    logger.Log("Finalize deployment: end");
  }

  logger.Log("Relocate files: begin");
  RETURN_IF_ERROR(deployment::RelocateFiles(
      record.configuration.Relocations.value_or(std::vector<model::Relocation>{}),
      PartialProgress(progress, 0.93f, 0.97f), record.manifest, logger));
  logger.Log("Relocate files: end");

  logger.Log("Finalize source folders: begin");
  RETURN_IF_ERROR(finalizeSourceFolders(context, record.latestFullPackageFilePath,
                                        PartialProgress(progress, 0.97f, 1.0f), logger));
  logger.Log("Finalize source folders: end");
  utils::Report(progress, 1.0f);
  return Ok();
}

// Works on the module list as the record holds it at that moment, so a run that also terminates
// modules should do that first for the migration to see the updated list.
Status migrateLegacySoftware(const CancellationToken&, const utils::Progression& progress,
                             const frame::StepFn&, Function& record) {
  RETURN_IF_ERROR(legacy::MigrateLegacyFiles(record.installedLegacyModules, record.logger));
  utils::Report(progress, 1.0f);
  return Ok();
}

Status terminateModules(const CancellationToken& context, const utils::Progression& progress,
                        const frame::StepFn& step, Function& record) {
  // The current list goes in and the returned one takes its place, so whatever reads the record
  // afterwards sees the state after termination.
  ASSIGN_OR_RETURN(record.installedLegacyModules,
                   module::TerminateModules(PartialProgress(progress, 0.0f, 0.7f),
                                            record.Opts.TerminateModules,
                                            record.installedLegacyModules, record.logger));
  // The metadata is loaded only once termination has succeeded, and its status becomes the result
  // of this step. It takes the last 0.3 of the progress.
  return loadLatestMetadata(context, PartialProgress(progress, 0.7f, 1.0f), step, record);
}

Status handleShortcuts(const CancellationToken&, const utils::Progression& progress,
                       const frame::StepFn&, Function& record) {
  const Logger& logger = record.logger;
  updateUserProfileFoldersShortcuts(
      record.configuration.Modules.value_or(std::vector<model::Module>{}), record.Locale,
      PartialProgress(progress, 0.0f, 0.25f), logger);
  // Unlike the profile shortcuts above, a failure here or in the stubs below ends the step with an
  // error.
  RETURN_IF_ERROR(
      shortcuts::CreateOrUpdateCommonUserShortcuts(record.Locale, record.configuration, logger));
  utils::Report(progress, 0.5f);
  // The stubs depend on the legacy modules as well as the new configuration, so the record's list
  // has to be current by now.
  RETURN_IF_ERROR(shortcuts::CreateOrUpdateLegacyModulesStubs(
      record.installedLegacyModules, record.Opts.Incomplete, isServerInstallation(record),
      record.Locale, record.configuration, record.manifest, logger));
  utils::Report(progress, 0.75f);
  utils::Report(progress, 1.0f);
  return Ok();
}

Status setModulesEnvironment(const CancellationToken&, const utils::Progression& progress,
                             const frame::StepFn&, Function& record) {
  // The one call gets the whole progress range, so nothing is reported here. The flag before the
  // logger is true when the options name no modules to terminate.
  return module::SetModulesEnvironment(progress, record.Locale, record.installedLegacyModules,
                                       record.Opts.Incomplete, record.configuration,
                                       record.manifest, isServerInstallation(record),
                                       record.Opts.TerminateModules.empty(), record.logger);
}

Status launchAfterInstall(const Function& record) {
  // Skipping the script on request counts as success, so the caller cannot tell it from a script
  // that ran well.
  if (record.Opts.NoAfterInstall) return Ok();
  return deployment::LaunchCustomScript("install", true, record.configuration.AfterInstall,
                                        record.manifest, record.logger);
}

}  // namespace tolvar::install
