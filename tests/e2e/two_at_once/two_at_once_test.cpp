// Whole runs of two engines at once on a machine where version 1 is installed: an update to
// version 2 beside an uninstall, and beside a change of the updater configuration. The
// installation lock keeps their changes apart, so the machine ends as after one of the two
// serial orders, with a registry and series that a user can go on with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kServiceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvarUpdaterService";
constexpr const char* kUninstallEntry =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar Stratock";

class TwoAtOnceRun : public SuiteMachine {
 protected:
  void SetUp() override {
    SuiteMachine::SetUp();
    if (HasFatalFailure()) return;
    url_ = serve({"1.0.0"});
    ASSERT_FALSE(url_.empty());
    RunOutcome first = install(url_, "first");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err << ReadText(logFile("first"));
    ASSERT_EQ(latestTarget(), "S1");
    ASSERT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
    installationID_ = valueOf(kSetupKey, "InstallationID");
    ASSERT_EQ(installationID_.size(), 36u) << installationID_;
    url_ = serve({"1.0.0", "2.0.0"});
    ASSERT_FALSE(url_.empty());
  }

  // One engine under an owner of its own, which records to record-<name>.jsonl.
  pid_t startEngine(const std::string& name, const std::vector<std::string>& engineArgs) {
    std::vector<std::string> args = {"--owner-name", "tolvar-owner", "--record",
                                     recordOf(name).string(), "--", setup().string()};
    args.insert(args.end(), engineArgs.begin(), engineArgs.end());
    return start(tool("tolvar-owner").string(), args);
  }
  fs::path recordOf(const std::string& name) const { return base_ / ("record-" + name + ".jsonl"); }
  int resultOf(const std::string& name) const { return ResultValue(ReadRecord(recordOf(name))); }

  pid_t startUpdate() {
    return startEngine("update", {"--url", url_, "--datetime", "update", "--locale", "en-us",
                                  "--channel", "public"});
  }
  pid_t startUninstall() {
    return startEngine("uninstall", {"--uninstall", "--url", url_, "--datetime", "uninstall"});
  }
  pid_t startChange() {
    return startEngine("change", {"--updateConfig", "AutoUpdateEnabled:false", "--url", url_,
                                  "--datetime", "change"});
  }
  std::string updateLog() const { return ReadText(logFile("update")); }
  std::string changeLog() const { return ReadText(logFile("change")); }
  std::string uninstallLog() const {
    return ReadText(programData() / "Norvane" / "Uninstallations" / "Install uninstall.log");
  }


  // Waits for both engines; meanwhile `overlap` (checked every 50 ms) must never hold.
  void finishBoth(pid_t a, pid_t b, const std::function<bool()>& overlap) {
    // Ended, but left to finish() to reap.
    auto ended = [](pid_t pid) {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    };
    bool aDone = false, bDone = false;
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    while (!(aDone && bDone) && std::chrono::steady_clock::now() < deadline) {
      EXPECT_FALSE(overlap()) << "both engines changed the machine at once";
      if (!aDone) aDone = ended(a);
      if (!bDone) bDone = ended(b);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(aDone && bDone) << "an engine did not end";
    finish(a, 1s);
    finish(b, 1s);
  }

  // Update, then uninstall: nothing of the suite is left.
  void expectRemoved() {
    SCOPED_TRACE(uninstallLog());
    EXPECT_FALSE(keyExists(kSuiteKey));
    EXPECT_FALSE(keyExists(kUninstallEntry));
    EXPECT_FALSE(keyExists(kServiceKey));
    EXPECT_THAT(series(), IsEmpty());
    EXPECT_TRUE(latestTarget().empty());
    EXPECT_THAT(Links(desktop()), IsEmpty());
    EXPECT_FALSE(updaterRunning());
  }
  // Version 2 installed and whole: every series complete, `latest` on version 2, the
  // registry describing it, the updater registered and running.
  void expectVersion2() {
    const std::string latest = latestTarget().string();
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(packageVersionOf(latest), "2.0.0");
    EXPECT_TRUE(fs::exists(product_ / "latest" / "ledger" / "ledger.exe"));
    for (const auto& serie : series()) {
      EXPECT_TRUE(fs::exists(product_ / serie / "stratock" / "tolvar-update.exe")) << serie;
    }
    EXPECT_EQ(valueOf(std::string(kSuiteKey) + "\\Suite", "Version"), "2.0.0");
    EXPECT_THAT(valueOf(std::string(kSuiteKey) + "\\Modules\\tv.ledger", "ExecutablePath"),
                HasSubstr("latest"));
    EXPECT_EQ(valueOf(kUninstallEntry, "DisplayVersion"), "2.0.0");
    EXPECT_EQ(valueOf(kSetupKey, "InstallDir"), product_.string());
    EXPECT_EQ(valueOf(kSetupKey, "Channel"), "public");
    EXPECT_EQ(valueOf(kSetupKey, "InstallationID").size(), 36u);
    EXPECT_TRUE(keyExists(kServiceKey));
    EXPECT_FALSE(Links(desktop()).empty());
    EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
  }

  // The installed package's pre-unset script holds the uninstall (and with it the lock) until
  // release() is called.
  void holdPreUnsetScript() {
    const fs::path installJson = product_ / "S1" / "stratock" / "meta" / "install.json";
    auto json = nlohmann::json::parse(ReadText(installJson));
    json["PreUnsetEnvironment"]["ExecutablePath"] = "scripts/hold.sh";
    std::ofstream(installJson) << json.dump(2);
    const fs::path script = product_ / "S1" / "scripts" / "hold.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "i=0\n"
                             "while [ ! -e \"$TOLVAR_MACHINE_ROOT/release\" ] && [ $i -lt 1200 ]; do\n"
                             "  sleep 0.1; i=$((i+1))\n"
                             "done\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void release() { std::ofstream(root_ / "release") << "go"; }

  // The program the updater service runs: its registered image, and the executable of the
  // process that last journalled "service running".
  std::string updaterImage() { return valueOf(kServiceKey, "ImagePath"); }
  std::string runningUpdater() const {
    std::string pid;
    for (const auto& line : Lines(ReadText(programData() / "tolvar-update.journal"))) {
      std::istringstream fields(line);
      std::string time, linePid, word;
      fields >> time >> linePid;
      std::getline(fields >> std::ws, word);
      if (word == "service running") pid = linePid;
    }
    std::error_code ec;
    return pid.empty() ? "" : fs::read_symlink("/proc/" + pid + "/exe", ec).string();
  }

  std::string url_;
  std::string installationID_;
};

// The update holds the lock (its package request is slow): the uninstall started meanwhile
// waits, takes the lock only once the update has ended, and then removes version 2.
TEST_F(TwoAtOnceRun, UninstallWaitsForTheUpdate) {
  std::ofstream(repo_ / "faults.json") << R"([{"Path":"/package","StallSeconds":4,"Times":1}])";
  pid_t update = startUpdate();
  ASSERT_TRUE(WaitFor([&] { return updateLog().find("download package: begin") != std::string::npos; },
                      60s))
      << updateLog();
  pid_t uninstall = startUninstall();
  // The uninstall's log is read first: when it has the lock while the update is not done,
  // they overlap for sure.
  finishBoth(update, uninstall, [&] {
    bool uninstalling = uninstallLog().find("take installation lock: end") != std::string::npos;
    return uninstalling && updateLog().find("----- STRATOCK END -----") == std::string::npos;
  });
  EXPECT_EQ(resultOf("update"), 0) << updateLog();
  EXPECT_EQ(resultOf("uninstall"), 0) << uninstallLog();
  EXPECT_THAT(updateLog(), HasSubstr("Install ended successfully"));
  expectRemoved();
}

// Started together: either order is fine, as long as the machine ends as after it.
TEST_F(TwoAtOnceRun, UpdateAndUninstallStartedTogether) {
  pid_t update = startUpdate();
  pid_t uninstall = startUninstall();
  finishBoth(update, uninstall, [] { return false; });
  EXPECT_EQ(resultOf("update"), 0) << updateLog();
  EXPECT_EQ(resultOf("uninstall"), 0) << uninstallLog();
  if (keyExists(kSuiteKey)) {
    SCOPED_TRACE("uninstall, then update");
    expectVersion2();
  } else {
    SCOPED_TRACE("update, then uninstall");
    expectRemoved();
  }
}

// The change waits for the update's lock, then stores its value and restarts the updater;
// the update's own values stay, and the updater runs at the end.
TEST_F(TwoAtOnceRun, ConfigurationChangeWaitsForTheUpdate) {
  std::ofstream(repo_ / "faults.json") << R"([{"Path":"/package","StallSeconds":4,"Times":1}])";
  pid_t update = startUpdate();
  ASSERT_TRUE(WaitFor([&] { return updateLog().find("download package: begin") != std::string::npos; },
                      60s))
      << updateLog();
  pid_t change = startChange();
  finishBoth(update, change, [&] {
    bool restarting = changeLog().find("Restarting updater") != std::string::npos;
    return restarting && updateLog().find("----- STRATOCK END -----") == std::string::npos;
  });
  EXPECT_EQ(resultOf("update"), 0) << updateLog();
  EXPECT_EQ(resultOf("change"), 0) << changeLog();
  EXPECT_THAT(changeLog(), HasSubstr("waiting for another setup run to finish"));
  expectVersion2();
  EXPECT_EQ(valueOf(kSetupKey, "AutoUpdateEnabled"), "0x0");
  EXPECT_EQ(valueOf(kSetupKey, "InstallationID"), installationID_);
}

TEST_F(TwoAtOnceRun, UpdateAndConfigurationChangeStartedTogether) {
  pid_t update = startUpdate();
  pid_t change = startChange();
  finishBoth(update, change, [] { return false; });
  EXPECT_EQ(resultOf("update"), 0) << updateLog();
  EXPECT_EQ(resultOf("change"), 0) << changeLog();
  expectVersion2();
  EXPECT_EQ(valueOf(kSetupKey, "AutoUpdateEnabled"), "0x0");
  EXPECT_EQ(valueOf(kSetupKey, "InstallationID"), installationID_);
}

// The update holds the lock; a second install started meanwhile waits, and then deploys with
// the updater the first one brought back stopped again: the updater service runs from the
// second install's series, not from the one before.
TEST_F(TwoAtOnceRun, InstallThatWaitedRunsItsOwnUpdater) {
  std::ofstream(repo_ / "faults.json") << R"([{"Path":"/package","StallSeconds":4,"Times":1}])";
  pid_t update = startUpdate();
  ASSERT_TRUE(WaitFor([&] { return updateLog().find("download package: begin") != std::string::npos; },
                      60s))
      << updateLog();
  pid_t second = startEngine("second", {"--url", url_, "--datetime", "second", "--locale",
                                        "en-us", "--channel", "public", "--force", "2.0.0"});
  auto secondLog = [&] { return ReadText(logFile("second")); };
  finishBoth(update, second, [&] {
    bool deploying = secondLog().find("download package: begin") != std::string::npos;
    return deploying && updateLog().find("----- STRATOCK END -----") == std::string::npos;
  });
  EXPECT_EQ(resultOf("update"), 0) << updateLog();
  EXPECT_EQ(resultOf("second"), 0) << secondLog();
  EXPECT_THAT(secondLog(), HasSubstr("waiting for another setup run to finish"));
  ASSERT_EQ(latestTarget(), "S3");
  const std::string updater = (product_ / "S3" / "stratock" / "tolvar-update.exe").string();
  EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
  EXPECT_EQ(updaterImage(), updater);
  EXPECT_EQ(runningUpdater(), updater);
}

// The update (forced to version 1, which turns automatic updates off) holds the lock; a change
// asking for them again waits, then applies to what the update stored: they are on.
TEST_F(TwoAtOnceRun, ChangeThatWaitedAppliesToWhatTheInstallStored) {
  std::ofstream(repo_ / "faults.json") << R"([{"Path":"/package","StallSeconds":4,"Times":1}])";
  pid_t update = startEngine("update", {"--url", url_, "--datetime", "update", "--locale",
                                        "en-us", "--channel", "public", "--force", "1.0.0"});
  ASSERT_TRUE(WaitFor([&] { return updateLog().find("download package: begin") != std::string::npos; },
                      60s))
      << updateLog();
  pid_t change = startEngine("change", {"--updateConfig", "AutoUpdateEnabled:true", "--url",
                                        url_, "--datetime", "change"});
  finishBoth(update, change, [&] {
    bool restarting = changeLog().find("Restarting updater") != std::string::npos;
    return restarting && updateLog().find("----- STRATOCK END -----") == std::string::npos;
  });
  EXPECT_EQ(resultOf("update"), 0) << updateLog();
  EXPECT_EQ(resultOf("change"), 0) << changeLog();
  EXPECT_THAT(updateLog(), HasSubstr("disabling auto updates"));
  EXPECT_THAT(changeLog(), HasSubstr("waiting for another setup run to finish"));
  EXPECT_EQ(valueOf(kSetupKey, "AutoUpdateEnabled"), "0x1");
  EXPECT_EQ(valueOf(kSetupKey, "InstallationID"), installationID_);
}

// The uninstall holds the lock (its pre-unset script waits); a change started meanwhile waits
// and, once the suite is gone, stores only its own value, as a change run after the uninstall
// would: the removed suite's channel and identifier do not come back, and the next install is
// a new installation.
TEST_F(TwoAtOnceRun, ChangeThatWaitedForAnUninstallBringsNothingBack) {
  holdPreUnsetScript();
  pid_t uninstall = startUninstall();
  ASSERT_TRUE(WaitFor([&] {
    return uninstallLog().find("launch pre unset environment: begin") != std::string::npos;
  }, 60s)) << uninstallLog();
  pid_t change = startChange();
  ASSERT_TRUE(WaitFor([&] {
    return changeLog().find("waiting for another setup run to finish") != std::string::npos;
  }, 60s)) << changeLog();
  release();
  finishBoth(uninstall, change, [] { return false; });
  EXPECT_EQ(resultOf("uninstall"), 0) << uninstallLog();
  SCOPED_TRACE(changeLog());
  EXPECT_FALSE(keyExists(kUninstallEntry));
  EXPECT_FALSE(keyExists(kServiceKey));
  EXPECT_THAT(series(), IsEmpty());
  EXPECT_EQ(valueOf(kSetupKey, "Channel"), "<none>");
  EXPECT_EQ(valueOf(kSetupKey, "InstallationID"), "<none>");
  EXPECT_EQ(valueOf(kSetupKey, "InstallDir"), "<none>");
  EXPECT_EQ(valueOf(kSetupKey, "AutoUpdateEnabled"), "0x0");
  // The updater went with the suite: there is none to restart.
  EXPECT_EQ(resultOf("change"), -1);

  url_ = serve({"1.0.0"});
  ASSERT_FALSE(url_.empty());
  RunOutcome again = install(url_, "again");
  EXPECT_EQ(ResultValue(messages()), 0) << again.out << ReadText(logFile("again"));
  const std::string id = valueOf(kSetupKey, "InstallationID");
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_NE(id, installationID_);
  EXPECT_EQ(valueOf(kSetupKey, "Channel"), "public");
}

}  // namespace
}  // namespace tolvar::e2e
