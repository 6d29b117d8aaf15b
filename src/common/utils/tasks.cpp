#include "common/utils/tasks.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.h"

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

}  // namespace

Status RunTaskWithTimeout(std::function<Status()> task, long long timeoutMs) {
  auto slot = std::make_shared<ResultSlot>();
  try {
    std::thread([slot, task = std::move(task)]() {
    Status result;
    try {
      result = task();
    } catch (const std::exception& e) {
      // No exception may leave a thread; report it as the task's error.
      result = Errorf("task failed: {}", e.what());
    }
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
  }).detach();
  } catch (const std::system_error& e) {
    return Errorf("cannot start task: {}", e.what());
  }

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
