#include "installer/update/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/deployment/paths.h"
#include "common/localization/localization.h"
#include "common/utils/services.h"
#include "common/utils/text.h"

namespace tolvar::update {

namespace {

// What Initialize stored for the entry.
frame::ActionState& actionState() {
  static frame::ActionState state;
  return state;
}

}  // namespace

std::string getLogFilePath(std::string_view dateTime) {
  return frame::getLogFilePath(frame::kUpdateProfile, dateTime);
}

Logger Initialize(const options::Options& options) {
  Logger logger = frame::InitializeAction(actionState(), frame::kUpdateProfile, options);
  return logger;
}

Status updateConfigDynamically(std::string_view text, configuration::UpdaterConfig& config) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Errorf("config {} must be in the form [ConfigName]:[Value]", text);
  }
  std::string_view name = text.substr(0, colon);
  std::string_view value = text.substr(colon + 1);
  const configuration::UpdaterConfigField* field = configuration::FindUpdaterConfigField(name);
  if (!field) return Errorf("config name {} does not exist", name);

  switch (field->kind) {
    case configuration::ConfigFieldKind::Bool: {
      std::string lowered = utils::AsciiLower(value);
      if (lowered == "true") {
        config.*(field->boolMember) = true;
      } else if (lowered == "false") {
        config.*(field->boolMember) = false;
      } else {
        return Errorf("config value {} must be 'true' or 'false'", value);
      }
      return Ok();
    }
    case configuration::ConfigFieldKind::Integer: {
      int64_t number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return Errorf("config value {} must be an integer", value);
      }
      config.*(field->intMember) = number;
      return Ok();
    }
    case configuration::ConfigFieldKind::Text:
      config.*(field->textMember) = std::string(value);
      return Ok();
  }
  return Errorf("changing config name {} is unsupported", name);
}

Status restartUpdater(const CancellationToken& context, utils::Progression progress,
                      const Function& record) {
  (void)record;
  const Logger& logger = actionState().logger;
  logger.Log("Restarting updater");
  const std::string service(frame::kUpdaterServiceName);
  // Restarting a service that is not there would only fail on the updater's own terms, or
  // not at all: the change is stored, but no updater will read it.
  if (Result<bool> registered = IsServiceRegistered(service); registered && !*registered) {
    Error missing = Errorf("the updater service {} is not installed: the change is stored, but "
                           "no updater takes it into account",
                           service);
    logger.Log("Error restarting updater: {}", missing);
    return missing;
  }
  frame::NoteUpdaterTakenDown(logger);
  Status restarted = RestartService(context, service, deployment::UpdaterPath(),
                                    frame::kUpdaterStopControlCode, logger);
  if (!restarted) {
    logger.Log("Error restarting updater: {}", restarted.error());
    return restarted.error();
  }
  frame::NoteUpdaterBack(logger);
  if (progress) progress(1.0f);
  return Ok();
}

Status changeUpdaterConfig(const CancellationToken& context, utils::Progression progress,
                           frame::StepFn step, Function& record) {
  const Logger& logger = actionState().logger;
  logger.Log("software: {}\nversion: {}\nlocale: {}", utils::GetSoftwareName(), options::kVersion,
             record.Locale);

  // Read now for the report of a change refused at once; read again behind the lock.
  record.updaterConfig =
      std::make_shared<configuration::UpdaterConfig>(configuration::LoadUpdaterConfig());
  const bool change = !record.Opts.UpdateConfig.empty();
  if (change) {
    logger.Log("updating config dynamically using {}", record.Opts.UpdateConfig);
    configuration::UpdaterConfig checked = *record.updaterConfig;
    RETURN_IF_ERROR(updateConfigDynamically(record.Opts.UpdateConfig, checked));
  }

  // Two engines restarting the updater at once leave it stopped, and an install or uninstall
  // in progress owns the updater and the stored values: the change waits for the installation
  // lock, and the owner may cancel it while it waits. Only then is the configuration read,
  // changed and saved, so that the change applies to what the other run stored and writes
  // back the one value it names (a suite removed meanwhile gets none of its values back).
  ASSIGN_OR_RETURN(frame::InstallationLock lock, frame::TakeInstallationLock(logger));
  step(localization::WaitingText());
  *record.updaterConfig = configuration::LoadUpdaterConfig();
  if (change) {
    RETURN_IF_ERROR(updateConfigDynamically(record.Opts.UpdateConfig, *record.updaterConfig));
    RETURN_IF_ERROR(configuration::SaveUpdaterConfig(*record.updaterConfig, logger));
  }
  if (progress) progress(0.7f);
  return restartUpdater(context, utils::PartialProgress(progress, 0.7f, 1.0f), record);
}

frame::Outcome ChangeUpdaterConfig(const CancellationToken& context, utils::Progression progress,
                                   frame::StepFn step, const configuration::Setup& setup) {
  const frame::ActionState& state = actionState();
  deployment::SetCustomInstallationFolder(setup.InstallationFolder);
  Function record{setup.Locale, state.options, nullptr};
  frame::StepFn wrappedStep =
      frame::WrapStepHandler(frame::kUpdateProfile, state.logger, std::move(step));

  Status status = frame::RunGuardedWorkflow<Function>(record, [&](Function& working) {
    frame::RecoverUpdater(context, state.logger);
    return changeUpdaterConfig(context, progress, wrappedStep, working);
  });

  return frame::FailureOutcome(frame::kUpdateProfile, state.logger, status, record.updaterConfig.get(),
                               record.Locale);
}

}  // namespace tolvar::update
