#include "installer/uninstall/uninstall.h"

#include "common/deployment/paths.h"

namespace tolvar::uninstall {

namespace {

struct ActionState {
  options::Options options;
  Logger logger;
};

ActionState& actionState() {
  static ActionState state;
  return state;
}

// The uninstall sequence and its script mode belong to workflows that this build does not
// carry yet; until they exist the action fails with a plain, reportable error.
Workflow NotInThisBuild(std::string_view name) {
  return [name](const CancellationToken&, utils::Progression, const frame::StepFn&,
                Function&) -> Status {
    return Errorf("the {} is not available in this build of the engine", name);
  };
}

}  // namespace

Workflows& ActionWorkflows() {
  static Workflows workflows{NotInThisBuild("uninstall sequence"),
                             NotInThisBuild("uninstall script mode")};
  return workflows;
}

std::string getLogFilePath(std::string_view dateTime) {
  return frame::getLogFilePath(frame::kUninstallProfile, dateTime);
}

Logger Initialize(const options::Options& options) {
  auto& state = actionState();
  state.options = options;
  state.logger = Logger::FileLogger(getLogFilePath(options.DateTime));
  return state.logger;
}

Status uninstallWithRecover(const CancellationToken& context, utils::Progression progress,
                            const frame::StepFn& step, Function& record) {
  const Workflows& workflows = ActionWorkflows();
  const Workflow& workflow = record.Opts.Script.empty() ? workflows.uninstall : workflows.executeScript;
  return frame::RunGuardedWorkflow<Function>(record, [&](Function& working) {
    return workflow(context, progress, step, working);
  });
}

frame::Outcome Uninstall(const CancellationToken& context, utils::Progression progress,
                         frame::StepFn step, const configuration::Setup& setup) {
  const ActionState& state = actionState();
  deployment::SetCustomInstallationFolder(setup.InstallationFolder);
  Function record;
  record.Locale = setup.Locale;
  record.Opts = state.options;
  frame::StepFn wrappedStep =
      frame::WrapStepHandler(frame::kUninstallProfile, state.logger, std::move(step));

  Status status = uninstallWithRecover(context, progress, wrappedStep, record);

  frame::Outcome outcome;
  if (!status) {
    frame::ReportFailure(frame::kUninstallProfile, state.logger, status.error(),
                         record.updaterConfig.get(), record.Locale);
    outcome.error = status.error();
  }
  return outcome;
}

}  // namespace tolvar::uninstall
