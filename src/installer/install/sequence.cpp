#include <cctype>

#include <fmt/format.h>

#include "common/configuration/configuration.h"
#include "common/deployment/custom_script.h"
#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/environment/environment.h"
#include "common/legacy/legacy.h"
#include "common/localization/localization.h"
#include "common/module/config.h"
#include "common/module/fonts.h"
#include "common/module/prerequisites.h"
#include "common/module/running.h"
#include "common/release/release.h"
#include "common/utils/files.h"
#include "common/utils/services.h"
#include "common/utils/text.h"
#include "installer/install/steps.h"

namespace tolvar::install {

namespace {

using utils::PartialProgress;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Status takeInstallationLock(const CancellationToken& context, const utils::Progression& progress,
                            const frame::StepFn& step, Function& record) {
  ASSIGN_OR_RETURN(frame::InstallationLock taken, frame::TakeInstallationLock(record.logger));
  record.installationLock = std::make_shared<platform::FileLock>(std::move(taken.lock));
  if (taken.waited) {
    // Left running, the updater would keep the series it runs from, and the closing step
    // could not point the service at the series this run deploys.
    record.logger.Log("stopping updater: begin");
    stopUpdater(context, progress, step, record);
    record.logger.Log("stopping updater: end");
    // What was read before the wait may be stale: the other run may have stored another
    // identifier or channel, or migrated a legacy installation.
    record.logger.Log("reload stored setup: begin");
    loadUpdaterConfig(record);
    RETURN_IF_ERROR(loadLegacyModules(record));
    record.logger.Log("reload stored setup: end");
  }
  return Ok();
}

// Accepts a UUID in four forms: plain with hyphens (36 characters), in braces (38), with the urn
// prefix (45) and as bare hex digits (32). The result is lower case with hyphens, or empty if the
// text is none of these. For example, 0123456789ABCDEF0123456789ABCDEF gives
// 01234567-89ab-cdef-0123-456789abcdef. Version and variant digits are not checked.
std::string canonicalUuid(std::string_view text) {
  // Removing the 9 characters leaves 36, so a prefix combined with braces matches no form.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both errors: a hyphen in the wrong place and a missing one where it
      // belongs.
      if (hyphen != (text[i] == '-')) return "";
      if (!hyphen) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return "";
  }
  // Either branch leaves exactly 32 characters here, which the slices below depend on.
  for (char& c : hex) {
    if (!isHex(c)) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}


void checkInstallationID(Function& record) {
  configuration::UpdaterConfig& config = *record.updaterConfig;
  // Used only as a test: a valid identifier stays as it is written, even in upper case or braces.
  if (!canonicalUuid(config.InstallationID).empty()) return;
  Result<std::string> generated = utils::NewUuid();
  // Without a new identifier the old value stays and the run goes on.
  if (!generated) return;
  config.InstallationID = *generated;
  record.logger.Log("setting installation ID to {}", config.InstallationID);
  // A lost identifier is made again by the next run.
  (void)configuration::SaveUpdaterConfig(config, record.logger);
}

Status gatherMachineInformation(const CancellationToken&, const utils::Progression& progress,
                                const frame::StepFn&, Function& record) {
  const Logger& logger = record.logger;
  model::MachineInfo machine;
  if (record.Opts.TerminateModules.empty()) {
    if (record.Opts.Package.empty()) {
      logger.Log("get machine info : begin");
      ASSIGN_OR_RETURN(machine, environment::GetMachineInfo(logger));
      logger.Log("machine information:\nos: {}\narch: {}\nversion: {}", machine.OS,
                 machine.Architecture, machine.Version);
    }
    Result<bool> server = environment::IsServer();
    if (!server) logger.Log("could not check if machine is a server: {}", server.error());
    record.machineIsServer = server && *server;
    if (record.machineIsServer) logger.Log("machine is server");
    logger.Log("get machine info : end");
  }

  logger.Log("get updater config : begin");
  loadUpdaterConfig(record);
  logger.Log("get updater config : end");

  RETURN_IF_ERROR(loadLegacyModules(record));
  record.machine = machine;
  utils::Report(progress, 1.0f);
  return Ok();
}

void loadUpdaterConfig(Function& record) {
  // Shared by reference with every step: the record's object itself takes the new values.
  if (!record.updaterConfig) record.updaterConfig = std::make_shared<configuration::UpdaterConfig>();
  *record.updaterConfig = configuration::LoadUpdaterConfig();
  checkInstallationID(record);
}

Status loadLegacyModules(Function& record) {
  const Logger& logger = record.logger;
  logger.Log("get legacy info : begin");
  legacy::LegacyModulesFound found = legacy::GetLegacyModules(configuration::kProductKey, logger);
  RETURN_IF_ERROR(found.status);
  logger.Log("get legacy info : end");

  for (const legacy::LegacyModule& module : found.modules) {
    if (module.InstallDir.empty()) continue;
    Result<bool> remote = utils::IsNetworkOrAmovibleDrivePath(module.InstallDir);
    if (!remote) {
      logger.Log("cannot check if install dir ({}) of legacy module {} is on network or "
                 "amovible drive: {}",
                 module.InstallDir, module.ModuleID, remote.error());
      continue;
    }
    if (*remote) {
      return localization::NewStratockError(localization::Localization::LegacyNetworkInstallation);
    }
  }
  record.installedLegacyModules = std::move(found.modules);
  return Ok();
}

void stopUpdater(const CancellationToken& context, const utils::Progression& progress,
                 const frame::StepFn&, Function& record) {
  frame::NoteUpdaterTakenDown(record.logger);
  Status stopped = stopOrKillService(context, std::string(kUpdaterServiceName),
                                            deployment::UpdaterPath(), kUpdaterStopControlCode,
                                            record.logger);
  if (!stopped) record.logger.Log("Could not stop tolvar updater: {}", stopped.error());
  utils::Report(progress, 1.0f);
}

Status detectRunningModulesDuringInstallation(const CancellationToken& context,
                                              const utils::Progression& progress,
                                              const frame::StepFn&, Function& record) {
  // Works on the legacy modules found by gathering, which must have run before.
  RETURN_IF_ERROR(module::DetectRunningLegacyModules(context, record.installedLegacyModules,
                                                     record.Locale, record.configuration,
                                                     record.logger));
  utils::Report(progress, 1.0f);
  return Ok();
}

// The common final part of all three workflows. The pre script runs before shortcuts and
// environment are changed and the post script after them; the updater config is saved last. It
// needs updaterConfig, configuration and manifest from the record.
Status continueInstallation(const CancellationToken& context, const utils::Progression& progress,
                            const frame::StepFn& step, Function& record) {
  const Logger& logger = record.logger;
  configuration::UpdaterConfig& config = *record.updaterConfig;

  logger.Log("launch pre set environment: begin");
  RETURN_IF_ERROR(deployment::LaunchCustomScript("install", false,
                                                 record.configuration.PreSetEnvironment,
                                                 record.manifest, logger));
  logger.Log("launch pre set environment: end");
  utils::Report(progress, 0.2f);

  logger.Log("handle shortcuts: begin");
  RETURN_IF_ERROR(handleShortcuts(context, PartialProgress(progress, 0.2f, 0.5f), step, record));
  logger.Log("handle shortcuts: end");

  logger.Log("set environment: begin");
  RETURN_IF_ERROR(
      setModulesEnvironment(context, PartialProgress(progress, 0.5f, 0.6f), step, record));
  logger.Log("set environment: end");

  logger.Log("launch post set environment: begin");
  RETURN_IF_ERROR(deployment::LaunchCustomScript("install", false,
                                                 record.configuration.PostSetEnvironment,
                                                 record.manifest, logger));
  logger.Log("launch post set environment: end");
  utils::Report(progress, 0.9f);

  // Brings the saved flag in line with this run in both directions. When neither the run nor the
  // config says server, nothing is written.
  if (isServerInstallation(record)) {
    logger.Log("set as server installation: begin");
    config.ServerInstallation = true;
    RETURN_IF_ERROR(configuration::SaveUpdaterConfig(config, logger));
    logger.Log("set as server installation: end");
  } else if (config.ServerInstallation) {
    logger.Log("unset server installation: begin");
    config.ServerInstallation = false;
    RETURN_IF_ERROR(configuration::SaveUpdaterConfig(config, logger));
    logger.Log("unset server installation: end");
  }

  // Recorded only once scripts, shortcuts and environment have succeeded, so a run that fails
  // earlier keeps the previous value. An unchanged distribution saves a write.
  if (config.LastUpdateDistribution != config.Distribution) {
    config.LastUpdateDistribution = config.Distribution;
    RETURN_IF_ERROR(configuration::SaveUpdaterConfig(config, logger));
  }
  utils::Report(progress, 1.0f);
  return Ok();
}

namespace {

// The package version of a series, as its manifest says; empty when it cannot be read.
std::string serieVersion(const std::string& serie) {
  auto manifest = module::LoadManifestAtPath(
      platform::JoinPath(deployment::MetaSerieFolder(serie), "manifest.json"));
  return manifest ? manifest->PackageVersion : "";
}

std::string versionText(const std::string& version, const std::string& serie) {
  return version.empty() ? fmt::format("the version in serie {}", serie)
                         : fmt::format("version {} (serie {})", version, serie);
}

// Where a failed sequence leaves the machine, told in the log, and to the owner when the
// new version is already in use: it runs, but its integration did not finish.
Error withMachineState(const Error& error, const Function& record) {
  const std::string latest = deployment::LatestSerieName();
  const bool inUse = !record.serie.empty() && latest == record.serie;
  std::string state;
  if (inUse) {
    state = fmt::format("{} is in use, but its installation did not finish: run the "
                        "installation again to complete it",
                        versionText(record.manifest.PackageVersion, latest));
  } else if (!latest.empty()) {
    state = fmt::format("{} stays in use", versionText(serieVersion(latest), latest));
  } else {
    state = "no version of the suite is in use";
  }
  record.logger.Log("machine state: {}", state);
  // A localized text stays whole in the user's language; the log says the rest.
  if (!inUse || localization::IsStratockError(error)) return error;
  return Wrapf(error, "{}\n{}", error, state);
}

}  // namespace

Status Install(const CancellationToken& context, const utils::Progression& progress,
               const frame::StepFn& step, Function& record) {
  Status status = installSequence(context, progress, step, record);
  if (!status) return withMachineState(status.error(), record);
  // The deployment has finished: the same package asked for again is applied anew.
  if (Status cleared = deployment::ClearUnfinishedDeployment(); !cleared) {
    record.logger.Log("could not clear the record of the deployment: {}", cleared.error());
  }
  return Ok();
}

Status installSequence(const CancellationToken& context, const utils::Progression& progress,
                       const frame::StepFn& step, Function& record) {
  const Logger& logger = record.logger;
  logger.Log("software: {}\nversion: {}\nlocale: {}", utils::GetSoftwareName(),
             environment::kSoftwareVersion, record.Locale);

  logger.Log("gather machine information: begin");
  RETURN_IF_ERROR(
      gatherMachineInformation(context, PartialProgress(progress, 0.0f, 0.05f), step, record));
  logger.Log("gather machine information: end");

  logger.Log("stopping updater: begin");
  stopUpdater(context, PartialProgress(progress, 0.05f, 0.07f), step, record);
  logger.Log("stopping updater: end");

  // Held to the end of the closing updater step, on every way out.
  RETURN_IF_ERROR(
      takeInstallationLock(context, PartialProgress(progress, 0.05f, 0.07f), step, record));

  logger.Log("download package: begin");
  utils::Progression downloadProgress = PartialProgress(progress, 0.07f, 0.40f);
  if (!record.Opts.Package.empty()) {
    step(localization::InstallingText());
    RETURN_IF_ERROR(downloadCustomPackage(context, downloadProgress, step, record));
  } else {
    step(localization::DownloadingText());
    RETURN_IF_ERROR(downloadLatestPackage(context, downloadProgress, step, record));
  }
  logger.Log("download package: end");

  logger.Log("detect running tolvar: begin");
  RETURN_IF_ERROR(detectRunningModulesDuringInstallation(
      context, PartialProgress(progress, 0.40f, 0.42f), step, record));
  logger.Log("detect running tolvar: end");

  step(localization::InstallingText());

  logger.Log("deploy: begin");
  Status deployed = deployModules(context, PartialProgress(progress, 0.42f, 0.72f), step, record);
  if (!deployed) {
    logger.Log("deploy - deployment failed, cleaning sources: begin");
    // The clean-up only tidies; the deployment's error is what the run reports.
    (void)deployment::RemoveOldestSeries(PartialProgress(progress, 0.72f, 1.0f), logger);
    logger.Log("deploy - deployment failed, cleaning sources: end");
    return deployed.error();
  }
  logger.Log("deploy: end");

  logger.Log("migrate legacy: begin");
  RETURN_IF_ERROR(
      migrateLegacySoftware(context, PartialProgress(progress, 0.72f, 0.82f), step, record));
  logger.Log("migrate legacy: end");

  logger.Log("install fonts: begin");
  RETURN_IF_ERROR(module::InstallFonts(PartialProgress(progress, 0.82f, 0.83f),
                                       record.configuration, record.manifest, logger));
  logger.Log("install fonts: end");

  RETURN_IF_ERROR(
      continueInstallation(context, PartialProgress(progress, 0.83f, 0.89f), step, record));

  logger.Log("install prerequisites: begin");
  record.Restart = module::InstallPrerequisites(PartialProgress(progress, 0.89f, 0.97f),
                                                record.configuration, logger);
  logger.Log("install prerequisites: end");

  logger.Log("clean installation: begin");
  RETURN_IF_ERROR(deployment::RemoveOldestSeries(PartialProgress(progress, 0.97f, 1.0f), logger));
  logger.Log("clean installation: end");

  logger.Log("launch after install: begin");
  RETURN_IF_ERROR(launchAfterInstall(record));
  logger.Log("launch after install: end");

  // Only an install that succeeded moves the newest accepted release serials.
  return release::RecordAcceptedReleases(logger);
}

}  // namespace tolvar::install
