// Whole runs where a run must keep or find its way: an installed suite keeps its product
// folder, a failed update neither stays half-live unsaid nor piles up series, cut and waiting
// runs give the suite back its updater, and what another run stored while one waited is what
// it goes on with. The real engine under the real owner tool, packages of the sample suite from
// the real server; results read where a user finds them.
#include <sys/file.h>

#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kServiceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvarUpdaterService";

class RecoveryRun : public SuiteMachine {
 protected:
  // A variant of version 1.0.0 as version `version`, its install.json changed by `change`,
  // packed with tolvar-pack into the built repository.
  static bool BuildVariant(const std::string& version,
                           const std::function<void(nlohmann::json&)>& change) {
    const fs::path work = packages() / ("variant-" + version);
    const fs::path out = work / "build.out";
    const fs::path image = work / "image.wim";
    const fs::path source = work / "suite";
    fs::create_directories(work);
    if (!Shell("zstd -q -d -f '" + packageFile("1.0.0").string() + "' -o '" + image.string() + "'",
               out) ||
        !Shell("wimlib-imagex apply '" + image.string() + "' 1 '" + source.string() +
                   "' --unix-data",
               out)) {
      return false;
    }
    const fs::path installJson = source / "stratock" / "meta" / "install.json";
    auto config = nlohmann::json::parse(ReadText(installJson));
    change(config);
    std::ofstream(installJson) << config.dump(2);
    return Shell(std::string(std::getenv("TOLVAR_BUILD_DIR")) +
                     "/tools/tolvar-pack/tolvar-pack package --repo '" + packages().string() +
                     "' --source '" + source.string() + "' --version " + version,
                 out);
  }

  std::string log(const std::string& dateTime) const { return ReadText(logFile(dateTime)); }
  std::string uninstallLog(const std::string& dateTime) const {
    return ReadText(programData() / "Norvane" / "Uninstallations" / ("Install " + dateTime + ".log"));
  }
  // The failure text the owner received, or "" when the run did not fail.
  std::string failureText() const {
    auto texts = Texts(messages(), kResult);
    return texts.empty() ? "" : texts.back();
  }
  void expectSuccess(const std::string& dateTime) {
    EXPECT_EQ(ResultValue(messages()), 0) << failureText() << "\n" << log(dateTime);
  }
  // Version 1.0.0 installed by the engine (log "first"), from a server whose URL is `url`.
  void installFirst(std::string& url) {
    url = serve({"1.0.0"});
    ASSERT_FALSE(url.empty());
    install(url, "first");
    ASSERT_EQ(ResultValue(messages()), 0) << failureText() << "\n" << log("first");
  }

  // Holds the installation lock as another engine would, until the descriptor is closed.
  int holdInstallationLock() {
    for (const auto& user : fs::directory_iterator(root_ / "Users")) {
      const fs::path temp = user.path() / "AppData" / "Local" / "Temp";
      if (!fs::is_directory(temp)) continue;
      int fd = ::open((temp / "stratock-tolvar.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::flock(fd, LOCK_EX), 0);
      return fd;
    }
    ADD_FAILURE() << "no temporary folder of a user";
    return -1;
  }
  bool serviceRegistered() { return keyExists(kServiceKey); }
  // The updater of the suite is back: registered, running from `latest`.
  void expectUpdaterBack() {
    EXPECT_TRUE(serviceRegistered());
    EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
    RunOutcome status = runTool("tolvar-machine", {"status"});
    EXPECT_THAT(status.out, HasSubstr("TolvarUpdaterService, running")) << status.out;
  }

  // Starts an install under the owner and waits until it waits for the installation lock.
  pid_t startWaitingInstall(const std::string& url, const std::string& dateTime) {
    pid_t owner = startOwned({"--url", url, "--datetime", dateTime, "--locale", "en-us"});
    EXPECT_TRUE(WaitFor(
        [&] { return log(dateTime).find("waiting for another setup run to finish") != std::string::npos; },
        30s))
        << log(dateTime);
    return owner;
  }
};

// ---- the product folder of an installed suite

// Installed with --install-folder, the suite stays there: a plain update, the script mode and
// the uninstall all work in that folder, the default one is never made, and another folder
// named later is refused before anything changes.
TEST_F(RecoveryRun, InstallFolderIsKeptByEveryLaterRun) {
  const fs::path standard = product_;
  product_ = root_ / "Custom" / "Tolvar";
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  install(url, "custom", {"--install-folder", "C:\\Custom\\Tolvar"});
  expectSuccess("custom");
  ASSERT_EQ(latestTarget(), "S1");

  url = serve({"1.0.0", "2.0.0"});
  install(url, "update");
  expectSuccess("update");
  EXPECT_EQ(latestTarget(), "S2");
  EXPECT_EQ(packageVersionOf("S2"), "2.0.0");
  EXPECT_EQ(setupValues()["InstallDir"].second, product_.string());
  EXPECT_FALSE(fs::exists(standard));

  // The same folder written otherwise is no other folder.
  fs::remove(record());
  install(url, "same", {"--install-folder", "c:/Custom/Tolvar/"});
  expectSuccess("same");
  EXPECT_EQ(latestTarget(), "S3");

  const fs::path script = base_ / "install.json";
  fs::copy_file(product_ / "S3" / "stratock" / "meta" / "install.json", script);
  install(url, "script", {"--script", script.string()});
  expectSuccess("script");
  EXPECT_THAT(log("script"), HasSubstr("restart updater: end"));
  EXPECT_FALSE(fs::exists(standard));

  // Another folder: a clear failure, and nothing made there nor changed here.
  install(url, "elsewhere", {"--install-folder", "C:\\Other"});
  EXPECT_EQ(ResultValue(messages()), -1) << log("elsewhere");
  EXPECT_THAT(failureText(), HasSubstr("installed in " + product_.string()));
  EXPECT_THAT(failureText(), HasSubstr((root_ / "Other").string()));
  EXPECT_FALSE(fs::exists(root_ / "Other"));
  EXPECT_EQ(latestTarget(), "S3");
  EXPECT_THAT(log("elsewhere"), Not(HasSubstr("stopping updater")));
  EXPECT_TRUE(updaterRunning());

  fs::remove(record());
  runOwned({"--uninstall", "--url", url, "--datetime", "gone"}, 90s);
  EXPECT_EQ(ResultValue(messages()), 0) << uninstallLog("gone");
  EXPECT_THAT(series(), IsEmpty());
  EXPECT_FALSE(fs::exists(product_ / "latest"));
  EXPECT_FALSE(fs::exists(product_ / "stratock" / "source"));
  EXPECT_FALSE(keyExists(kSuiteKey));
  EXPECT_FALSE(fs::exists(standard));
}

// ---- what another run stored while one waited

// An update that waited for the lock goes on with what the run before it stored meanwhile: its
// installation identifier is the one it reports and the one that stays stored.
TEST_F(RecoveryRun, InstallThatWaitedGoesOnWithWhatTheOtherRunStored) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(installFirst(url));
  const std::string before = valueOf(kSetupKey, "InstallationID");
  ASSERT_EQ(before.size(), 36u);
  const size_t reportsBefore = reports("installreport").size();

  url = serve({"1.0.0", "2.0.0"});
  fs::remove(record());
  int lock = holdInstallationLock();
  pid_t owner = startWaitingInstall(url, "waited");
  const std::string stored = "0b5c3b5e-6f1d-4c53-9a57-1d2e3f4a5b6c";
  setValue("InstallationID", stored);
  ::close(lock);
  finish(owner, 120s);
  expectSuccess("waited");
  EXPECT_EQ(latestTarget(), "S2");

  EXPECT_EQ(valueOf(kSetupKey, "InstallationID"), stored);
  auto sent = reports("installreport");
  ASSERT_EQ(sent.size(), reportsBefore + 1);
  std::sort(sent.begin(), sent.end());
  const std::string report = ReadText(sent.back());
  EXPECT_THAT(report, HasSubstr(stored));
  EXPECT_THAT(report, Not(HasSubstr(before)));
}

// ---- a failed update

// Version 2.1.0 writes a DWORD value that is no number: its run fails after `latest` has moved
// to its series. The owner and the log say which version is in use and that its installation
// did not finish; every retry of that package goes on with the same series instead of adding
// one, and a good package afterwards installs as usual.
TEST_F(RecoveryRun, FailedUpdateSaysWhatIsInUseAndRetriesReuseItsSeries) {
  ASSERT_TRUE(BuildVariant("2.1.0", [](nlohmann::json& config) {
    config["Registry"].push_back({{"Root", "HKLM"},
                                  {"KeyName", "%STRATOCK_KEY%\\Suite"},
                                  {"ValueName", "Broken"},
                                  {"Type", "DWORD"},
                                  {"Overwrite", true},
                                  {"Remove", true},
                                  {"Backup", false},
                                  {"Use32BitsKey", false},
                                  {"Value", "notanumber"},
                                  {"LocalizedValue", nullptr}});
  }));
  std::string url;
  ASSERT_NO_FATAL_FAILURE(installFirst(url));

  url = serve({"1.0.0", "2.1.0"});
  for (int run = 0; run < 6; ++run) {
    const std::string dateTime = "failed-" + std::to_string(run);
    SCOPED_TRACE(dateTime);
    fs::remove(record());
    install(url, dateTime);
    const std::string text = failureText();
    EXPECT_EQ(ResultValue(messages()), -1) << log(dateTime);
    EXPECT_THAT(text, HasSubstr("notanumber"));
    EXPECT_THAT(text, HasSubstr("version 2.1.0 (serie S2) is in use, but its installation did "
                                "not finish: run the installation again to complete it"));
    EXPECT_THAT(log(dateTime), HasSubstr("machine state: version 2.1.0 (serie S2) is in use"));
    EXPECT_EQ(series(), (std::set<std::string>{"S1", "S2"}));
    EXPECT_EQ(latestTarget(), "S2");
    EXPECT_EQ(valueOf(std::string(kSuiteKey) + "\\Suite", "Version"), "2.1.0");
    if (run > 0) {
      EXPECT_THAT(log(dateTime), HasSubstr("was applied into serie S2 by a run that did not finish"));
      EXPECT_THAT(log(dateTime), Not(HasSubstr("Decompress: begin")));
    }
    // The updater runs from the version in use.
    EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
  }

  // A package that fails before its series is in use leaves the one in use and says so in
  // the log only.
  fs::remove(record());
  std::ofstream(repo_ / "faults.json") << R"([{"Path":"/package","Status":404}])";
  install(url, "refused");
  EXPECT_EQ(ResultValue(messages()), -1) << log("refused");
  EXPECT_THAT(failureText(), Not(HasSubstr("machine state")));
  EXPECT_THAT(log("refused"), HasSubstr("machine state: version 2.1.0 (serie S2) stays in use"));
  fs::remove(repo_ / "faults.json");

  // A good package ends it: a new series, the failed one kept as the previous.
  url = serve({"1.0.0", "2.0.0"});
  fs::remove(record());
  install(url, "fixed");
  expectSuccess("fixed");
  EXPECT_EQ(latestTarget(), "S3");
  EXPECT_EQ(series(), (std::set<std::string>{"S2", "S3"}));
  EXPECT_FALSE(fs::exists(stratock() / "unfinished-deployment.json"));
}

// ---- an uninstall that cannot remove everything

// A file of the series held open with a lock by another program: the uninstall removes all
// the rest, but its result says what is left, and so does its log; run again once the file
// is free, it ends well.
TEST_F(RecoveryRun, UninstallThatLeavesASeriesSaysSo) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(installFirst(url));
  const fs::path held = product_ / "S1" / "ledger" / "ledger.exe";
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  fs::remove(record());
  runOwned({"--uninstall", "--url", url, "--datetime", "held"}, 90s);
  const std::string heldLog = uninstallLog("held");
  EXPECT_EQ(ResultValue(messages()), -1) << heldLog;
  EXPECT_THAT(failureText(), HasSubstr((product_ / "S1").string()));
  EXPECT_THAT(failureText(), HasSubstr("run the uninstall again"));
  EXPECT_THAT(heldLog, HasSubstr("left after the uninstall: " + (product_ / "S1").string()));
  EXPECT_FALSE(keyExists(kSuiteKey));
  EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / "latest")));
  EXPECT_THAT(Links(desktop()), IsEmpty());
  EXPECT_TRUE(fs::exists(held));

  ::close(fd);
  fs::remove(record());
  runOwned({"--uninstall", "--url", url, "--datetime", "free"}, 90s);
  EXPECT_EQ(ResultValue(messages()), 0) << failureText() << uninstallLog("free");
  EXPECT_THAT(series(), IsEmpty());
}

// ---- the updater service

// The updater's own program cannot uninstall it (it exits 1): the uninstall removes the
// registration through the service manager, says so in its log, and ends well, leaving no
// service whose program went with the series.
TEST_F(RecoveryRun, UpdaterThatCannotUninstallItselfIsRemovedThroughTheServiceManager) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(installFirst(url));
  ASSERT_TRUE(serviceRegistered());
  setUpdaterSwitches("exit uninstall 1\n");

  fs::remove(record());
  runOwned({"--uninstall", "--url", url, "--datetime", "gone"}, 90s);
  const std::string gone = uninstallLog("gone");
  EXPECT_EQ(ResultValue(messages()), 0) << failureText() << gone;
  EXPECT_THAT(gone, HasSubstr("Could not uninstall tolvar updater: exit code is 1"));
  EXPECT_THAT(gone, HasSubstr("service TolvarUpdaterService removed through the service manager"));
  EXPECT_FALSE(serviceRegistered());
  EXPECT_FALSE(updaterRunning());
  EXPECT_THAT(series(), IsEmpty());
}

// An uninstall that has taken the updater down and is then cancelled while it waits for the
// installation lock leaves the suite whole but without its updater: the next run (a
// configuration change here) brings it back first.
TEST_F(RecoveryRun, UninstallCancelledWhileWaitingForTheLockLeavesTheUpdaterToTheNextRun) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(installFirst(url));

  int lock = holdInstallationLock();
  pid_t owner = startOwned({"--uninstall", "--url", url, "--datetime", "cancelled"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return uninstallLog("cancelled").find("waiting for another setup run to finish") !=
               std::string::npos;
      },
      30s))
      << uninstallLog("cancelled");
  EXPECT_FALSE(serviceRegistered());
  end(owner);
  std::this_thread::sleep_for(3s);  // the engine ends with its owner (watched every 2 s)
  ::close(lock);
  EXPECT_FALSE(serviceRegistered());
  EXPECT_TRUE(keyExists(kSuiteKey));

  fs::remove(record());
  runOwned({"--updateConfig", "AutoUpdateEnabled:false", "--url", url, "--datetime", "change"});
  const std::string change = log("change");
  EXPECT_EQ(ResultValue(messages()), 0) << failureText() << change;
  EXPECT_THAT(change, HasSubstr("recover updater: end"));
  EXPECT_FALSE(fs::exists(stratock() / "updater-taken-down"));
  expectUpdaterBack();
}

// An update cancelled during its download leaves the updater stopped; the next run of any
// action, even one that then fails, brings it back. A change that finds no updater at all says
// so instead of succeeding.
TEST_F(RecoveryRun, UpdaterStoppedByACancelledRunComesBackWithTheNextRun) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(installFirst(url));
  url = serve({"1.0.0", "2.0.0"});

  ASSERT_EQ(runTool("tolvar-machine", {"set", "kill-at", "download package: begin"}).exitCode, 0);
  install(url, "killed");
  ASSERT_EQ(runTool("tolvar-machine", {"set", "kill-at", ""}).exitCode, 0);
  ASSERT_THAT(log("killed"), Not(HasSubstr("----- STRATOCK END -----")));
  ASSERT_TRUE(WaitFor([&] { return !updaterRunning(); }, 10s));

  // Refused at once (no ":" in the change), but only after the updater is back.
  fs::remove(record());
  runOwned({"--updateConfig", "Channel", "--url", url, "--datetime", "refused"});
  EXPECT_EQ(ResultValue(messages()), -1);
  EXPECT_THAT(log("refused"), HasSubstr("recover updater: end"));
  expectUpdaterBack();

  // Without any updater service, a change is stored but says that no updater takes it.
  RunOutcome removed = run(updater().string(), {"uninstall"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  ASSERT_FALSE(serviceRegistered());
  fs::remove(record());
  runOwned({"--updateConfig", "AutoUpdateEnabled:false", "--url", url, "--datetime", "none"});
  EXPECT_EQ(ResultValue(messages()), -1) << log("none");
  EXPECT_THAT(failureText(), HasSubstr("the updater service TolvarUpdaterService is not "
                                       "installed: the change is stored"));
  EXPECT_EQ(valueOf(kSetupKey, "AutoUpdateEnabled"), "0x0");
}

}  // namespace
}  // namespace tolvar::e2e
