// What every action (install, uninstall, updater-configuration change) shares around its
// workflow: the log file path, the step wrapper that ends cancellability, the guard that
// turns internal faults into errors, and the crash report of a failed run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/configuration/configuration.h"
#include "common/model/model.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"
#include "common/utils/tasks.h"
#include "installer/options/options.h"
#include "platform/files.h"

namespace tolvar::frame {

using StepFn = std::function<void(const std::string& text)>;

// What a workflow entry hands back to the program entry.
struct Outcome {
  bool restart = false;  // a prerequisite asked for a restart (install only)
  std::optional<Error> error;
};

// The constants that tell the actions apart.
struct ActionProfile {
  std::string_view logFolderName;      // folder of the log below "<common data>\Norvane"
  const std::string& (*cancelStepText)();  // the step text that ends cancellability
  std::string_view failureLinePrefix;  // logged before the error's text
  bool manualOperation;                // the crash report's manual-operation flag
};

extern const ActionProfile kInstallProfile;
extern const ActionProfile kUninstallProfile;
extern const ActionProfile kUpdateProfile;

// What an action's Initialize stores for its entry: the options and the action's logger.
struct ActionState {
  options::Options options;
  Logger logger;
};

// Stores the options in `state` and creates the action's file logger on its log path.
Logger InitializeAction(ActionState& state, const ActionProfile& profile,
                        const options::Options& options);

// The lock that keeps two engines apart while they install, uninstall or change the
// updater's configuration.
inline constexpr std::string_view kInstallationLockName = "stratock-tolvar";
// The installation lock once taken; it is released when `lock` goes.
struct InstallationLock {
  platform::FileLock lock;
  // Another engine held it first: what it did meanwhile (the updater brought back, the suite
  // removed) is on the machine now.
  bool waited = false;
};
// Takes the installation lock, waiting as long as another engine holds it. The wait is told
// to the log and to the owner as the error state below, which lets the owner cancel the run
// while it lasts (it has no end of its own); the state is cleared once the lock is taken.
inline constexpr std::string_view kWaitingForLockState =
    "another setup run is in progress, waiting for it to finish";
Result<InstallationLock> TakeInstallationLock(const Logger& logger);

// ---- the updater service across runs

// The suite's updater service and the control code that asks it to end at once.
inline constexpr std::string_view kUpdaterServiceName = "TolvarUpdaterService";
inline constexpr int kUpdaterStopControlCode = 201;

// A run that stops or uninstalls the updater service notes it first, with its process, in
// the product-level "stratock" folder (when there is an updater to take down at all). A run
// that ends without bringing it back (killed, or cancelled by its owner) leaves the note
// behind, and the next run of any action brings the updater back (RecoverUpdater).
void NoteUpdaterTakenDown(const Logger& logger);
// This run has brought the updater back, or means it to stay away (an uninstall removing the
// suite): its own note goes; another run's stays.
void NoteUpdaterBack(const Logger& logger);
// Run at the start of every action: when the note names a run that has ended, the updater of
// `latest` is started again (installed first when it is not registered) and the note goes; a
// failure is logged and the note stays for the next run.
void RecoverUpdater(const CancellationToken& context, const Logger& logger);

// A workflow that this build does not carry yet: it fails with a plain, reportable error
// naming it.
Status NotInThisBuild(std::string_view workflowName);

// "<common data>\Norvane\<log folder>\Install <dateTime>.log", or with the local date and
// time ("Install 2024-3-7 9-5-2.log") when `dateTime` is empty.
std::string getLogFilePath(const ActionProfile& profile, std::string_view dateTime);
// The --datetime value as it may appear in a file name: it comes from the command line and
// must not lead the log out of its folder, so a path separator becomes "-" and ".." is
// shortened to "." ("2024/03/07" gives "2024-03-07").
std::string LogFileStamp(std::string_view dateTime);

// The step handler given to the workflow: logs the text, ends cancellability when the text
// is the action's point of no return, then passes it on to the owner.
StepFn WrapStepHandler(const ActionProfile& profile, const Logger& logger, StepFn ownerStep);

// The guard of the workflows: the one of the background tasks.
using ::tolvar::RunGuarded;

// Runs `workflow` on a copy of `record` under the guard. A workflow that returns (even with
// an error) hands back its copy; a fault hands back the record as it was on entry.
template <typename Record>
Status RunGuardedWorkflow(Record& record, const std::function<Status(Record&)>& workflow) {
  Record working = record;
  bool returned = false;
  Status status = RunGuarded([&]() -> Status {
    Status result = workflow(working);
    returned = true;
    return result;
  });
  if (returned) record = std::move(working);
  return status;
}

// The channel and distribution reported to the server: the updater configuration's, with the
// "previews" channel reported as the "public" channel of the "previews" distribution.
struct ReportedChannel {
  std::string channel;
  std::string distribution;
};
ReportedChannel ReportedChannelOf(const configuration::UpdaterConfig* config);

// The request context of a report about this run.
model::RequestContext ReportContext(const ActionProfile& profile,
                                    const configuration::UpdaterConfig* config,
                                    const model::Locale& locale);

// Logs the failure line, and sends a crash report with the run's log unless the error is a
// user-facing error or a cancellation.
void ReportFailure(const ActionProfile& profile, const Logger& logger, const Error& error,
                   const configuration::UpdaterConfig* config, const model::Locale& locale);

// The outcome of a guarded run: a failure is reported (ReportFailure) and carried; a
// success carries no restart request.
Outcome FailureOutcome(const ActionProfile& profile, const Logger& logger, const Status& status,
                       const configuration::UpdaterConfig* config, const model::Locale& locale);

}  // namespace tolvar::frame
