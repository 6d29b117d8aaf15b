/*
 * Provides what surrounds an action's workflow, from its log to the report of its failure.
 * InitializeAction stores the options and creates the logger on a path built from the profile and
 * the date, TakeInstallationLock makes a second engine wait, and WrapStepHandler sits between the
 * workflow and its owner. After a failure, FailureOutcome has ReportFailure log the error and, for
 * errors that qualify, send the log to the server. The differences between actions live in the
 * profile constants, so the functions need no branch per action.
 */
#include "installer/frame/frame.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/environment/environment.h"
#include "common/localization/localization.h"
#include "common/network/api.h"
#include "common/utils/error_state.h"
#include "common/utils/files.h"
#include "common/utils/tasks.h"
#include "installer/interop/interop.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tolvar::frame {

// The step text is held as a function, so it is asked for when a step is compared and not while
// this constant is initialized.
const ActionProfile kInstallProfile{"Installations", &localization::InstallingText,
                                    "Installation Error ", false};
const ActionProfile kUninstallProfile{"Uninstallations", &localization::UninstallingText,
                                      "Uninstallation Error ", false};
// Logs to the same folder as an installation, and is the one profile here that marks its reports
// as manual operations.
const ActionProfile kUpdateProfile{"Installations", &localization::WaitingText,
                                   "Updater config change Error ", true};

namespace {

// The common data folder is looked up once per process, as the log path is built from it.
const std::string& logRoot() {
  static const std::string root = platform::JoinPath(environment::CommonDataFolder(), "Norvane");
  return root;
}

std::string LocalTimeFileStamp() {
  std::tm local = platform::LocalTimeNow();
  // tm_year counts from 1900 and tm_mon from 0. The fields are not padded, so names do not sort by
  // time: "2024-10-1" comes before "2024-3-7".
  return fmt::format("{}-{}-{} {}-{}-{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

Logger InitializeAction(ActionState& state, const ActionProfile& profile,
                        const options::Options& options) {
  state.options = options;
  state.logger = Logger::FileLogger(getLogFilePath(profile, options.DateTime));
  return state.logger;
}

Result<InstallationLock> TakeInstallationLock(const Logger& logger) {
  InstallationLock taken{utils::CreateLockFile(kInstallationLockName), false};
  Status locked = taken.lock.TryLock();
  // Only a lock held elsewhere leads to waiting; any other TryLock error goes straight to the
  // failure return below.
  if (!locked && utils::IsOSErrorCode(locked.error(), platform::kErrorLockViolation)) {
    taken.waited = true;
    logger.Log("waiting for another setup run to finish (lock {})", taken.lock.Path());
    utils::SendErrorState(std::string(kWaitingForLockState));
    locked = taken.lock.Lock();
    // Cleared before the result is checked, so a wait that fails does not leave the waiting state
    // standing.
    utils::SendErrorState("");
  }
  if (!locked) {
    return Wrapf(locked.error(), "cannot take the installation lock: {}", locked.error());
  }
  return taken;
}

Status NotInThisBuild(std::string_view workflowName) {
  return Errorf("the {} is not available in this build of the engine", workflowName);
}

std::string LogFileStamp(std::string_view dateTime) {
  std::string stamp;
  for (char c : dateTime) stamp += (c == '/' || c == '\\') ? '-' : c;
  // The search restarts after each removal, so longer runs shrink too: "a...b" becomes "a..b",
  // then "a.b". Each pass drops one character, so the loop ends.
  for (size_t at; (at = stamp.find("..")) != std::string::npos;) stamp.erase(at, 1);
  return stamp;
}

std::string getLogFilePath(const ActionProfile& profile, std::string_view dateTime) {
  std::string stamp = dateTime.empty() ? LocalTimeFileStamp() : LogFileStamp(dateTime);
  return platform::JoinPath(platform::JoinPath(logRoot(), profile.logFolderName),
                            fmt::format("Install {}.log", stamp));
}

// The handler keeps a reference to `profile`, which must therefore outlive it, as the constants
// above do. `ownerStep` may be empty.
StepFn WrapStepHandler(const ActionProfile& profile, const Logger& logger, StepFn ownerStep) {
  return [&profile, logger, ownerStep = std::move(ownerStep)](const std::string& text) {
    logger.WriteLine(text);
    // Sent before the owner receives the text, so the end of cancellability is announced ahead of
    // the step that causes it.
    if (text == profile.cancelStepText()) interop::SendCancellableState(0);
    if (ownerStep) ownerStep(text);
  };
}

ReportedChannel ReportedChannelOf(const configuration::UpdaterConfig* config) {
  if (!config) return {};
  if (config->Channel == "previews") return {"public", "previews"};
  return {config->Channel, config->Distribution};
}

model::RequestContext ReportContext(const ActionProfile& profile,
                                    const configuration::UpdaterConfig* config,
                                    const model::Locale& locale) {
  ReportedChannel reported = ReportedChannelOf(config);
  // Distribution goes before channel here, the reverse of the order in ReportedChannel. Both are
  // strings, so take care not to swap them.
  return environment::NewRequestContext(reported.distribution, reported.channel,
                                        config ? config->InstallationID : "",
                                        config ? config->ServerInstallation : false,
                                        profile.manualOperation, locale);
}

void ReportFailure(const ActionProfile& profile, const Logger& logger, const Error& error,
                   const configuration::UpdaterConfig* config, const model::Locale& locale) {
  logger.Log("{}{}", profile.failureLinePrefix, error);
  if (localization::IsStratockError(error) || IsCancelledError(error)) return;

  logger.Log("Sending crash report");
  std::vector<uint8_t> content;
  // An unreadable log does not stop the report, which then goes out with empty content.
  if (auto bytes = logger.GetContentBytes(); bytes.has_value()) {
    content = std::move(*bytes);
  } else {
    logger.Log("Error sending crash report {}", bytes.error());
  }
  // A token of its own, which nothing here cancels, keeps the report independent of the run's
  // cancellation.
  CancellationToken never;
  Status sent = network::SendCrashReportRequest(never, "win", content,
                                                ReportContext(profile, config, locale), logger);
  // A report that cannot be sent is only logged, so the action's own error remains the one the
  // caller gets.
  if (!sent) logger.Log("Error sending crash report {}", sent.error());
}

Outcome FailureOutcome(const ActionProfile& profile, const Logger& logger, const Status& status,
                       const configuration::UpdaterConfig* config, const model::Locale& locale) {
  Outcome outcome;
  if (!status) {
    ReportFailure(profile, logger, status.error(), config, locale);
    outcome.error = status.error();
  }
  return outcome;
}

}  // namespace tolvar::frame
