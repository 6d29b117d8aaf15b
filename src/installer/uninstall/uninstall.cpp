#include "installer/uninstall/uninstall.h"

#include "common/deployment/paths.h"
#include "installer/uninstall/sequence.h"

namespace tolvar::uninstall {

namespace {

frame::ActionState& actionState() {
  static frame::ActionState state;
  return state;
}

}  // namespace

Workflows& ActionWorkflows() {
  static Workflows workflows{uninstall, executeScript};
  return workflows;
}

std::string getLogFilePath(std::string_view dateTime) {
  return frame::getLogFilePath(frame::kUninstallProfile, dateTime);
}

Logger Initialize(const options::Options& options) {
  Logger logger = frame::InitializeAction(actionState(), frame::kUninstallProfile, options);
  return logger;
}

Status uninstallWithRecover(const CancellationToken& context, utils::Progression progress,
                            const frame::StepFn& step, Function& record) {
  const Workflows& workflows = ActionWorkflows();
  const Workflow& workflow = record.Opts.Script.empty() ? workflows.uninstall : workflows.executeScript;
  return frame::RunGuardedWorkflow<Function>(record, [&](Function& working) {
    frame::RecoverUpdater(context, working.logger);
    return workflow(context, progress, step, working);
  });
}

frame::Outcome Uninstall(const CancellationToken& context, utils::Progression progress,
                         frame::StepFn step, const configuration::Setup& setup) {
  const frame::ActionState& state = actionState();
  // Set before the workflow starts, so that its steps work with the folder from the setup.
  deployment::SetCustomInstallationFolder(setup.InstallationFolder);
  Function record;
  record.Locale = setup.Locale;
  record.Opts = state.options;
  record.logger = state.logger;
  frame::StepFn wrappedStep =
      frame::WrapStepHandler(frame::kUninstallProfile, state.logger, std::move(step));

  Status status = uninstallWithRecover(context, progress, wrappedStep, record);

  // The configuration pointer is null here when the run stopped before loading it.
  return frame::FailureOutcome(frame::kUninstallProfile, state.logger, status, record.updaterConfig.get(),
                               record.Locale);
}

}  // namespace tolvar::uninstall
