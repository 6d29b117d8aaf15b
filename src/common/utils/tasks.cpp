#include "common/utils/tasks.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "platform/stacktrace.h"

namespace tolvar {

Error TaskCancelledError(std::string msg) {
  return Error(ErrorKind::TaskCancelled, std::move(msg));
}

Error TaskTimeoutError(std::string msg) { return Error(ErrorKind::TaskTimeout, std::move(msg)); }

bool IsCancelledError(const Error& error) {
  if (error.Is(ErrorKind::TaskCancelled)) return true;
  const std::string& text = error.message();
  return text.find("canceled") != std::string::npos || text.find("cancelled") != std::string::npos;
}

bool IsCancelledError(const Status& status) {
  return !status.has_value() && IsCancelledError(status.error());
}

namespace {

// The one-slot hand-off between the task and its waiter. Shared, so that a task that
// outlives its waiter still has somewhere to put its result.
struct ResultSlot {
  std::mutex mutex;
  std::optional<Status> result;
};

// How often the waiter looks at the slot. Short enough not to delay a quick task, and
// through the clock so that a virtual clock runs a long limit out at once.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::mutex gThreadFailureMutex;
std::string gFailingThreadName;  // tests only

}  // namespace

Status RunGuarded(const std::function<Status()>& body) {
  try {
    return body();
  } catch (const std::exception& fault) {
    return Errorf("{}\nstacktrace: {}", fault.what(), platform::LastThrowStackTrace());
  } catch (...) {
    return Errorf("{}\nstacktrace: {}", "unknown fault", platform::LastThrowStackTrace());
  }
}

Result<std::thread> StartThread(std::string_view name, std::function<void()> body) {
  try {
    {
      std::lock_guard lock(gThreadFailureMutex);
      if (!gFailingThreadName.empty() && gFailingThreadName == name) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    }
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Errorf("cannot start the {}: {}", name, e.what());
  }
}

void SetThreadStartFailureForTests(std::string name) {
  std::lock_guard lock(gThreadFailureMutex);
  gFailingThreadName = std::move(name);
}

Status RunTaskWithTimeout(std::function<Status()> task, long long timeoutMs) {
  auto slot = std::make_shared<ResultSlot>();
  // No exception may leave the thread: the guard turns it into the task's error.
  ASSIGN_OR_RETURN(std::thread thread,
                   StartThread("task", [slot, task = std::move(task)]() {
                     Status result = RunGuarded(task);
                     std::lock_guard lock(slot->mutex);
                     slot->result = std::move(result);
                   }));
  thread.detach();

  Clock& clock = GetClock();
  const auto deadline = clock.Now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->result) return *slot->result;
    }
    auto now = clock.Now();
    if (now >= deadline) return TaskTimeoutError(kTaskTimeoutMessage);
    clock.SleepFor(std::min<Clock::Duration>(kPollInterval, deadline - now));
  }
}

}  // namespace tolvar
