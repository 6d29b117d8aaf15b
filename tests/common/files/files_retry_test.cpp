/*
 * Runs the retrying file operations against paths that are locked, missing or refused, and checks
 * the result, the total pause and the reported error texts. A FileLock provides the obstacle, and
 * the error wrapper, called from inside the operation at a failure, is where a test releases the
 * lock, changes the text or cancels the token. The recorder collects reported texts through a
 * callback and hands them to the test under a mutex. A fake clock counts the pauses instead of
 * waiting for them, except in the last test, which competes with a real process.
 */
#include "common/utils/files_retry.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/files/temp_folder.h"
#include "common/utils/error_state.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tolvar::utils {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records what the error-state listener hands to the owner, and lets a test wait for it.
class ErrorStateRecorder {
 public:
  explicit ErrorStateRecorder(const std::string& logPath = "") {
    // The callback captures this, so the recorder has to stay at one address for as long as the
    // listener runs. EXPECT is used because a constructor cannot contain the return that ASSERT
    // expands to.
    EXPECT_TRUE(ListenErrorState(
        [this](const std::string& text) {
          std::lock_guard lock(mutex_);
          texts_.push_back(text);
          changed_.notify_all();
        },
        logPath.empty() ? Logger() : Logger::FileLogger(logPath)));
  }
  // The destructor body runs before the members are destroyed, so the listener is told to stop
  // while the mutex and the vector its callback uses still exist.
  ~ErrorStateRecorder() { StopErrorStateListener(); }

  // The texts once `count` have arrived (or what came within a few seconds).
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // On timeout the wait simply ends, so a missing text shows up as a mismatch in the caller's
    // matcher and not as a hanging test. The predicate also covers texts that arrived before the
    // call.
    changed_.wait_for(lock, 10s, [&] { return texts_.size() >= count; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// The system's text followed by its code in parentheses; the operations put their own "error ... :
// " prefix in front of it.
const std::string kInUse =
    "The process cannot access the file because it is being used by another process. (32)";

TEST(RetryingOperations, LockedFileIsRetriedShownOnceThenCleared) {
  ScopedFakeClock clock;
  TempFolder dir;
  const std::string path = dir.Path("locked.dll");
  ASSERT_TRUE(Write(path, std::string_view("x")).has_value());
  ErrorStateRecorder recorder(dir.Path("log.txt"));

  // Declared after dir, so the lock object is destroyed before the temporary folder that holds its
  // file.
  p::FileLock holder(path);
  ASSERT_TRUE(holder.TryLock().has_value());
  int failures = 0;
  // The wrapper runs at each failure, before the pause: the holder lets go at the third one.
  ErrorWrapper wrap = [&](const Error& e) {
    if (++failures == 3) {
      EXPECT_TRUE(holder.Unlock().has_value());
    }
    return e;
  };
  Status removed = RemoveFileRetryWithError(CancellationToken(), path, wrap);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(failures, 3);
  // Failures one, two and three are each followed by a 3-second pause and the fourth attempt
  // succeeds, which gives 9 seconds on the fake clock.
  EXPECT_EQ(clock.clock().Slept(), 3 * 3s);

  const std::string message = "error removing file " + path + ": " + kInUse;
  // Three failures with the same text produce one report; the empty text is the success clearing
  // it.
  EXPECT_THAT(recorder.WaitFor(2), ElementsAre(message, ""));
  // The listener logs each new state unchanged, the cleared one as an empty message.
  std::string log;
  // The callback having run does not prove that the log line has reached the file, so the file is
  // polled in real time for up to about a second. The cleared state is the last line expected,
  // which makes it the one to wait for.
  for (int i = 0; i < 100 && log.find("-> \r\n") == std::string::npos; ++i) {
    auto bytes = Read(dir.Path("log.txt"));
    if (bytes) log.assign(bytes->begin(), bytes->end());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(log, ::testing::HasSubstr("-> " + message + "\r\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("-> \r\n"));
}

TEST(RetryingOperations, WrapperChoosesTheShownText) {
  ScopedFakeClock clock;
  TempFolder dir;
  const std::string path = dir.Path("locked.dll");
  ASSERT_TRUE(Write(path, std::string_view("x")).has_value());
  ErrorStateRecorder recorder;

  p::FileLock holder(path);
  ASSERT_TRUE(holder.TryLock().has_value());
  std::string seen;
  // The wrapper receives the error with the operation's prefix already added, and what it returns
  // is what gets reported. Unlocking at the first failure lets the second attempt succeed.
  ErrorWrapper wrap = [&](const Error& e) {
    seen = e.message();
    EXPECT_TRUE(holder.Unlock().has_value());
    return Error("a module is busy");
  };
  ASSERT_TRUE(MoveRetryWithError(CancellationToken(), path, dir.Path("moved.dll"), wrap));
  EXPECT_EQ(seen, "error moving file " + path + " to " + dir.Path("moved.dll") + ": " + kInUse);
  EXPECT_THAT(recorder.WaitFor(2), ElementsAre("a module is busy", ""));
}

TEST(RetryingOperations, CancelledAfterThePause) {
  ScopedFakeClock clock;
  TempFolder dir;
  const std::string path = dir.Path("locked.dll");
  ASSERT_TRUE(Write(path, std::string_view("x")).has_value());
  p::FileLock holder(path);
  ASSERT_TRUE(holder.TryLock().has_value());

  CancellationToken token;
  // Cancelling from the wrapper places the cancellation after the failure but before the pause.
  // The full 3 seconds are still slept, and no further attempt removes the file.
  ErrorWrapper cancelOnFailure = [&](const Error& e) {
    token.Cancel();
    return e;
  };
  Status removed = RemoveFileRetryWithError(token, path, cancelOnFailure);
  ASSERT_FALSE(removed.has_value());
  // The cancellation takes the place of the system's cause, while the prefix naming the operation
  // and the path stays.
  EXPECT_EQ(removed.error().message(), "error removing file " + path + ": has been cancelled");
  EXPECT_EQ(clock.clock().Slept(), 3s);
  EXPECT_TRUE(fs::exists(path));
}

TEST(RetryingOperations, MissingOrExistingPathsFailAtOnce) {
  ScopedFakeClock clock;
  TempFolder dir;
  ErrorStateRecorder recorder;
  CancellationToken token;
  fs::create_directories(dir.Path("full/inner"));
  ASSERT_TRUE(Write(dir.Path("exists"), std::string_view("x")).has_value());

  // These errors would not go away by waiting, so they come back without a pause. The error keeps
  // its Path kind, without the prefix that retried failures get.
  auto opened = OpenRetryWithError(token, dir.Path("missing"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(IsOSErrorCode(opened.error(), p::kErrorFileNotFound));
  EXPECT_EQ(opened.error().kind(), ErrorKind::Path) << "returned unchanged";

  // Create together with exclusive demands a new file, so the existing one makes the call fail.
  auto exclusive = OpenFileRetryWithError(token, dir.Path("exists"),
                                          p::kOpenReadWrite | p::kOpenCreate | p::kOpenExclusive, 0644);
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_TRUE(IsOSErrorCode(exclusive.error(), p::kErrorFileExists));

  Status notEmpty = RemoveFileRetryWithError(token, dir.Path("full"));
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_TRUE(IsOSErrorCode(notEmpty.error(), p::kErrorDirNotEmpty));

  Status copy = CopyFileRetryWithError(token, dir.Path("missing"), dir.Path("copy"));
  EXPECT_TRUE(IsOSErrorCode(copy.error(), p::kErrorFileNotFound));

  EXPECT_EQ(clock.clock().Slept(), 0s);
  // Nothing was shown: a later success sends the (unchanged) empty state only.
  ASSERT_TRUE(WriteRetryWithError(token, dir.Path("w"), std::vector<uint8_t>{1, 2}).has_value());
  ASSERT_TRUE(RemoveFolderRetryWithError(token, dir.Path("full")).has_value());
  EXPECT_FALSE(fs::exists(dir.Path("full")));
  // The marker acts as a fence: a text reported by an earlier step would stand before it, so
  // finding it alone shows that neither the failures nor the successes reported anything.
  SendErrorState("marker");
  EXPECT_THAT(recorder.WaitFor(1), ElementsAre("marker"));
}

TEST(RetryingOperations, MessagesOfEachOperation) {
  // A file in use, then a folder that may not be written: each message shows its own shape.
  ScopedFakeClock clock;
  TempFolder dir;
  const std::string folder = dir.Path("busy");
  // The inner folder keeps "busy" from being empty. A write recovers from a refused target by
  // deleting it, which would succeed on an empty folder and leave no error to record.
  fs::create_directories(dir.Path("busy/inner"));
  fs::create_directories(dir.Path("held"));
  const std::string file = dir.Path("held/file");
  ASSERT_TRUE(Write(file, std::string_view("x")).has_value());
  p::FileLock holder(file);
  ASSERT_TRUE(holder.TryLock().has_value());

  std::vector<std::string> messages;
  CancellationToken token;
  ErrorWrapper record = [&](const Error& e) {
    messages.push_back(e.message());
    // The token stays cancelled after the first operation. Later ones still make one attempt and
    // call the wrapper before they notice, so each adds exactly one message.
    token.Cancel();
    return e;
  };
  const std::string cause = ": " + kInUse;
  EXPECT_FALSE(RemoveFileRetryWithError(token, file, record).has_value());
  EXPECT_FALSE(MoveRetryWithError(token, file, dir.Path("t"), record).has_value());
  // The obstacle is the locked file inside, yet the message names the folder that was passed in.
  EXPECT_FALSE(RemoveFolderRetryWithError(token, dir.Path("held"), record).has_value());
  EXPECT_THAT(messages,
              ElementsAre("error removing file " + file + cause,
                          "error moving file " + file + " to " + dir.Path("t") + cause,
                          "error removing folder " + dir.Path("held") + cause));
  // The file is the copy's source below, so it is unlocked first to leave the target folder as the
  // only obstacle.
  ASSERT_TRUE(holder.Unlock().has_value());

  // Writing onto a folder that cannot be removed is refused with access denied.
  messages.clear();
  const std::string denied = ": Access is denied. (5)";
  EXPECT_FALSE(WriteRetryWithError(token, folder, std::vector<uint8_t>{1}, record).has_value());
  EXPECT_FALSE(CreateOpenFileRetryWithError(token, folder, record).has_value());
  // The message prints the permissions in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420.
  EXPECT_FALSE(OpenFileRetryWithError(token, folder, p::kOpenReadWrite, 0644, record).has_value());
  EXPECT_FALSE(CopyFileRetryWithError(token, file, folder, record).has_value());
  EXPECT_THAT(messages,
              ElementsAre("error writing file " + folder + denied,
                          "error creating and opening file " + folder + denied,
                          "error opening file " + folder + " with flags 2 and perm 420" + denied,
                          "error copying file " + file + " to " + folder + denied));
}

TEST(RetryingOperations, NoListenerNoReport) {
  ScopedFakeClock clock;
  // Makes sure no listener is running; the operation has to work just the same when nobody
  // receives its state.
  StopErrorStateListener();
  TempFolder dir;
  ASSERT_TRUE(WriteRetryWithError(CancellationToken(), dir.Path("f"), std::vector<uint8_t>{1}));
  EXPECT_EQ(Read(dir.Path("f")).value_or(std::vector<uint8_t>{}), std::vector<uint8_t>{1});
}

// With the real clock: another process holds the file locked for about a second; the removal
// waits one real 3-second pause, shows the state once and clears it.
TEST(RetryingOperationsRealClock, RemovalWaitsForAnotherProcess) {
  TempFolder dir;
  const std::string path = dir.Path("held.dll");
  ASSERT_TRUE(Write(path, std::string_view("x")).has_value());
  const std::string ready = dir.Path("ready");
  // The shell command starts only once flock holds the lock, so the appearance of the "ready" file
  // proves that the path is locked before the removal is tried.
  auto pid = p::CreateProcessW(
      {.executable = "flock",
       .arguments = {path, "sh", "-c", "touch '" + ready + "'; sleep 1"}});
  if (!pid) GTEST_SKIP() << "flock(1) is not available: " << pid.error().message();
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) SleepForMs(10);
  ASSERT_TRUE(fs::exists(ready));

  ErrorStateRecorder recorder;
  const auto start = std::chrono::steady_clock::now();
  Status removed = RemoveFileRetryWithError(CancellationToken(), path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(fs::exists(path));
  // The first attempt fails at once and the lock goes after about a second, but the next attempt
  // comes only after the whole pause. The upper limit leaves room for a second pause on a slow
  // machine.
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 6s + 500ms);
  EXPECT_THAT(recorder.WaitFor(2), ElementsAre("error removing file " + path + ": " + kInUse, ""));
  // Waits for the helper to end, so that it does not outlive the test, and checks that it ran
  // without error.
  EXPECT_EQ(p::WaitForProcess(*pid).value_or(-1), 0);
}

}  // namespace
}  // namespace tolvar::utils
