#include "installer/install/install.h"

#include "common/deployment/paths.h"
#include "common/network/api.h"
#include "common/utils/files.h"
#include "common/utils/services.h"
#include "installer/install/steps.h"
#include "platform/machine.h"

namespace tolvar::install {

namespace {

// Built on first use and shared by the whole process: Initialize hands it over to be filled,
// Install reads it.
frame::ActionState& actionState() {
  static frame::ActionState state;
  return state;
}

// Set by Initialize when the options name another folder than the one the suite is installed
// in: the run then changes nothing and fails with it.
std::optional<Error>& folderRefusal() {
  static std::optional<Error> refusal;
  return refusal;
}

// The product folder of the installed suite: the stored InstallDir while that folder is
// there; empty when no suite is installed.
std::string installedProductFolder() {
  const std::string stored = configuration::GetInstalledSetup().InstallationFolder;
  if (stored.empty() || !utils::Exists(stored).value_or(false)) return "";
  // Written by an engine of this machine; cleaned as the option is, to compare the two.
  return platform::MachinePath(stored).value_or(stored);
}

// The type of Run also settles which overload is meant: there are two functions named Install, and
// &Install resolves to the one that takes a Function&.
template <Status (*Run)(const CancellationToken&, const utils::Progression&, const frame::StepFn&,
                        Function&)>
Workflow workflowOf() {
  return [](const CancellationToken& context, utils::Progression progress,
            const frame::StepFn& step, Function& record) {
    return Run(context, progress, step, record);
  };
}

}  // namespace

Workflows& ActionWorkflows() {
  static Workflows workflows{workflowOf<&Install>(), workflowOf<&Terminate>(),
                             workflowOf<&ExecuteScript>()};
  return workflows;
}

std::string getLogFilePath(std::string_view dateTime) {
  return frame::getLogFilePath(frame::kInstallProfile, dateTime);
}

Logger Initialize(const options::Options& options) {
  Logger logger = frame::InitializeAction(actionState(), frame::kInstallProfile, options);
  // An installed suite stays where it is: every later run works in its folder, and moving it
  // elsewhere is an uninstall followed by an install there.
  const std::string installed = installedProductFolder();
  folderRefusal().reset();
  // Compared as the file system resolves them: the same folder however it is written.
  if (!installed.empty() && !options.InstallationFolder.empty() &&
      utils::ResolvedPath(options.InstallationFolder) != utils::ResolvedPath(installed)) {
    folderRefusal() = Errorf(
        "the suite is installed in {}, it cannot be installed in {} as well: run the setup "
        "without --install-folder, or uninstall the suite first to install it there",
        installed, options.InstallationFolder);
  }
  const std::string& folder = installed.empty() ? options.InstallationFolder : installed;
  if (!folder.empty()) deployment::SetCustomInstallationFolder(folder);
  return logger;
}

void installUpdater(const CancellationToken& context, utils::Progression progress,
                    const Function& record) {
  Status launched = launchService(context, record.logger, deployment::UpdaterPath(),
                                  {"install", "start"});
  if (!launched) record.logger.Log("Could not install tolvar updater: {}", launched.error());
  if (launched) frame::NoteUpdaterBack(record.logger);
  if (progress) progress(1.0f);
}

void startUpdater(const CancellationToken& context, utils::Progression progress,
                  const Function& record) {
  Status launched = launchService(context, record.logger, deployment::UpdaterPath(), {"start"});
  if (!launched) record.logger.Log("Could not start tolvar updater: {}", launched.error());
  if (launched) frame::NoteUpdaterBack(record.logger);
  if (progress) progress(1.0f);
}

Status installWithRecover(const CancellationToken& context, utils::Progression progress,
                          const frame::StepFn& step, Function& record) {
  // The guard covers the closing step too: a fault in the workflow skips it and the closing
  // line, and hands back the record as it was on entry.
  return frame::RunGuardedWorkflow<Function>(record, [&](Function& working) -> Status {
    frame::RecoverUpdater(context, working.logger);
    const Workflows& workflows = ActionWorkflows();
    bool sequence = working.Opts.TerminateModules.empty() && working.Opts.Script.empty();
    const Workflow& workflow = !working.Opts.TerminateModules.empty() ? workflows.terminate
                               : !working.Opts.Script.empty()        ? workflows.script
                                                                     : workflows.install;
    Status status =
        workflow(context, utils::PartialProgress(progress, 0.0f, 0.98f), step, working);

    utils::Progression closing = utils::PartialProgress(progress, 0.98f, 1.0f);
    const Logger& logger = working.logger;
    if (sequence) {
      logger.Log("install updater: begin");
      installUpdater(context, closing, working);
      logger.Log("install updater: end");
    } else {
      logger.Log("restart updater: begin");
      startUpdater(context, closing, working);
      logger.Log("restart updater: end");
    }
    working.installationLock.reset();
    logger.Log("----- STRATOCK END -----");
    return status;
  });
}

frame::Outcome Install(const CancellationToken& context, utils::Progression progress,
                       frame::StepFn step, const model::Locale& locale) {
  const frame::ActionState& state = actionState();
  Function record;
  record.Locale = locale;
  record.Opts = state.options;
  record.logger = state.logger;
  frame::StepFn wrappedStep =
      frame::WrapStepHandler(frame::kInstallProfile, state.logger, std::move(step));

  // Refused before anything is touched: the updater was not stopped and needs no closing step.
  if (const std::optional<Error>& refusal = folderRefusal()) {
    return frame::FailureOutcome(frame::kInstallProfile, state.logger, *refusal, nullptr,
                                 record.Locale);
  }
  Status status = installWithRecover(context, progress, wrappedStep, record);

  frame::Outcome outcome = frame::FailureOutcome(frame::kInstallProfile, state.logger, status,
                                                 record.updaterConfig.get(), record.Locale);
  if (outcome.error) return outcome;
  state.logger.Log("Install ended successfully");
  if (record.Opts.TerminateModules.empty() && record.Opts.Package.empty()) {
    CancellationToken never;
    Status sent = network::SendInstallationReportRequest(
        never, "win", deployment::GetPackageName(record.latestFullPackageFilePath), record.machine,
        frame::ReportContext(frame::kInstallProfile, record.updaterConfig.get(), record.Locale),
        state.logger);
    if (!sent) state.logger.Log("Error sending installation report {}", sent.error());
  }
  outcome.restart = record.Restart;
  return outcome;
}

}  // namespace tolvar::install
