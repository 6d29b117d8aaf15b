// Whole runs of the updater-configuration change: the real engine under the real owner tool on
// a fresh machine, with the updater stand-in installed and the real server on loopback. The
// results are read where a user finds them: registry, updater journal, owner messages, log,
// and the reports the server kept.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/e2e_machine.h"

#include "common/utils/files.h"
#include "platform/machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kGermanWaitingText = "Warten Sie einen Moment...";
constexpr int kProgress = 0, kStep = 1, kNetwork = 2, kResult = 3, kErrorState = 4,
              kCancellable = 6;

// Index of the first message at or after `from` that matches; -1 when none.
int Find(const std::vector<Message>& messages, int type, std::optional<int64_t> value,
         size_t from = 0) {
  for (size_t i = from; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.type == type && !m.text && (!value || m.value == *value)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> ResultTexts(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (m.type == kResult && m.text) texts.push_back(m.payload);
  }
  return texts;
}

class UpdateConfigRun : public E2eMachine {
 protected:
  // The crash report the server kept: exactly one, whose log is the start of this run's log
  // (the engine writes a few lines more after reading it) up to the line that sends it.
  void expectCrashReportOf(const std::string& dateTime, const std::string& failure) {
    auto reports = crashReportLogs();
    ASSERT_EQ(reports.size(), 1u);
    const std::string reported = ReadText(reports.front());
    const std::string log = ReadText(logFile(dateTime));
    ASSERT_FALSE(reported.empty());
    EXPECT_THAT(log, StartsWith(reported));
    auto lines = Lines(reported);
    EXPECT_THAT(lines.front(), HasSubstr("tolvar-setup started with args: ["));
    EXPECT_THAT(reported, HasSubstr("Updater config change Error " + failure));
    EXPECT_THAT(lines.back(), HasSubstr("Sending crash report"));

    // A change asked by hand, in the installed setup's language.
    fs::path request = reports.front();
    auto json = nlohmann::json::parse(ReadText(request.replace_extension(".json")), nullptr, false);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["OS"], "win");
    EXPECT_EQ(json["Context"]["IsManualOperation"], true);
    EXPECT_EQ(json["Context"]["SoftwareLocale"], "de-ch");
  }
};

TEST_F(UpdateConfigRun, ChangeIsStoredAndUpdaterRestarted) {
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  RunOutcome owner = runOwned({"--updateConfig", "AutoUpdateEnabled:false", "--url", url,
                               "--datetime", "success"});
  EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;

  auto values = setupValues();
  ASSERT_TRUE(values.contains("AutoUpdateEnabled"));
  EXPECT_EQ(values["AutoUpdateEnabled"], (std::pair<std::string, std::string>{"REG_DWORD", "0x0"}));

  // The updater was stopped and started again by one run of its program, and runs again.
  EXPECT_THAT(journalSinceSetUp(),
              ElementsAre("stop", "control 1", "service stopped", "start", "service running"));

  auto received = messages();
  auto step = std::find_if(received.begin(), received.end(),
                           [](const Message& m) { return m.type == kStep && m.text; });
  ASSERT_NE(step, received.end());
  EXPECT_EQ(step->payload, kGermanWaitingText);
  EXPECT_GE(Find(received, kCancellable, 0), 0);
  EXPECT_EQ(Find(received, kCancellable, 1), -1);

  std::vector<int64_t> progress;
  for (const auto& m : received) {
    if (m.type == kProgress) progress.push_back(m.value);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().type, kResult);
  EXPECT_FALSE(received.back().text);
  EXPECT_EQ(received.back().value, 0);
  EXPECT_THAT(ResultTexts(received), IsEmpty());

  const std::string log = ReadText(logFile("success"));
  for (const char* expected :
       {"tolvar-setup started with args: [", "updating config dynamically using AutoUpdateEnabled:false",
        "Setting registry integer value SOFTWARE\\Norvane\\Tolvar Stratock\\Setup\\AutoUpdateEnabled with 0",
        "Restarting updater", kGermanWaitingText}) {
    EXPECT_THAT(log, HasSubstr(expected));
  }
  EXPECT_THAT(log, Not(HasSubstr("Error")));
  EXPECT_THAT(crashReportLogs(), IsEmpty());
}

// Two changes started together: each stores its own value (neither puts the other's back),
// and the updater's restarts take turns, so that it runs at the end.
TEST_F(UpdateConfigRun, TwoChangesAtOnceBothStoredAndUpdaterRunsAtTheEnd) {
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  pid_t first = start(setup().string(), {"--updateConfig", "Channel:beta", "--url", url,
                                         "--datetime", "first"});
  pid_t second = start(setup().string(), {"--updateConfig", "AutoUpdateEnabled:false", "--url",
                                          url, "--datetime", "second"});
  EXPECT_EQ(finish(first, 60s).exitCode, 0);
  EXPECT_EQ(finish(second, 60s).exitCode, 0);

  auto values = setupValues();
  EXPECT_EQ(values["Channel"], (std::pair<std::string, std::string>{"REG_SZ", "beta"}));
  EXPECT_EQ(values["AutoUpdateEnabled"], (std::pair<std::string, std::string>{"REG_DWORD", "0x0"}));
  EXPECT_THAT(journalSinceSetUp(),
              ElementsAre("stop", "control 1", "service stopped", "start", "service running",
                          "stop", "control 1", "service stopped", "start", "service running"));
  for (const char* run : {"first", "second"}) {
    EXPECT_THAT(ReadText(logFile(run)), Not(HasSubstr("Error"))) << run;
  }
  EXPECT_THAT(crashReportLogs(), IsEmpty());
}

// A change waits while another engine holds the installation lock (an install or uninstall
// in progress): it neither saves nor touches the updater until the lock is free. Meanwhile
// the owner is told that it waits, and may still cancel it (the wait can be long: an install
// retrying an unreachable server); once the lock is taken the change may no longer be cut.
TEST_F(UpdateConfigRun, ChangeWaitsForTheInstallationLock) {
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  ::setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
  platform::ResetMachineCaches();
  platform::FileLock held = utils::CreateLockFile("stratock-tolvar");
  ASSERT_TRUE(held.Lock());

  pid_t owner = startOwned({"--updateConfig", "Channel:beta", "--url", url, "--datetime",
                            "waiting"});
  auto waitingShown = [&](const std::vector<Message>& received) {
    for (size_t i = 0; i < received.size(); ++i) {
      const Message& m = received[i];
      if (m.type == kErrorState && m.text &&
          m.payload.find("another setup run is in progress") != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  ASSERT_TRUE(WaitFor([&] { return waitingShown(messages()) >= 0; }, 20s))
      << ReadText(logFile("waiting"));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(setupValues().contains("Channel"));
  EXPECT_THAT(journalSinceSetUp(), IsEmpty());
  const auto waiting = messages();
  for (const Message& m : waiting) {
    if (m.type == kCancellable) {
      EXPECT_EQ(m.value, 1) << "not cancellable while it waits";
    }
  }

  ASSERT_TRUE(held.Unlock());
  EXPECT_EQ(finish(owner, 60s).exitCode, 0);
  EXPECT_EQ(setupValues()["Channel"], (std::pair<std::string, std::string>{"REG_SZ", "beta"}));
  EXPECT_THAT(journalSinceSetUp(),
              ElementsAre("stop", "control 1", "service stopped", "start", "service running"));
  const auto received = messages();
  EXPECT_GE(Find(received, kResult, 0), 0);
  EXPECT_THAT(ResultTexts(received), IsEmpty());
  const int shown = waitingShown(received);
  EXPECT_GT(Find(received, kCancellable, 0, static_cast<size_t>(shown) + 1), shown);
  auto cleared = std::find_if(received.begin() + shown + 1, received.end(), [](const Message& m) {
    return m.type == kErrorState && m.text && m.payload.empty();
  });
  EXPECT_NE(cleared, received.end()) << "the waiting is not cleared";
  ::unsetenv("TOLVAR_MACHINE_ROOT");
  platform::ResetMachineCaches();
}

// A change the engine refuses saves nothing, leaves the updater alone, reaches the owner as
// the failure text and the server as a crash report. The base URL comes from the environment.
TEST_F(UpdateConfigRun, RefusedChangesSaveNothingAndAreReported) {
  struct Case {
    std::string change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"autoUpdateEnabled:false", "config name autoUpdateEnabled does not exist"},
      {"AutoUpdateEnabled:yes", "config value yes must be 'true' or 'false'"},
      {"AutoUpdateEnabled", "config AutoUpdateEnabled must be in the form [ConfigName]:[Value]"},
  };
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  setServerHost(url);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string dateTime = "refused " + std::to_string(++n);
    std::error_code ignored;
    fs::remove_all(repo_ / "reports", ignored);

    RunOutcome owner = runOwned({"--updateConfig", c.change, "--datetime", dateTime});
    EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err;
    EXPECT_THAT(ResultTexts(messages()), ElementsAre(c.failure));
    EXPECT_EQ(Find(messages(), kResult, std::nullopt), -1) << "a value result besides the text";

    auto values = setupValues();
    EXPECT_EQ(values.size(), 2u);
    EXPECT_TRUE(values.contains("InstallDir") && values.contains("Language"));
    EXPECT_THAT(journalSinceSetUp(), IsEmpty());
    expectCrashReportOf(dateTime, c.failure);
  }
}

TEST_F(UpdateConfigRun, UrlOptionWinsOverTheEnvironment) {
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  setServerHost("http://127.0.0.1:" + std::to_string(testing::FreePort()));
  RunOutcome owner =
      runOwned({"--updateConfig", "Channel", "--url", url, "--datetime", "url"}, 20s);
  EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err;
  expectCrashReportOf("url", "config Channel must be in the form [ConfigName]:[Value]");
  // Reached at the first attempt: the owner never heard of network trouble.
  EXPECT_EQ(Find(messages(), kNetwork, 1), -1);
}

// The owner goes away while the updater hangs on its stop: the engine ends with code 3 soon
// after (it looks at its owner every 2 s), without waiting for the updater.
TEST_F(UpdateConfigRun, EngineEndsWhenItsOwnerEnds) {
  setUpdaterSwitches("hang stop\n");
  pid_t owner = start("sleep", {"60"});
  ASSERT_GT(owner, 0);
  pid_t engine = start(setup().string(), {"--updateConfig", "AutoUpdateEnabled:false", "--pid",
                                          std::to_string(owner), "--ownerName", "sleep",
                                          "--datetime", "orphan"});
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(WaitFor([&] { return std::ranges::count(journalSinceSetUp(), "hang stop") == 1; }, 10s));

  const auto ownerEnded = std::chrono::steady_clock::now();
  end(owner);
  RunOutcome outcome = finish(engine, 10s);
  const auto took = std::chrono::steady_clock::now() - ownerEnded;
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_LT(took, 5s);
  const std::string log = ReadText(logFile("orphan"));
  EXPECT_THAT(log, HasSubstr("Owner process has exited, exiting"));
  EXPECT_THAT(log, Not(HasSubstr("Updater config change Error")));
}

// The server is down when the crash report is due: the owner learns of the trouble, and the
// report arrives once the server listens (retried every 3 s). A change refused at once never
// waited for anything: the owner may cancel it all along.
TEST_F(UpdateConfigRun, CrashReportWaitsForTheServer) {
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  pid_t owner = startOwned({"--updateConfig", "AutoUpdateEnabled:maybe", "--url", url,
                            "--datetime", "offline"});
  ASSERT_GT(owner, 0);
  ASSERT_TRUE(WaitFor([&] { return Find(messages(), kNetwork, 1) >= 0; }, 15s))
      << ReadText(logFile("offline"));

  auto before = messages();
  int disconnected = Find(before, kNetwork, 1);
  EXPECT_EQ(Find(before, kCancellable, 0), -1);
  EXPECT_THAT(ResultTexts(before), IsEmpty());

  ASSERT_EQ(startServer(port), url);
  RunOutcome outcome = finish(owner, 15s);
  EXPECT_EQ(outcome.exitCode, 2) << outcome.out << outcome.err;

  auto after = messages();
  EXPECT_THAT(ResultTexts(after), ElementsAre("config value maybe must be 'true' or 'false'"));
  EXPECT_GT(Find(after, kNetwork, 0, static_cast<size_t>(disconnected) + 1), disconnected)
      << "connected again once the server answered";
  EXPECT_EQ(Find(after, kCancellable, 0), -1);
  expectCrashReportOf("offline", "config value maybe must be 'true' or 'false'");
}

// The suite's own copy of the engine, started without any argument from inside the product
// folder, leaves at once without a log; the same copy given an argument runs as usual.
TEST_F(UpdateConfigRun, CopyInsideTheProductFolderLeavesWhenStartedWithoutArguments) {
  fs::path copy = product_ / "stratock" / "tolvar-setup";
  fs::create_directories(copy.parent_path());
  fs::copy_file(setup(), copy);

  RunOutcome bare = run(copy.string(), {});
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_FALSE(fs::exists(programData() / "Norvane"));

  // An owner handle that does not parse ends the run right after its first log lines.
  RunOutcome given = run(copy.string(), {"--owner", "zz", "--datetime", "self"});
  EXPECT_EQ(given.exitCode, 0);
  std::string log = ReadText(logFile("self"));
  EXPECT_THAT(log, HasSubstr("tolvar-setup started with args: ["));
  EXPECT_THAT(log, HasSubstr("Error initializing interop: "));
}

}  // namespace
}  // namespace tolvar::e2e
