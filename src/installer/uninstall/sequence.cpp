#include "installer/uninstall/sequence.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/configuration/configuration.h"
#include "common/deployment/custom_script.h"
#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/legacy/legacy.h"
#include "common/localization/localization.h"
#include "common/module/config.h"
#include "common/module/environment.h"
#include "common/module/running.h"
#include "common/shortcuts/shortcuts.h"
#include "common/shortcuts/stubs.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/services.h"
#include "common/utils/text.h"
#include "installer/install/steps.h"
#include "platform/files.h"

namespace tolvar::uninstall {

namespace {

constexpr std::string_view kUninstallAction = "uninstall";
// This name and the next are compared as path endings in loadLatestMetadata, the same test that
// scripts::CheckIsSupported makes.
constexpr std::string_view kInstallConfigName = "install.json";
constexpr std::string_view kManifestName = "manifest.json";

using StepBody = Status (*)(const CancellationToken&, utils::Progression, const frame::StepFn&,
                            Function&);

// One named step between its begin and end lines; a failing step writes no end line.
Status RunStep(std::string_view name, StepBody body, const CancellationToken& context,
               utils::Progression progress, const frame::StepFn& step, Function& record) {
  record.logger.Log("{}: begin", name);
  RETURN_IF_ERROR(body(context, std::move(progress), step, record));
  record.logger.Log("{}: end", name);
  return Ok();
}

// Runs one custom script of the configuration with the "uninstall" action. The script is skipped
// only when it names an executable, its path resolves and the file is known to be absent; the
// other cases go to LaunchCustomScript, whose error ends the run.
Status LaunchScript(std::string_view name, const model::CustomScript& script, Function& record) {
  record.logger.Log("{}: begin", name);
  // PackageFolder can be empty here, for instance when a custom install.json was loaded, since
  // that branch of loadLatestMetadata does not set it.
  const std::string folder =
      record.PackageFolder.empty() ? deployment::LatestFolder() : record.PackageFolder;
  const Result<std::string> program =
      deployment::CustomScriptProgram(script, record.Manifest, folder);
  // A failed existence check counts as "exists" through value_or(true), so a doubtful case is
  // launched and can show its error instead of being skipped.
  if (!script.ExecutablePath.empty() && program && !utils::Exists(*program).value_or(true)) {
    // An earlier uninstall cut while the series went may have taken the script with it; the
    // uninstall must still be able to go to its end.
    record.logger.Log("skipping custom script {} because it does not exist", *program);
  } else {
    RETURN_IF_ERROR(deployment::LaunchCustomScript(std::string(kUninstallAction), false, script,
                                                   record.Manifest, record.logger, folder));
  }
  record.logger.Log("{}: end", name);
  return Ok();
}

bool IncompleteOf(const Function& record) { return record.Opts.Incomplete; }
bool RestoreLegacyOf(const Function& record) { return record.Opts.RestoreLegacy; }
// Server mode holds when either the command line or the loaded updater configuration asks for it.
// The pointer test covers a record that gatherMachineInformation has not filled yet.
bool ServerInstallationOf(const Function& record) {
  if (record.Opts.ServerInstallation) return true;
  return record.updaterConfig && record.updaterConfig->ServerInstallation;
}

// Steps 1 to 7, common to both modes: from the first log line to the pre-unset script, with
// the installation lock taken into `lock`, which the caller holds until it returns.
Status RunUntilPreUnsetScript(const CancellationToken& context, const utils::Progression& progress,
                              const frame::StepFn& step, Function& record,
                              std::optional<platform::FileLock>& lock) {
  record.logger.Log("software: {}\nversion: {}\nlocale: {}", utils::GetSoftwareName(),
                    options::kVersion, record.Locale);
  step(localization::UninstallingText());

  // Comes first because ServerInstallationOf and the legacy module removals depend on what it
  // stores. Its failure ends the run before anything is removed.
  RETURN_IF_ERROR(RunStep("gather machine information", gatherMachineInformation, context,
                          utils::PartialProgress(progress, 0.00f, 0.05f), step, record));

  // Without metadata the module-specific removals find nothing; the suite-wide ones still run.
  if (Status loaded = RunStep("load latest metadata", loadLatestMetadata, context,
                              utils::PartialProgress(progress, 0.15f, 0.25f), step, record);
      !loaded) {
    record.logger.Log("could not load latest metadata: {}", loaded.error());
  }

  // Needs the configuration from the metadata step. An error here ends the run while the updater
  // is still in place and the lock is not yet taken.
  RETURN_IF_ERROR(RunStep("detect running tolvar", detectRunningModules, context,
                          utils::PartialProgress(progress, 0.05f, 0.07f), step, record));
  RETURN_IF_ERROR(RunStep("stopping updater", stopUpdater, context,
                          utils::PartialProgress(progress, 0.07f, 0.15f), step, record));

  record.logger.Log("take installation lock: begin");
  ASSIGN_OR_RETURN(frame::InstallationLock taken, frame::TakeInstallationLock(record.logger));
  // Moved into the caller's variable because a lock kept in a local would end with this helper,
  // before the removals that it has to cover.
  lock.emplace(std::move(taken.lock));
  record.logger.Log("take installation lock: end");
  if (taken.waited) {
    // The engine that held the lock (an install) may have brought the updater back meanwhile:
    // it is uninstalled again, or it would keep running from a suite that is being removed.
    RETURN_IF_ERROR(RunStep("stopping updater", stopUpdater, context,
                            utils::PartialProgress(progress, 0.07f, 0.15f), step, record));
  }

  // The status of this script is the result of the helper, so a failing script keeps both modes
  // from touching the environment.
  return LaunchScript("launch pre unset environment", record.Configuration.PreUnsetEnvironment,
                      record);
}

// Everything else is gone; what is left keeps the run from being a plain success.
Status leftStatus(Function& record) {
  // A registration left behind would name a program that went with the series.
  const std::string service(frame::kUpdaterServiceName);
  if (Result<bool> registered = IsServiceRegistered(service); registered && *registered) {
    record.Left.push_back(fmt::format("the updater service {}", service));
  }
  if (record.Left.empty()) return Ok();
  const std::string left = fmt::format("{}", fmt::join(record.Left, ", "));
  record.logger.Log("left after the uninstall: {}", left);
  return Errorf("the uninstall could not remove everything: {} is left; run the uninstall again "
                "once nothing uses it",
                left);
}

// The uninstall ends before it has removed anything: the suite keeps its updater.
void giveUpdaterBack(const CancellationToken& context, Function& record) {
  if (!record.UpdaterTakenDown) return;
  record.logger.Log("give updater back: begin");
  Status back =
      launchService(context, record.logger, deployment::UpdaterPath(), {"install", "start"});
  if (back) {
    frame::NoteUpdaterBack(record.logger);
  } else {
    record.logger.Log("Could not install tolvar updater: {}", back.error());
  }
  record.logger.Log("give updater back: end");
}

// Steps 1 to 7; on an end there, the updater comes back. From their end on the suite is being
// removed, and its updater is meant to stay away.
Status RunUntilRemoval(const CancellationToken& context, const utils::Progression& progress,
                       const frame::StepFn& step, Function& record,
                       std::optional<platform::FileLock>& lock) {
  if (Status reached = RunUntilPreUnsetScript(context, progress, step, record, lock); !reached) {
    giveUpdaterBack(context, record);
    return reached;
  }
  frame::NoteUpdaterBack(record.logger);
  return Ok();
}

}  // namespace

Status uninstall(const CancellationToken& context, utils::Progression progress,
                 const frame::StepFn& step, Function& record) {
  std::optional<platform::FileLock> lock;
  RETURN_IF_ERROR(RunUntilRemoval(context, progress, step, record, lock));
  utils::Report(progress, 0.25f);
  RETURN_IF_ERROR(RunStep("unset environment", unsetModulesEnvironment, context,
                          utils::PartialProgress(progress, 0.25f, 0.35f), step, record));
  RETURN_IF_ERROR(RunStep("remove shortcuts", removeShortcuts, context,
                          utils::PartialProgress(progress, 0.35f, 0.40f), step, record));
  RETURN_IF_ERROR(LaunchScript("launch post unset environment",
                               record.Configuration.PostUnsetEnvironment, record));
  utils::Report(progress, 0.45f);
  RETURN_IF_ERROR(RunStep("remove folders", removeFolders, context,
                          utils::PartialProgress(progress, 0.45f, 0.90f), step, record));
  RETURN_IF_ERROR(RunStep("remove stratock files", removeStratockFiles, context,
                          utils::PartialProgress(progress, 0.90f, 1.00f), step, record));
  return leftStatus(record);
}

Status executeScript(const CancellationToken& context, utils::Progression progress,
                     const frame::StepFn& step, Function& record) {
  std::optional<platform::FileLock> lock;
  RETURN_IF_ERROR(RunUntilRemoval(context, progress, step, record, lock));
  utils::Report(progress, 0.5f);
  RETURN_IF_ERROR(RunStep("unset environment", unsetModulesEnvironment, context,
                          utils::PartialProgress(progress, 0.50f, 0.70f), step, record));
  RETURN_IF_ERROR(RunStep("remove shortcuts", removeShortcuts, context,
                          utils::PartialProgress(progress, 0.70f, 0.80f), step, record));
  RETURN_IF_ERROR(LaunchScript("launch post unset environment",
                               record.Configuration.PostUnsetEnvironment, record));
  utils::Report(progress, 1.0f);
  return Ok();
}

Status gatherMachineInformation(const CancellationToken&, utils::Progression progress,
                                const frame::StepFn&, Function& record) {
  // Stored before the legacy search, so the updater configuration is in the record even if that
  // search fails.
  record.updaterConfig =
      std::make_shared<configuration::UpdaterConfig>(configuration::LoadUpdaterConfig());
  record.logger.Log("get legacy modules : begin");
  legacy::LegacyModulesFound found =
      legacy::GetLegacyModules(configuration::kProductKey, record.logger);
  // Checked before the modules are moved, so a failed search leaves the list in the record as it
  // was.
  RETURN_IF_ERROR(found.status);
  record.logger.Log("get legacy modules : end");
  record.InstalledLegacyModules = std::move(found.modules);
  utils::Report(progress, 1.0f);
  return Ok();
}

// A custom script replaces one of the two documents and the other comes from the latest
// installation: a path ending in "install.json" replaces the configuration, one ending in
// "manifest.json" the manifest, and an empty path neither. If the manifest fails to load, the
// configuration is already in the record but not completed, and the caller carries on with it.
Status loadLatestMetadata(const CancellationToken&, utils::Progression progress,
                          const frame::StepFn&, Function& record) {
  const std::string& script = record.Opts.Script;
  if (script.ends_with(kInstallConfigName)) {
    record.logger.Log("loading custom install script at path {}", script);
    ASSIGN_OR_RETURN(record.Configuration, module::LoadInstallationConfigAtPath(script));
  } else {
    // The record's PackageFolder is passed as an output, and LaunchScript later uses it as the
    // folder of the custom scripts.
    ASSIGN_OR_RETURN(record.Configuration,
                     module::LoadLatestInstallationConfig(record.logger, &record.PackageFolder));
  }
  utils::Report(progress, 0.33f);

  if (script.ends_with(kManifestName)) {
    record.logger.Log("loading custom manifest script at path {}", script);
    ASSIGN_OR_RETURN(record.Manifest, module::LoadManifestAtPath(script));
  } else {
    ASSIGN_OR_RETURN(record.Manifest, module::LoadLatestManifest(record.logger));
  }
  utils::Report(progress, 0.67f);

  // Has to come last, as it combines the configuration with the manifest, whichever source each
  // came from.
  record.Configuration = module::CompleteInstallConfig(record.Configuration, record.Manifest);
  utils::Report(progress, 1.0f);
  return Ok();
}

Status detectRunningModules(const CancellationToken& context, utils::Progression progress,
                            const frame::StepFn&, Function& record) {
  RETURN_IF_ERROR(
      module::DetectRunningModules(context, record.Locale, record.Configuration, record.logger));
  utils::Report(progress, 1.0f);
  return Ok();
}

Status stopUpdater(const CancellationToken& context, utils::Progression progress,
                   const frame::StepFn&, Function& record) {
  frame::NoteUpdaterTakenDown(record.logger);
  record.UpdaterTakenDown = true;
  const std::string service(frame::kUpdaterServiceName);
  const std::string updater = deployment::UpdaterPath();
  if (Status uninstalled = UninstallService(context, service, updater,
                                            frame::kUpdaterStopControlCode, record.logger);
      !uninstalled) {
    record.logger.Log("Could not uninstall tolvar updater: {}", uninstalled.error());
    // Its own program could not: the service manager removes it, or the registration would
    // outlive the series that holds its program.
    if (Status removed = RemoveServiceRegistration(service, updater, record.logger); !removed) {
      record.logger.Log("Could not remove the updater service: {}", removed.error());
    }
  }
  utils::Report(progress, 1.0f);
  return Ok();
}

// Combines what earlier steps and the command line left in the record. After a failed metadata
// load the configuration may be empty or incomplete, and the call is still made.
Status unsetModulesEnvironment(const CancellationToken&, utils::Progression progress,
                               const frame::StepFn&, Function& record) {
  return module::UnsetModulesEnvironment(progress, record.Locale, record.InstalledLegacyModules,
                                         IncompleteOf(record), record.Configuration,
                                         ServerInstallationOf(record), RestoreLegacyOf(record),
                                         record.logger);
}

// Only the removal of the common shortcuts can fail this step. No status is taken from the stub
// removal, which depends on the legacy modules found by gatherMachineInformation.
Status removeShortcuts(const CancellationToken&, utils::Progression progress,
                       const frame::StepFn&, Function& record) {
  RETURN_IF_ERROR(shortcuts::RemoveCommonUserShortcuts(record.logger));
  utils::Report(progress, 0.33f);
  utils::Report(progress, 0.67f);
  shortcuts::RemoveLegacyModulesStubs(record.InstalledLegacyModules, IncompleteOf(record),
                                      ServerInstallationOf(record), RestoreLegacyOf(record),
                                      record.Configuration, record.logger);
  utils::Report(progress, 1.0f);
  return Ok();
}

Status removeFolders(const CancellationToken& context, utils::Progression progress,
                     const frame::StepFn&, Function& record) {
  RETURN_IF_ERROR(utils::RemoveFileRetryWithError(context, deployment::LatestFolder()));
  // A link in place of "stratock" or "source" would have the removal reach its target.
  RETURN_IF_ERROR(deployment::RemoveForeignLinks(deployment::SourceFolder(), record.logger));
  RETURN_IF_ERROR(utils::RemoveFolderRetryWithError(context, deployment::SourceFolder()));
  utils::Report(progress, 0.3f);
  RETURN_IF_ERROR(
      deployment::RemoveAllSeries(utils::PartialProgress(progress, 0.3f, 1.0f), record.logger));
  // A series stays when a program runs from it or a file of it is in use; the removal itself
  // only logs it.
  auto remaining = deployment::RemainingSeriesFolders();
  if (!remaining) {
    record.logger.Log("could not list the series left: {}", remaining.error());
  } else {
    for (const std::string& folder : *remaining) record.Left.push_back(folder);
  }
  return Ok();
}

// Deletes only the files directly inside the folder; subfolders and the folder itself stay.
// Trouble with a single entry is logged and the loop goes on, so once the folder has been read the
// step ends with Ok.
Status removeStratockFiles(const CancellationToken&, utils::Progression progress,
                           const frame::StepFn&, Function& record) {
  // The installer's own folder is the product-level "stratock" folder, which also holds the
  // tools.
  const std::string folder = deployment::ToolsFolder();
  // Never the files of a folder that a link in its place leads to.
  RETURN_IF_ERROR(deployment::RemoveForeignLinks(folder, record.logger));
  // A failed read has two outcomes: a missing folder counts as success, and any other error is
  // logged and returned.
  auto entries = platform::ReadDirectory(folder);
  if (!entries && utils::IsNotExistError(entries.error())) {
    // Already gone: there is nothing left to remove, and the uninstall can end.
    record.logger.Log("skipping stratock files folder {} because it does not exist", folder);
    utils::Report(progress, 1.0f);
    return Ok();
  }
  if (!entries) {
    record.logger.Log("could not read stratock files folder {}: {}", folder, entries.error());
    return entries.error();
  }
  const size_t count = entries->size();
  for (size_t i = 0; i < count; ++i) {
    const std::string path = platform::JoinPath(folder, (*entries)[i].name);
    auto isFolder = utils::IsFolder(path);
    // An entry whose kind cannot be determined is left alone, since it might be a folder.
    if (!isFolder) {
      record.logger.Log("could not check if entry {} is a folder: {}", path, isFolder.error());
    } else if (!*isFolder) {
      // Deleted once: a file in use (the running setup program itself) stays.
      if (Status removed = utils::RemoveFile(path); !removed) {
        record.logger.Log("could not remove entry {}: {}", path, removed.error());
      }
    }
    // Counts entries visited, not files removed: with 4 entries the reports are 0.25, 0.5, 0.75
    // and 1.0, even if a removal failed. An empty folder never enters the loop, so there is no
    // division by zero.
    utils::Report(progress, static_cast<float>(i + 1) / static_cast<float>(count));
  }
  return Ok();
}

}  // namespace tolvar::uninstall
