// Marking cancelled and timed-out work, and running a task under a time limit.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace tolvar {

// An operation that stopped because its cancellation token was triggered; its text is `msg`.
Error TaskCancelledError(std::string msg);
// A task that ran past its time limit; its text is `msg`.
Error TaskTimeoutError(std::string msg);

// The text of the time-out that RunTaskWithTimeout reports.
inline constexpr const char* kTaskTimeoutMessage = "Task timeout has been reached";

// True for a TaskCancelledError, and for any error whose text contains "canceled" or
// "cancelled" (lower-level layers report cancellation only in their text).
bool IsCancelledError(const Error& error);
bool IsCancelledError(const Status& status);

// Runs `task` on its own thread and waits, through the process clock, for its result or
// for `timeoutMs` to pass, whichever comes first. On time-out the task is not stopped: it
// runs on and its late result is dropped, so the task must own everything it touches
// (capture by value).
Status RunTaskWithTimeout(std::function<Status()> task, long long timeoutMs);

}  // namespace tolvar
