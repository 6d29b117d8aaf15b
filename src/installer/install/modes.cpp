/*
 * Runs the two modes that work without downloading a package: one terminates modules, the other
 * applies install metadata. Both start with the same preparation, which loads the updater config
 * and takes the installation lock, and both hand over to continueInstallation for scripts,
 * shortcuts and environment. The first error ends the mode; the caller brings the updater back
 * afterwards.
 */
#include "common/environment/environment.h"
#include "common/localization/localization.h"
#include "common/utils/text.h"
#include "installer/install/steps.h"

namespace tolvar::install {

namespace {

using utils::PartialProgress;

// The beginning both modes share: gathering, the updater stopped and the lock taken (held
// in the record until the closing updater step has ended).
Status beginMode(const CancellationToken& context,
                                     const utils::Progression& progress,
                                     const frame::StepFn& step, Function& record,
                                     bool terminating) {
  const Logger& logger = record.logger;
  logger.Log("software: {}\nversion: {}\nlocale: {}", utils::GetSoftwareName(),
             environment::kSoftwareVersion, record.Locale);

  logger.Log("gather machine information: begin");
  RETURN_IF_ERROR(
      gatherMachineInformation(context, PartialProgress(progress, 0.0f, 0.05f), step, record));
  logger.Log("gather machine information: end");

  // Has to follow gathering, which loads updaterConfig; before that the pointer is null. It also
  // precedes the stop, so a refused run does not interrupt the updater.
  if (terminating && (record.updaterConfig->ServerInstallation || record.machineIsServer)) {
    return Errorf("cannot launch installer with --terminate in Server mode");
  }

  logger.Log("stopping updater: begin");
  stopUpdater(context, PartialProgress(progress, 0.05f, 0.07f), step, record);
  logger.Log("stopping updater: end");

  // Shares the range of the stop above: the lock step reports progress only when it had to wait
  // and stops the updater a second time.
  RETURN_IF_ERROR(
      takeInstallationLock(context, PartialProgress(progress, 0.05f, 0.07f), step, record));
  step(localization::WaitingText());
  return Ok();
}

}  // namespace

Status Terminate(const CancellationToken& context, const utils::Progression& progress,
                 const frame::StepFn& step, Function& record) {
  const Logger& logger = record.logger;
  RETURN_IF_ERROR(beginMode(context, progress, step, record, true));

  logger.Log("terminate modules: begin");
  RETURN_IF_ERROR(terminateModules(context, PartialProgress(progress, 0.07f, 0.80f), step, record));
  logger.Log("terminate modules: end");

  logger.Log("detect running tolvar: begin");
  // Comes after the termination so that it sees what is left running.
  RETURN_IF_ERROR(detectRunningModulesDuringInstallation(
      context, PartialProgress(progress, 0.80f, 0.85f), step, record));
  logger.Log("detect running tolvar: end");

  return continueInstallation(context, PartialProgress(progress, 0.85f, 1.0f), step, record);
}

Status ExecuteScript(const CancellationToken& context, const utils::Progression& progress,
                     const frame::StepFn& step, Function& record) {
  const Logger& logger = record.logger;
  RETURN_IF_ERROR(beginMode(context, progress, step, record, false));

  logger.Log("load metadata: begin");
  // Fills the record's configuration and manifest, which the custom scripts in
  // continueInstallation need. This mode neither terminates modules nor checks for running ones.
  RETURN_IF_ERROR(
      loadLatestMetadata(context, PartialProgress(progress, 0.07f, 0.85f), step, record));
  logger.Log("load metadata: end");

  RETURN_IF_ERROR(
      continueInstallation(context, PartialProgress(progress, 0.85f, 1.0f), step, record));

  logger.Log("launch after install: begin");
  // Reached only when everything before it succeeded; Terminate has no such launch.
  RETURN_IF_ERROR(launchAfterInstall(record));
  logger.Log("launch after install: end");
  return Ok();
}

}  // namespace tolvar::install
