// The owner channel between two real processes: the test is the owner window, the fake
// engine opens the channel from its command line and sends a scripted sequence.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace tolvar::interop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

::testing::Environment* const machine =
    ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

// Googletest builds a new fixture for each test, so neither messages nor log lines carry over from
// one test to the next.
class ChannelTest : public ::testing::Test {
 protected:
  // Runs the fake engine to its end with `script` and the given options.
  platform::ProcessOutcome RunEngine(const std::string& script,
                                     std::vector<std::string> options) {
    platform::ProcessStartInfo start;
    start.executable = FakeEnginePath();
    // The script must come first: the engine takes its first argument as the script and reads the
    // rest as pairs of name and value. An option without its value would shift all the pairs after
    // it.
    start.arguments = {script};
    start.arguments.insert(start.arguments.end(), options.begin(), options.end());
    start.arguments.insert(start.arguments.end(), {"--log", Log()});
    auto outcome = platform::RunProcess(start);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    // If the process could not be run, the exit code -1 matches none of the codes the tests
    // expect, so the caller's own check fails as well.
    return outcome.value_or(platform::ProcessOutcome{-1, "", ""});
  }
  std::vector<std::string> Owned() { return {"--owner", owner_.Handle()}; }
  std::string Log() const { return dir_.File("engine.log"); }

  TempDir dir_;
  CollectingOwner owner_;
};

// The script reports 0.999 and then 1.0. The first is 99.9 percent and must arrive as 99, because
// rounding would show 100 before the work is done.
TEST_F(ChannelTest, ProgressArrivesAsTruncatedPercent) {
  EXPECT_EQ(RunEngine("progress", Owned()).exitCode, 0);
  // Posted without waiting: they may land after the engine has ended.
  EXPECT_THAT(Describe(owner_.WaitFor(2)), ElementsAre("v0:99", "v0:100"));
}

TEST_F(ChannelTest, StepArrivesAsTextOfTheDocumentedSize) {
  EXPECT_EQ(RunEngine("step", Owned()).exitCode, 0);
  auto received = owner_.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_TRUE(received[0].has_value()) << received[0].error().message();
  EXPECT_EQ(received[0]->form, MessageForm::Text);
  EXPECT_EQ(received[0]->type, kStep);
  EXPECT_EQ(received[0]->text, "Installing Tolvar...");
  // The text has 20 characters. With the type digit in front and the closing zero that makes 22
  // units of two bytes, or 44, and one more byte ends the message.
  EXPECT_EQ(received[0]->cbData, 45u);
}

// The script first withdraws cancelling, then raises and clears a network and a file trouble.
// Around each trouble cancelling is allowed again (v6:1) before the trouble is reported, and
// withdrawn (v6:0) before the all-clear.
TEST_F(ChannelTest, TroubleAfterThePointOfNoReturnLetsTheOwnerCancelWhileItLasts) {
  EXPECT_EQ(RunEngine("trouble-after", Owned()).exitCode, 0);
  EXPECT_THAT(Describe(owner_.WaitFor(9)),
              ElementsAre("v6:0",                              // point of no return
                          "v6:1", "v2:1", "v6:0", "v2:0",      // network trouble, all-clear
                          "v6:1", "t4:Close Tolvar Ledger",    // a blocked file
                          "v6:0", "t4:"));                     // cleared
}

// The same troubles without the earlier withdrawal: the owner can still cancel, so no v6 message
// may appear.
TEST_F(ChannelTest, TroubleWhileCancellableSendsOnlyTheStates) {
  EXPECT_EQ(RunEngine("trouble-before", Owned()).exitCode, 0);
  EXPECT_THAT(Describe(owner_.WaitFor(4)),
              ElementsAre("v2:1", "v2:0", "t4:Close Tolvar Ledger", "t4:"));
}

TEST_F(ChannelTest, ResultsAndQuestion) {
  struct Case {
    const char* script;
    std::string last;
  };
  // A failure travels as text of type 3 carrying the error, while the other results are type 3
  // values. The question keeps its leading "05" unchanged.
  for (const Case& c : {Case{"success", "v3:0"}, Case{"restart", "v3:1"},
                        Case{"cancelled", "v3:3"}, Case{"failure", "t3:not enough disk space on C:"},
                        Case{"question", "t5:05Continue anyway?"}}) {
    // A fresh owner for each script, so that the last message and the count below belong to this
    // run alone.
    CollectingOwner owner;
    platform::ProcessStartInfo start;
    start.executable = FakeEnginePath();
    start.arguments = {c.script, "--owner", owner.Handle()};
    auto outcome = platform::RunProcess(start);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exitCode, 0);
    // The result is the last message and the only one of its type.
    auto received = Describe(owner.Received());
    ASSERT_FALSE(received.empty()) << c.script;
    EXPECT_EQ(received.back(), c.last) << c.script;
    // Skips the form letter, so "v3:0" and "t3:..." both count as results. The question script
    // sends no result, hence the expected 0 for it.
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const std::string& m) { return m.substr(1, 2) == "3:"; }),
              c.last[1] == '3' ? 1 : 0)
        << c.script;
  }
}

// The script "all" calls every kind of sender, and without an owner each must do nothing. The
// fixture's owner exists, but its handle is not passed on.
TEST_F(ChannelTest, WithoutOwnerNothingIsSentNorLogged) {
  EXPECT_EQ(RunEngine("all", {}).exitCode, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a stray post
  EXPECT_TRUE(owner_.Received().empty());
  EXPECT_THAT(ReadFile(Log()), Not(HasSubstr("failed")));
}

TEST_F(ChannelTest, SendFailuresAreLoggedAndTheRunGoesOn) {
  std::string gone;
  {
    // The owner is destroyed at the end of this block, which leaves a well-formed handle without a
    // window. The channel therefore still opens, and it is the sends that fail.
    CollectingOwner closed;
    gone = closed.Handle();
  }
  EXPECT_EQ(RunEngine("all", {"--owner", gone}).exitCode, 0);
  const std::string log = ReadFile(Log());
  // The script withdraws cancelling before its troubles, so both the cancellable and the
  // uncancellable line must turn up. The error after the colon is left unchecked.
  for (const char* line : {"Progression sending failed: SendMessageTimeout failed with error: ",
                           "Step sending failed: SendMessageTimeout failed with error: ",
                           "Cancellable state sending failed: SendMessageTimeout failed with error: ",
                           "Uncancellable state sending failed: SendMessageTimeout failed with error: ",
                           "Network state sending failed: SendMessageTimeout failed with error: ",
                           "Error state sending failed: SendMessageTimeout failed with error: ",
                           "Installation question continue sending failed: SendMessageTimeout failed with error: ",
                           "Installation result sending failed: SendMessageTimeout failed with error: "}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// Hexadecimal digits at the start are not enough, the whole text must parse. The engine then ends
// with code 5 before any script runs, and the expected message comes from the same parser rather
// than from a copy of its wording.
TEST_F(ChannelTest, OwnerHandleThatIsNotHexadecimalFailsWithTheParseError) {
  auto outcome = RunEngine("step", {"--owner", "12zz"});
  EXPECT_EQ(outcome.exitCode, 5);
  auto parsed = platform::ParseWindowHandle("12zz");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(outcome.standardError, parsed.error().message());
}

// The owner watch, with the real clock: a stand-in owner named "sleep".
class OwnerWatchTest : public ChannelTest {
 protected:
  // The owner is a real process that outlasts the tests but ends by itself after 60 seconds. If it
  // cannot start, the PID stays 0 and TearDown has nothing to end.
  void SetUp() override {
    platform::ProcessStartInfo start;
    start.executable = "sleep";
    start.arguments = {"60"};
    auto pid = platform::CreateProcessW(start);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    ownerPid_ = *pid;
  }
  void TearDown() override {
    if (ownerPid_ != 0) EndOwner();
  }
  void EndOwner() {
    (void)platform::TerminateProcess(ownerPid_, 1);
    (void)platform::WaitForProcess(ownerPid_);  // reaped, so its PID is free
    // Zero marks the owner as ended, so TearDown does not signal a PID that may by then belong to
    // another process.
    ownerPid_ = 0;
  }
  // Returns without waiting. The script "wait" loops for ever, so only the owner watch ends this
  // engine, and the test must collect its exit code.
  platform::DWORD StartEngine(const std::string& ownerName) {
    platform::ProcessStartInfo start;
    start.executable = FakeEnginePath();
    start.arguments = {"wait", "--pid", std::to_string(ownerPid_), "--ownerName", ownerName,
                       "--log", Log()};
    auto pid = platform::CreateProcessW(start);
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(0);
  }

  platform::DWORD ownerPid_ = 0;
};

TEST_F(OwnerWatchTest, EngineEndsWithCode3SoonAfterItsOwner) {
  const platform::DWORD engine = StartEngine("sleep");
  ASSERT_NE(engine, 0u);
  // Gives a watch that wrongly takes a running owner for gone the time to end the engine, which
  // the next check would notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(platform::ProcessExists(engine)) << "the engine must wait while its owner runs";

  // Taken before the owner is ended, so the measured time can only be longer than the engine's
  // real delay.
  const auto ownerEnded = std::chrono::steady_clock::now();
  EndOwner();
  auto code = platform::WaitForProcess(engine);
  const auto took = std::chrono::steady_clock::now() - ownerEnded;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_LT(took, std::chrono::milliseconds(3000));  // one 2000 ms poll and some slack
  EXPECT_THAT(ReadFile(Log()), HasSubstr("Owner process has exited, exiting"));
}

// An owner that has gone before the engine starts: the engine ends with code 3 before its
// work begins, on every run (the first look is not left to the watch's own timing).
TEST_F(OwnerWatchTest, AnOwnerGoneBeforeTheStartEndsTheEngineBeforeItsWork) {
  // Saved first, because EndOwner resets the PID to 0.
  const std::string pid = std::to_string(ownerPid_);
  EndOwner();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // A marker of its own for each run, so a file from one run cannot decide the check of another.
    const std::string marker = dir_.File("work-" + std::to_string(run) + ".log");
    auto outcome = RunEngine("work", {"--pid", pid, "--ownerName", "sleep", "--marker", marker});
    EXPECT_EQ(outcome.exitCode, 3) << outcome.standardError;
    // The script "work" writes its marker right after the channel has opened, so a missing file
    // shows that the process ended while opening it.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  EXPECT_THAT(ReadFile(Log()), HasSubstr("Owner process has exited, exiting"));
}

// The PID is alive but runs "sleep", not the program named as owner. Systems reuse PIDs, so a
// match of the number alone must not keep the engine running.
TEST_F(OwnerWatchTest, OwnerPidNamingAnotherProgramCountsAsGone) {
  const platform::DWORD engine = StartEngine("tolvar-boot");
  auto code = platform::WaitForProcess(engine);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  const std::string log = ReadFile(Log());
  EXPECT_THAT(log, HasSubstr("expecting process name tolvar-boot but found sleep"));
  EXPECT_THAT(log, HasSubstr("Owner process has exited, exiting"));
}

}  // namespace
}  // namespace tolvar::interop::testing
