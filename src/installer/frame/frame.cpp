#include "installer/frame/frame.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/environment/environment.h"
#include "common/localization/localization.h"
#include "common/network/api.h"
#include "common/utils/error_state.h"
#include "common/utils/files.h"
#include "common/utils/processes.h"
#include "common/utils/services.h"
#include "common/utils/tasks.h"
#include "common/utils/text.h"
#include "common/utils/versions.h"
#include "installer/interop/interop.h"
#include "platform/files.h"
#include "platform/process.h"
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

namespace {

std::string updaterNotePath() {
  return platform::JoinPath(deployment::ToolsFolder(), "updater-taken-down");
}

// The run a note names: its process and its program's name.
struct UpdaterNote {
  platform::DWORD pid = 0;
  std::string program;
};

std::optional<UpdaterNote> readUpdaterNote() {
  std::optional<std::string> read = deployment::ReadOwnFile(updaterNotePath());
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const size_t newline = text.find('\n');
  Result<int64_t> pid = utils::Atoi(text.substr(0, newline));
  if (!pid || *pid <= 0 || *pid > 0xFFFFFFFFLL) return std::nullopt;
  UpdaterNote note{static_cast<platform::DWORD>(*pid), ""};
  if (newline != std::string::npos) note.program = text.substr(newline + 1);
  return note;
}

// Whether the run a note names still runs: its process is there under the same program (an
// identifier taken over by another program is no run of ours).
bool stillRuns(const UpdaterNote& note) {
  auto process = FindProcess(static_cast<int>(note.pid));
  if (!process) return true;  // cannot tell: leave its updater to it
  if (!*process) return false;
  return note.program.empty() || (*process)->Executable() == note.program;
}

}  // namespace

void NoteUpdaterTakenDown(const Logger& logger) {
  // Without the updater's program there is nothing to bring back; without the suite's own
  // folder the note is not made (and the folder not made for it: an uninstall cut after its
  // removal must find it gone).
  if (!utils::Exists(deployment::UpdaterPath()).value_or(false) ||
      !utils::IsFolder(deployment::ToolsFolder()).value_or(false)) {
    return;
  }
  const std::string path = updaterNotePath();
  Status written = deployment::RemoveForeignLinks(path, logger);
  if (written) {
    written = utils::Write(path, fmt::format("{}\n{}", platform::GetCurrentProcessId(),
                                             utils::GetSoftwareName()));
  }
  if (!written) logger.Log("could not note that the updater is taken down: {}", written.error());
}

void NoteUpdaterBack(const Logger& logger) {
  std::optional<UpdaterNote> note = readUpdaterNote();
  if (!note || note->pid != platform::GetCurrentProcessId()) return;
  if (Status removed = utils::RemoveFile(updaterNotePath()); !removed) {
    logger.Log("could not remove the note that the updater is taken down: {}", removed.error());
  }
}

void RecoverUpdater(const CancellationToken& context, const Logger& logger) {
  std::optional<UpdaterNote> note = readUpdaterNote();
  if (!note || note->pid == platform::GetCurrentProcessId() || stillRuns(*note)) return;
  logger.Log("recover updater: begin");
  logger.Log("the updater was taken down by a run (process {}) that ended before bringing it "
             "back: bringing it back",
             note->pid);
  const std::string updater = deployment::UpdaterPath();
  Status back = Ok();
  if (!utils::Exists(updater).value_or(false)) {
    logger.Log("no updater to bring back: {} does not exist", updater);
  } else {
    Result<bool> registered = IsServiceRegistered(std::string(kUpdaterServiceName));
    const bool install = !registered || !*registered;
    back = launchService(context, logger, updater,
                         install ? std::vector<std::string>{"install", "start"}
                                 : std::vector<std::string>{"start"});
  }
  if (back) {
    if (Status removed = utils::RemoveFile(updaterNotePath()); !removed) {
      logger.Log("could not remove the note that the updater is taken down: {}", removed.error());
    }
  } else {
    logger.Log("could not bring the updater back: {}", back.error());
  }
  logger.Log("recover updater: end");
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
