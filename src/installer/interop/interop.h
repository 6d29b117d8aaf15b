// The channel to the owner window: everything the owner shows (progress, step texts,
// network and error states, whether the run may be cancelled now, a question, the result)
// and the watch that ends this process when the owner process is gone.
//
// One channel per process, opened by Initialize before the workflow and the listeners
// start. Send failures are logged and otherwise ignored: the run never stops because the
// owner does not answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "common/utils/logger.h"
#include "installer/interop/owner_messages.h"

namespace tolvar::interop {

using ProgressFn = std::function<void(float fraction)>;
using TextFn = std::function<void(const std::string& text)>;
using ConnectionStateFn = std::function<void(int state)>;

// Stores the logger, starts the owner watch when `ownerPID` is not negative (the owner is
// expected to run an executable whose name contains `ownerName`, "setup" when empty), then
// parses `ownerMsgID` (the owner window handle in hexadecimal; empty means no owner window:
// nothing is sent) and registers the channel's message. A handle that does not parse
// returns the parse error unchanged. A watch that cannot be started leaves the channel
// usable: its error goes to `watchFailure` when given (so that the run can still report
// its failure to the owner), and is returned otherwise.
Status Initialize(const Logger& logger, const std::string& ownerMsgID, int ownerPID,
                  const std::string& ownerName, std::optional<Error>* watchFailure = nullptr);
// Releases nothing; kept as the counterpart of Initialize.
void Dispose();

// Progress of the whole run (0 to 1), posted without waiting.
ProgressFn ProgressHandler();
// The current step text.
TextFn StepHandler();
// The connection state (0 connected, 1 disconnected). Trouble (1 or 2) after the point of
// no return first tells the owner that it may cancel, an all-clear that it must not again.
ConnectionStateFn NetworkStateHandler();
// The current error state (empty when cleared), with the same cancellable rule as above.
TextFn ErrorStateHandler();

// Stores whether the owner may cancel now (1) or not (0) and tells the owner.
void SendCancellableState(int value);
// The final result: the error's text when `error` is present (the code is then not sent),
// otherwise the code (0 success, 1 restart required, 3 cancelled).
void SendInstallationResult(int code, const std::optional<Error>& error);
// Asks the owner whether to continue.
void SendInstallationQuestionContinue(const std::string& text);

}  // namespace tolvar::interop
