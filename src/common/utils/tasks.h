// Marking cancelled and timed-out work, and running a task under a time limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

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

// Runs `body`; an exception of any type that escapes it becomes the error
// "<fault>\nstacktrace: <trace>" with the stack of the throw. The one place where faults
// turn into errors: the workflow frame and the tasks below use it.
Status RunGuarded(const std::function<Status()>& body);

// Starts `body` on a new thread. A thread the system cannot start gives the error
// "cannot start the <name>: <reason>" instead of ending the process.
Result<std::thread> StartThread(std::string_view name, std::function<void()> body);
// Tests only: from now on, starting a thread of that name fails ("" for none).
void SetThreadStartFailureForTests(std::string name);

// Runs `task` on its own thread and waits, through the process clock, for its result or
// for `timeoutMs` to pass, whichever comes first. On time-out the task is not stopped: it
// runs on and its late result is dropped, so the task must own everything it touches
// (capture by value). A fault of the task comes back as RunGuarded reports it.
Status RunTaskWithTimeout(std::function<Status()> task, long long timeoutMs);

}  // namespace tolvar
