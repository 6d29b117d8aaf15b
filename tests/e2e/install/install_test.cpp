// Whole runs of the install action: the real engine under the real owner tool on a fresh
// machine, installing packages of the sample suite (built once per test program with
// tolvar-pack) from the real server on loopback. Results are read where a user finds them:
// the product folder, the registry, the shortcuts, the stand-ins' journals, the owner's
// messages, the log and the reports the server kept.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class InstallRun : public SuiteMachine {
 protected:
  std::string query(const std::string& key, const std::string& value) {
    return runTool("tolvar-reg", {"query", key, "/v", value}).out;
  }
  size_t journalLines(const std::string& name) const {
    return Lines(ReadText(programData() / name)).size();
  }

  // What every successful run shows the owner: rising progress up to 100 and result 0.
  void expectSuccess(const RunOutcome& owner, const std::string& dateTime,
                     bool steadyProgress = true) {
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err << ReadText(logFile(dateTime));
    auto received = messages();
    auto progress = Progress(received);
    ASSERT_FALSE(progress.empty());
    if (steadyProgress) {
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << owner.out;
    }
    EXPECT_EQ(progress.back(), 100);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().type, kResult);
    EXPECT_EQ(received.back().value, 0);
    EXPECT_THAT(Texts(received, kResult), IsEmpty());
    const std::string log = ReadText(logFile(dateTime));
    EXPECT_THAT(log, HasSubstr("----- STRATOCK END -----"));
    EXPECT_THAT(log, HasSubstr("Install ended successfully"));
  }
};

// A fresh machine gets version 1, then version 2, then version 2 again.
TEST_F(InstallRun, FreshInstallThenUpdateThenTheSamePackageAgain) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "fresh");
  expectSuccess(owner, "fresh");

  // The owner saw the steps in the run's language; the run became uncancellable.
  EXPECT_THAT(Texts(messages(), kStep), Contains("Downloading Tolvar..."));
  EXPECT_THAT(Texts(messages(), kStep), Contains("Installing Tolvar..."));

  // Series S1 behind `latest`, the bootstrapper and the documents relocated.
  EXPECT_EQ(series(), (std::set<std::string>{"S1"}));
  EXPECT_EQ(latestTarget(), "S1");
  EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
  EXPECT_TRUE(fs::exists(product_ / "stratock" / "tolvar-boot.exe"));
  EXPECT_FALSE(fs::exists(product_ / "S1" / "stratock" / "tolvar-boot.exe"));
  EXPECT_TRUE(fs::exists(product_ / "docs" / "licence.txt"));
  // The package is kept as the installed one; nothing waits in the other source folders.
  EXPECT_THAT(sourceFiles("installed"), Contains("tolvar-suite-master-public-1.0.0.wim.zst"));
  EXPECT_EQ(sourceFiles("installed").size(), 2u);  // with its uncompressed image
  EXPECT_THAT(sourceFiles("pending"), IsEmpty());

  // Fonts, shortcuts and the registry environment.
  EXPECT_TRUE(fs::exists(root_ / "Windows" / "Fonts" / "DejaVuSans.ttf"));
  EXPECT_THAT(query("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                    "DejaVu Sans (TrueType)"),
              HasSubstr("DejaVuSans.ttf"));
  EXPECT_TRUE(fs::exists(root_ / "Users" / "Public" / "Desktop" / "Tolvar Ledger.lnk"));
  const fs::path startMenu =
      root_ / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  EXPECT_TRUE(fs::exists(startMenu / "Tolvar Ledger.lnk"));
  EXPECT_TRUE(fs::exists(startMenu / "Tolvar Invoicing.lnk"));
  EXPECT_THAT(query(std::string(kSuiteKey) + "\\Modules\\tv.ledger", "ExecutablePath"),
              HasSubstr("latest"));
  EXPECT_THAT(query(std::string(kSuiteKey) + "\\Suite", "Version"), HasSubstr("1.0.0"));
  EXPECT_THAT(query(kSetupKey, "InstallDir"), HasSubstr(product_.string()));

  // The prerequisite stand-in ran once; the scripts ran, the after-install one detached.
  EXPECT_EQ(journalLines("tolvar-prereq.journal"), 1u);
  const fs::path scripts = programData() / "tolvar-suite-scripts.journal";
  EXPECT_TRUE(WaitFor([&] { return ReadText(scripts).find("after-install") != std::string::npos; },
                      10s))
      << ReadText(scripts);
  EXPECT_THAT(ReadText(scripts), HasSubstr("pre-set-environment action=install version=1.0.0"));

  // The updater was installed from the series and runs.
  EXPECT_THAT(journalWords(), Contains("install"));
  EXPECT_THAT(journalWords(), Contains("service running"));
  // The server has the installation report and no crash report.
  EXPECT_EQ(reports("installreport").size(), 1u);
  EXPECT_THAT(crashReportLogs(), IsEmpty());

  const std::string log = ReadText(logFile("fresh"));
  for (const char* line :
       {"gather machine information: end", "stopping updater: end", "download package: end",
        "detect running tolvar: end", "deploy: end", "migrate legacy: end", "install fonts: end",
        "handle shortcuts: end", "set environment: end", "install prerequisites: end",
        "clean installation: end", "launch after install: end", "install updater: end"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }

  // Version 2: a new series behind `latest`, the first one kept.
  url = serve({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  owner = install(url, "update");
  expectSuccess(owner, "update");
  EXPECT_EQ(series(), (std::set<std::string>{"S1", "S2"}));
  EXPECT_EQ(latestTarget(), "S2");
  EXPECT_EQ(packageVersionOf("S2"), "2.0.0");
  EXPECT_THAT(query(std::string(kSuiteKey) + "\\Suite", "Version"), HasSubstr("2.0.0"));
  EXPECT_THAT(sourceFiles("installed"), Contains("tolvar-suite-master-public-2.0.0.wim.zst"));
  EXPECT_THAT(sourceFiles("installed"),
              Not(Contains("tolvar-suite-master-public-1.0.0.wim.zst")));
  // Already present: the prerequisite is not installed again.
  EXPECT_EQ(journalLines("tolvar-prereq.journal"), 1u);

  // The same package again: taken back from the installed folder, no transfer. A program
  // still running from S1 keeps that series.
  pid_t running = start((product_ / "S1" / "ledger" / "ledger.exe").string(), {"--seconds", "60"});
  ASSERT_GT(running, 0);
  fs::remove(repo_ / "requests.jsonl");
  owner = install(url, "again");
  expectSuccess(owner, "again");
  EXPECT_THAT(packageTransfers(), IsEmpty());
  EXPECT_EQ(series(), (std::set<std::string>{"S1", "S2", "S3"}));
  EXPECT_EQ(latestTarget(), "S3");

  // Once it has ended, the next run keeps only the two newest series.
  end(running);
  owner = install(url, "once-more");
  expectSuccess(owner, "once-more");
  EXPECT_EQ(series(), (std::set<std::string>{"S3", "S4"}));
  EXPECT_EQ(latestTarget(), "S4");
}

// An older version asked for with --force turns automatic updates and fast-forward off.
TEST_F(InstallRun, ForcedOlderVersionTurnsAutomaticUpdatesOff) {
  std::string url = serve({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "forced", {"--force", "1.0.0"});
  expectSuccess(owner, "forced");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "1.0.0");
  EXPECT_THAT(query(kSetupKey, "AutoUpdateEnabled"), HasSubstr("0x0"));
  EXPECT_THAT(ReadText(logFile("forced")),
              HasSubstr("Requested package 1.0.0 is less recent than latest available package "
                        "2.0.0, disabling auto updates"));
}

// A package file named with --package: no package transfer, no installation report, and an
// identical file already in place is not copied again.
TEST_F(InstallRun, LocalPackageFile) {
  std::string url = serve({});
  ASSERT_FALSE(url.empty());
  const fs::path file = packageFile("2.0.0");
  RunOutcome owner = install(url, "local", {"--package", file.string()});
  // Reading the manifest out of the file reports up to 10 % before the checks report 7.5 %.
  expectSuccess(owner, "local", false);
  EXPECT_EQ(packageVersionOf("S1"), "2.0.0");
  EXPECT_EQ(latestTarget(), "S1");
  EXPECT_THAT(packageTransfers(), IsEmpty());
  EXPECT_THAT(reports("installreport"), IsEmpty());
  // Uncancellable from the copy on: the installing text comes before any progress past the
  // gathering steps.
  EXPECT_THAT(Texts(messages(), kStep), Not(Contains("Downloading Tolvar...")));
  const std::string log = ReadText(logFile("local"));
  EXPECT_THAT(log, HasSubstr("get machine info : end"));
  EXPECT_THAT(log, Not(HasSubstr("get machine info : begin")));

  const fs::path kept =
      product_ / "stratock" / "source" / "installed" / file.filename();
  ASSERT_TRUE(fs::exists(kept));
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  owner = install(url, "local-again", {"--package", file.string()});
  expectSuccess(owner, "local-again", false);
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the kept file was copied again";
  EXPECT_EQ(latestTarget(), "S2");
}

// Two installs started together: the lock makes the second wait, so each deploys its own
// series and both succeed.
TEST_F(InstallRun, TwoInstallsAtOnce) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  std::vector<std::string> common = {"--url", url, "--locale", "en-us", "--datetime"};
  auto args = [&](const std::string& dateTime) {
    std::vector<std::string> engine = common;
    engine.push_back(dateTime);
    std::vector<std::string> all = {"--", setup().string()};
    all.insert(all.end(), engine.begin(), engine.end());
    return all;
  };
  pid_t first = start(tool("tolvar-owner").string(), args("first"));
  pid_t second = start(tool("tolvar-owner").string(), args("second"));
  RunOutcome a = finish(first, 180s);
  RunOutcome b = finish(second, 180s);
  EXPECT_EQ(a.exitCode, 0) << a.out << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.out << b.err;
  EXPECT_EQ(series(), (std::set<std::string>{"S1", "S2"}));
  EXPECT_EQ(latestTarget(), "S2");
  for (const char* dateTime : {"first", "second"}) {
    EXPECT_THAT(ReadText(logFile(dateTime)), HasSubstr("Install ended successfully"));
  }
}

// The script mode applies an install.json given as a file to the installed package: the
// integration steps and its after-install script run again, and the run is reported.
TEST_F(InstallRun, ScriptModeAppliesAnInstallJsonFile) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  expectSuccess(install(url, "fresh"), "fresh");

  auto config = nlohmann::json::parse(
      ReadText(product_ / "S1" / "stratock" / "meta" / "install.json"));
  config["AfterInstall"]["ExecutableArgs"] = {"after-script"};
  config["AfterInstall"]["RunAsync"] = false;
  const fs::path script = base_ / "custom" / "install.json";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << config.dump(2);

  RunOutcome owner = install(url, "script", {"--script", script.string()});
  expectSuccess(owner, "script");
  const std::string log = ReadText(logFile("script"));
  EXPECT_THAT(log, HasSubstr("loading custom install script at path " + script.string()));
  EXPECT_THAT(log, HasSubstr("restart updater: end"));
  EXPECT_THAT(log, Not(HasSubstr("download package: begin")));
  EXPECT_THAT(ReadText(programData() / "tolvar-suite-scripts.journal"),
              HasSubstr("after-script action=install version=1.0.0"));
  EXPECT_EQ(series(), (std::set<std::string>{"S1"}));
  EXPECT_EQ(reports("installreport").size(), 2u);
  EXPECT_THAT(journalWords(), Contains("service running"));
}

// A legacy installation during an incomplete install stays undecided: no stub, no
// environment for its module. The terminate mode then stores the user's decision and sets
// up what was held back.
TEST_F(InstallRun, TerminateModeFinishesTheMigrationOfALegacyModule) {
  const fs::path legacy = root_ / "Program Files (x86)" / "Norvane" / "Ledger";
  fs::create_directories(legacy);
  std::ofstream(legacy / "ledger.exe") << "legacy ledger";
  const std::string legacyKey = "HKLM\\SOFTWARE\\Norvane\\Tolvar\\Setup";
  for (auto [name, data] : {std::pair<std::string, std::string>{"InstallID", "LIC-1"},
                            {"InstallDir", legacy.string()}}) {
    RunOutcome added =
        runTool("tolvar-reg", {"add", legacyKey, "/v", name, "/d", data, "/f", "/reg:32"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  expectSuccess(install(url, "incomplete", {"--incomplete"}), "incomplete");
  const std::string ledgerKey = std::string(kSuiteKey) + "\\Modules\\tv.ledger";
  EXPECT_THAT(query(ledgerKey, "ExecutablePath"), Not(HasSubstr("latest")));
  EXPECT_EQ(ReadText(legacy / "ledger.exe"), "legacy ledger");

  RunOutcome owner =
      install(url, "terminate", {"--incomplete", "--terminate", "tv.ledger:migrated"});
  expectSuccess(owner, "terminate");
  const std::string records = std::string(kSuiteKey) + "\\LegacyLicenses\\tv.ledger";
  EXPECT_THAT(runTool("tolvar-reg", {"query", records}).out, HasSubstr("Migrated"));
  EXPECT_THAT(query(ledgerKey, "ExecutablePath"), HasSubstr("latest"));
  EXPECT_EQ(ReadText(legacy / "ledger.exe.stratock.backup"), "legacy ledger");
  EXPECT_NE(ReadText(legacy / "ledger.exe"), "legacy ledger");
  // Terminating sends no installation report and does not run the after-install script.
  EXPECT_EQ(reports("installreport").size(), 1u);
  EXPECT_THAT(ReadText(logFile("terminate")), Not(HasSubstr("launch after install: begin")));
}

// The terminate and script modes on an installed product.
class ModeRun : public E2eMachine {};

// On a server installation the terminate mode refuses at once and the updater runs on.
TEST_F(ModeRun, TerminateRefusedOnServerInstallation) {
  RunOutcome added = runTool("tolvar-reg", {"add", kSetupKey, "/v", "ServerInstallation", "/t",
                                            "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  RunOutcome owner = runOwned({"--url", url, "--datetime", "terminate", "--terminate",
                               "tv.ledger:migrated"});
  EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err;
  auto texts = Texts(messages(), kResult);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.front(), "cannot launch installer with --terminate in Server mode");
  const std::string log = ReadText(logFile("terminate"));
  EXPECT_THAT(log, Not(HasSubstr("stopping updater: begin")));
  EXPECT_THAT(log, Not(HasSubstr("get machine info : begin")));
  EXPECT_THAT(log, HasSubstr("restart updater: end"));
  auto words = journalSinceSetUp();
  EXPECT_THAT(words, Not(Contains("stop")));
}

}  // namespace
}  // namespace tolvar::e2e
