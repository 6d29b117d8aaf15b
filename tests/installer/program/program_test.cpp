// The program entry with a real owner window in the test process: the result each workflow
// outcome sends, and runs that end before their workflow because a background task of the
// process could not start.
#include "installer/program.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/localization/localization.h"
#include "common/utils/tasks.h"
#include "installer/interop/harness.h"
#include "installer/interop/interop.h"
#include "support/machine_test.h"
#include "tools/server/server_process.h"

namespace tolvar::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using interop::testing::CollectingOwner;
using interop::testing::Describe;
using localization::Localization;

class ProgramTest : public tolvar::testing::MachineTest {
 protected:
  std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void SetUp() override {
    MachineTest::SetUp();
    owner_ = std::make_unique<CollectingOwner>();  // a window of this test's machine
  }
  void TearDown() override {
    owner_.reset();
    MachineTest::TearDown();
  }
  std::unique_ptr<CollectingOwner> owner_;
};

// What the owner receives for each outcome of a workflow (the same for every action).
TEST_F(ProgramTest, OutcomeBecomesTheOwnersResult) {
  localization::InitializeLocalizedTexts("de-ch");
  ASSERT_TRUE(interop::Initialize(logger_, owner_->Handle(), -1, ""));
  const Error question = localization::NewStratockError(Localization::ContinueQuestion, 7, "Go on?");
  const Error localized = localization::NewStratockError(Localization::NotEnoughSpace);
  ASSERT_EQ(question.message(), "07Go on?");

  auto failed = [](const Error& error, bool restart = false) {
    frame::Outcome outcome;
    outcome.restart = restart;
    outcome.error = error;
    return outcome;
  };
  auto succeeded = [](bool restart) {
    frame::Outcome outcome;
    outcome.restart = restart;
    return outcome;
  };
  const std::vector<std::pair<frame::Outcome, std::string>> cases = {
      {failed(TaskCancelledError("JSON request has been cancelled")), "v3:3"},
      {failed(TaskCancelledError("stopped"), true), "v3:3"},
      {failed(question), "t5:07Go on?"},
      {failed(localized), "t3:" + localized.message()},
      {failed(Errorf("received status code 500")), "t3:received status code 500"},
      // A cancellation known only by its text is a failure like any other.
      {failed(Errorf("request canceled")), "t3:request canceled"},
      {succeeded(true), "v3:1"},
      {succeeded(false), "v3:0"},
  };
  std::vector<std::string> expected;
  for (const auto& [outcome, received] : cases) {
    SendOutcome(outcome);
    expected.push_back(received);
  }
  EXPECT_EQ(Describe(owner_->WaitFor(expected.size())), expected);
  EXPECT_THAT(localized.message(), HasSubstr("Speicherplatz"));
}

// A background task that cannot start (the owner watch, either listener) ends the run as a
// failed run: failure line, crash report, the failure as the owner's result; the workflow
// does not run.
TEST_F(ProgramTest, BackgroundTaskThatCannotStartFailsTheRun) {
  const std::string repo = machine_->path("repo");
  std::filesystem::create_directories(repo);
  tolvar::testing::ServerProcess server(repo);
  ASSERT_NE(server.port(), 0) << server.firstLine();

  struct Case {
    std::string thread;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"owner watch", {"--pid", std::to_string(::getpid()), "--ownerName", "program_test"}},
      {"connection-state listener", {}},
      {"error-state listener", {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    const std::string dateTime = "start " + std::to_string(++run);
    std::vector<std::string> args = {"tolvar-setup", "--updateConfig", "Channel:beta", "--url",
                                     server.url(), "--datetime", dateTime, "--owner",
                                     owner_->Handle()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    SetThreadStartFailureForTests(c.thread);
    EXPECT_EQ(launchProgram(args), 0);
    SetThreadStartFailureForTests("");

    const std::string failure =
        "cannot start the " + c.thread + ": Resource temporarily unavailable";
    auto received = owner_->WaitFor(static_cast<size_t>(run));
    ASSERT_EQ(received.size(), static_cast<size_t>(run));
    EXPECT_EQ(Describe(received.back()), "t3:" + failure);

    const std::string log = ReadFile(root_ + "/ProgramData/Norvane/Installations/Install " +
                                     dateTime + ".log");
    EXPECT_THAT(log, HasSubstr("Updater config change Error " + failure));
    EXPECT_THAT(log, HasSubstr("sending crash report request to url " + server.url()));
    EXPECT_THAT(log, Not(HasSubstr("Error sending crash report")));
    EXPECT_THAT(log, Not(HasSubstr("updating config dynamically")));
  }
  size_t reports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(repo + "/reports")) {
    reports += entry.path().filename().string().starts_with("crashreport-") &&
               entry.path().extension() == ".log";
  }
  EXPECT_EQ(reports, 3u);
}

}  // namespace
}  // namespace tolvar::installer
