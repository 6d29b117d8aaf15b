/*
 * Checks that a task run under a time limit hands back its own result, a timeout error or a
 * translated fault, and that cancellation errors are recognised. Tasks are held by promises that
 * the test releases itself, so a timeout does not depend on how fast the host is. A task may
 * outlive the call that started it, which is why what it touches is shared and captured by value.
 */
#include "common/utils/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/clock.h"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(RunTaskWithTimeoutTest, ReturnsTheTaskResultUnchanged) {
  EXPECT_TRUE(RunTaskWithTimeout([] { return Ok(); }, 10000));

  // The error must keep its system code 5 as well as its text on the way back from the task.
  Error cause = Error::OS(5, "Access is denied.");
  Status failed = RunTaskWithTimeout([cause]() -> Status { return cause; }, 10000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Access is denied.");
  EXPECT_EQ(failed.error().OSCode(), 5u);
}

TEST(RunTaskWithTimeoutTest, LimitRunsOnTheProcessClockAndDropsTheLateResult) {
  // Held by shared pointers because the task still uses them after RunTaskWithTimeout has
  // returned.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto start = std::chrono::steady_clock::now();
  Status status;
  {
    // Waiting on this clock passes virtual time, so the limit of 10000 ms is reached almost at
    // once.
    ScopedFakeClock clock;
    status = RunTaskWithTimeout(
        [released, finished]() -> Status {
          released.wait();
          finished->set_value();
          return Error("too late");
        },
        10000);
    EXPECT_GE(clock.clock().Slept(), 10s);
    EXPECT_LT(clock.clock().Slept(), 11s);
  }
  // Measured in real time: less than 5 s for a 10 s limit shows that the wait was virtual.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrorKind::TaskTimeout));
  EXPECT_EQ(status.error().message(), "Task timeout has been reached");

  // The task runs on after the caller gave up and ends without anyone to read its result.
  release->set_value();
  EXPECT_EQ(finished->get_future().wait_for(5s), std::future_status::ready);
}

TEST(RunTaskWithTimeoutTest, RealClockLimit) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto start = std::chrono::steady_clock::now();
  Status status = RunTaskWithTimeout(
      [released]() {
        released.wait();
        return Ok();
      },
      200);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Released before the assertions, so the task can end even if one of them leaves the test early.
  release->set_value();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrorKind::TaskTimeout));
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
}

// A task's fault of any type comes back as the guard reports it, and a task that cannot
// be started is an error: neither ends the process.
TEST(RunTaskWithTimeoutTest, FaultsAndFailedStartsBecomeErrors) {
  // Only the start is compared, since the stack trace after it varies.
  Status standard = RunTaskWithTimeout([]() -> Status { throw std::runtime_error("boom"); }, 10000);
  ASSERT_FALSE(standard);
  EXPECT_TRUE(standard.error().message().starts_with("boom\nstacktrace: ")) << standard.error().message();

  Status other = RunTaskWithTimeout([]() -> Status { throw 42; }, 10000);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("unknown fault\nstacktrace: ")) << other.error().message();

  SetThreadStartFailureForTests("task");
  bool ran = false;
  Status refused = RunTaskWithTimeout([&ran] { ran = true; return Ok(); }, 10000);
  // Reset before the assertions: an early exit would otherwise leave thread starts failing for
  // later tests.
  SetThreadStartFailureForTests("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot start the task: Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  // A refused start must not affect the next task.
  EXPECT_TRUE(RunTaskWithTimeout([] { return Ok(); }, 10000));
}

// Either the type or the text is enough. "stopped" counts by its type alone, while the two plain
// errors count by their wording; a timeout is not a cancellation.
TEST(IsCancelledErrorTest, RecognisesTheTypeAndTheTexts) {
  struct Case {
    Error error;
    bool cancelled;
  };
  const Case cases[] = {
      {TaskCancelledError("JSON request has been cancelled"), true},
      {TaskCancelledError("stopped"), true},
      {Error("Get \"http://x/\": context canceled: request canceled"), true},
      {Error("error removing file a.txt: has been cancelled"), true},
      {Error("connection refused"), false},
      {TaskTimeoutError("Task timeout has been reached"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCancelledError(c.error), c.cancelled) << c.error.message();
    // The overload for a Status must agree with the one for an Error, and a successful Status is
    // not cancelled.
    EXPECT_EQ(IsCancelledError(Status(c.error)), c.cancelled) << c.error.message();
  }
  EXPECT_FALSE(IsCancelledError(Ok()));
  EXPECT_EQ(TaskCancelledError("x").message(), "x");
}

}  // namespace
}  // namespace tolvar
