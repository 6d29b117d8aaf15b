// The engine ended with SIGKILL at chosen points of a fresh install of version 1 and of an
// update from 1 to 2 (the machine setting "kill-at": a step's log line or a named crash point),
// then the machine brought back as a user would: the next install run completes, or, when the
// kill fell inside the replacement of `latest`, the start of the machine runs the registered
// repair task. Either way `latest` must lead to a complete series, the updater service must
// run, a module must start, and nothing stored in the setup key may be lost.
#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum class Recovery { NextRun, Boot };

struct KillPoint {
  const char* name;  // the case's name
  bool update;       // killed while updating 1 to 2 (otherwise while installing 1)
  const char* killAt;
  Recovery recovery = Recovery::NextRun;
  bool resumesDownload = false;  // the next run must continue the partial package file
  bool scrambled = false;        // the packages are offered scrambled (fetched as ".enc")
  bool delta = false;            // the update is offered as a delta package
};

std::ostream& operator<<(std::ostream& out, const KillPoint& point) {
  return out << point.name << " (kill-at=" << point.killAt << ")";
}



// Values that every run stamps anew; all others must survive a kill and its recovery as they were.
const std::set<std::string> kStampedValues = {"LastUpdateCheckTime", "LastAutoUpdateTime"};

class KillMatrix : public SuiteMachine, public ::testing::WithParamInterface<KillPoint> {
 protected:
  // Under CTest every point runs in its own process: the packages come built by the run's
  // fixture. Run directly, the program builds its own.
  static void SetUpTestSuite() {
    const fs::path shared = TOLVAR_SHARED_PACKAGES;
    if (fs::exists(shared / "catalogue.json")) {
      UsePackages(shared);
    } else {
      BuildPackages({"1.0.0", "2.0.0"}, "--deltas");
    }
  }

  RunOutcome machineTool(const std::vector<std::string>& args) {
    return runTool("tolvar-machine", args);
  }

  void setDword(const std::string& name, const std::string& data) {
    RunOutcome added = runTool("tolvar-reg", {"add", kSetupKey, "/v", name, "/t", "REG_DWORD",
                                              "/d", data, "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }

  std::string lastLogLine(const std::string& dateTime) const {
    auto lines = Lines(ReadText(logFile(dateTime)));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.empty() ? "" : lines.back();
  }

  fs::path taskFile() const {
    return root_ / "Windows" / "System32" / "Tasks" / "TolvarUpdaterTaskRepare";
  }
  // The task document is UTF-16LE; its text is ASCII here.
  std::string taskText() const {
    std::string text;
    for (char c : ReadText(taskFile())) {
      if (c != '\0') text += c;
    }
    return text;
  }

  fs::path downloadedPackage(const std::string& version) const {
    return stratock() / "source" / "downloaded" / packageFile(version).filename();
  }

  // Every package of the catalogue offered scrambled: the server makes the ".enc" copies.
  void offerScrambled() {
    auto catalogue = nlohmann::json::parse(ReadText(repo_ / "catalogue.json"));
    for (auto& package : catalogue["Packages"]) package["Encrypted"] = true;
    std::ofstream(repo_ / "catalogue.json") << catalogue.dump(2);
  }

  std::vector<nlohmann::json> packageRequests() const {
    std::vector<nlohmann::json> found;
    for (const auto& line : Lines(ReadText(repo_ / "requests.jsonl"))) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.value("Path", "").find("/packages/") != std::string::npos) {
        found.push_back(json);
      }
    }
    return found;
  }

  // What a user checks of a suite: `latest` leads to a complete series of `version`, the
  // updater service runs, and a module starts from `latest`.
  void expectWorkingSuite(const std::string& version) {
    const fs::path target = latestTarget();
    ASSERT_FALSE(target.empty()) << "no latest link";
    EXPECT_TRUE(series().contains(target.string())) << target;
    EXPECT_EQ(packageVersionOf(target.string()), version);
    EXPECT_TRUE(fs::is_regular_file(product_ / "latest" / "stratock" / "tolvar-update.exe"));
    EXPECT_TRUE(fs::is_regular_file(product_ / "latest" / "stratock" / "meta" / "install.json"));
    RunOutcome status = machineTool({"status"});
    EXPECT_THAT(status.out, HasSubstr("TolvarUpdaterService, running")) << status.out;
    RunOutcome module =
        run((product_ / "latest" / "ledger" / "ledger.exe").string(), {"--seconds", "0"});
    EXPECT_EQ(module.exitCode, 0) << module.err;
  }

  void expectCompletedRun(const RunOutcome& owner, const std::string& dateTime) {
    const std::string log = ReadText(logFile(dateTime));
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err << log;
    EXPECT_EQ(ResultValue(messages()), 0) << owner.out;
    EXPECT_THAT(log, HasSubstr("Install ended successfully"));
  }
};

TEST_P(KillMatrix, RecoversFromAKill) {
  const KillPoint& point = GetParam();
  const std::string version = point.update ? "2.0.0" : "1.0.0";

  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  if (point.scrambled) offerScrambled();
  // Settings a user chose before: the run must keep them whatever happens to it.
  setDword("AutoUpdateEnabled", "0");
  setValue("AutoUpdateCronJob", "0 3 * * 2");
  if (point.update) {
    expectCompletedRun(install(url, "v1"), "v1");
    ASSERT_FALSE(HasFailure()) << "version 1 did not install";
    url = serve({"1.0.0", "2.0.0"}, point.delta);
    ASSERT_FALSE(url.empty());
    if (point.scrambled) offerScrambled();
  }
  // The killed run.
  ASSERT_EQ(machineTool({"set", "kill-at", point.killAt}).exitCode, 0);
  RunOutcome killed = install(url, "killed");
  ASSERT_EQ(machineTool({"set", "kill-at", ""}).exitCode, 0);
  const std::string killedLog = ReadText(logFile("killed"));
  ASSERT_THAT(killedLog, Not(HasSubstr("----- STRATOCK END -----")))
      << "the engine was not killed: " << killed.out;
  const std::string killAt = point.killAt;
  if (killAt.find(':') != std::string::npos) {
    // A log line's point: the engine died right after writing it.
    EXPECT_THAT(lastLogLine("killed"), HasSubstr(killAt.substr(0, killAt.find('#'))));
  }
  if (point.delta) {
    ASSERT_THAT(killedLog, HasSubstr("downloading delta package")) << "not killed on the delta path";
  }
  // What the user had stored, and what the killed run had stored before it died.
  auto stored = setupValues();
  ASSERT_FALSE(stored.empty());

  if (point.resumesDownload) {
    std::error_code ec;
    fs::path partialFile = downloadedPackage(version);
    if (point.scrambled) partialFile += ".enc";
    const auto partial = fs::file_size(partialFile, ec);
    ASSERT_FALSE(ec) << "no partial package file";
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, fs::file_size(packageFile(version)));
  }

  if (point.recovery == Recovery::Boot) {
    // The suite cannot start: no `latest`, but `latest.old` and the repair task are there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / "latest")));
    EXPECT_TRUE(fs::is_symlink(product_ / "latest.old"));
    ASSERT_TRUE(fs::exists(taskFile())) << "no repair task registered";
    const std::string task = taskText();
    EXPECT_THAT(task, HasSubstr("<Command>" + (stratock() / "tolvar-boot.exe").string() +
                                "</Command>"));
    EXPECT_THAT(task, HasSubstr("<Arguments>--repare --silence</Arguments>"));
    EXPECT_THAT(task, HasSubstr("<BootTrigger>"));
    RunOutcome status = machineTool({"status"});
    EXPECT_THAT(status.out, HasSubstr("\\TolvarUpdaterTaskRepare")) << status.out;

    RunOutcome boot = machineTool({"boot", root_.string()});
    EXPECT_EQ(boot.exitCode, 0) << boot.out << boot.err;
    EXPECT_THAT(boot.out, HasSubstr("TolvarUpdaterTaskRepare (boot)"));
    EXPECT_THAT(boot.out, HasSubstr("--repare --silence: exit code 0"));
    EXPECT_THAT(boot.out, HasSubstr("service TolvarUpdaterService (automatic)"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / "latest.old")));
    // The version that was in use before the update.
    expectWorkingSuite("1.0.0");
  }

  // The next run completes the installation.
  fs::remove(repo_ / "requests.jsonl");
  RunOutcome next = install(url, "next");
  expectCompletedRun(next, "next");
  expectWorkingSuite(version);
  EXPECT_FALSE(fs::exists(taskFile())) << "the repair task is still registered";
  EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / "latest.old")));

  if (point.delta) {
    // The installed image was still there: the next run takes the delta path again.
    EXPECT_THAT(ReadText(logFile("next")), HasSubstr("rebuilt ("));
    for (const auto& request : packageRequests()) {
      EXPECT_THAT(request.value("Path", ""), Not(HasSubstr(".wim.zst"))) << "a full package was fetched";
    }
  }

  if (point.resumesDownload) {
    auto requests = packageRequests();
    std::vector<std::string> ranges;
    for (const auto& request : requests) {
      if (request.value("Method", "") == "GET") ranges.push_back(request.value("Range", ""));
    }
    ASSERT_FALSE(ranges.empty()) << "the package was not fetched again";
    EXPECT_THAT(ranges.front(), ::testing::StartsWith("bytes="))
        << "the partial package was fetched from its start\n" << ReadText(logFile("next"));
    EXPECT_NE(ranges.front(), "bytes=0-");
  }

  // Nothing stored before the kill is lost or changed.
  auto after = setupValues();
  for (const auto& [name, value] : stored) {
    if (kStampedValues.contains(name)) continue;
    ASSERT_TRUE(after.contains(name)) << name << " was lost";
    EXPECT_EQ(after[name], value) << name << " changed";
  }
  EXPECT_EQ(after["AutoUpdateEnabled"].second, "0x0");
  EXPECT_EQ(after["AutoUpdateCronJob"].second, "0 3 * * 2");
}

// Every step's boundary of the fresh install (the end of each step), and of the update (the
// beginning of each step), with the points inside the steps where no log line marks the
// moment: the transfer, the decompression, the `latest` replacement, the registry environment.
const KillPoint kPoints[] = {
    {"InstallGatherEnd", false, "gather machine information: end"},
    {"InstallStoppingUpdaterEnd", false, "stopping updater: end"},
    {"InstallDownloadBegin", false, "download package: begin"},
    {"InstallDuringDownload", false, "download-written#6", Recovery::NextRun, true},
    {"InstallDuringScrambledDownload", false, "download-written#6", Recovery::NextRun, true, true},
    {"InstallDownloadEnd", false, "download package: end"},
    {"InstallDetectRunningEnd", false, "detect running tolvar: end"},
    {"InstallDeployBegin", false, "deploy: begin"},
    {"InstallDuringDecompression", false, "decompress-written#3"},
    {"InstallDecompressEnd", false, "Decompress: end"},
    {"InstallLatestLinkEnd", false, "Create latest link: end"},
    {"InstallDeployEnd", false, "deploy: end"},
    {"InstallMigrateLegacyEnd", false, "migrate legacy: end"},
    {"InstallFontsEnd", false, "install fonts: end"},
    {"InstallPreSetEnvironmentEnd", false, "launch pre set environment: end"},
    {"InstallShortcutsEnd", false, "handle shortcuts: end"},
    {"InstallDuringEnvironment", false, "environment-value#4"},
    {"InstallSetEnvironmentEnd", false, "set environment: end"},
    {"InstallPostSetEnvironmentEnd", false, "launch post set environment: end"},
    {"InstallPrerequisitesEnd", false, "install prerequisites: end"},
    {"InstallCleanEnd", false, "clean installation: end"},
    {"InstallAfterInstallEnd", false, "launch after install: end"},
    {"InstallUpdaterBegin", false, "install updater: begin"},
    {"UpdateGatherBegin", true, "gather machine information: begin"},
    {"UpdateStoppingUpdaterBegin", true, "stopping updater: begin"},
    {"UpdateDownloadBegin", true, "download package: begin"},
    {"UpdateDuringDownload", true, "download-written#20", Recovery::NextRun, true},
    {"UpdateDetectRunningBegin", true, "detect running tolvar: begin"},
    {"UpdateDeployBegin", true, "deploy: begin"},
    {"UpdateDuringDecompression", true, "decompress-written#5"},
    {"UpdateLatestLinkBegin", true, "Create latest link: begin"},
    {"UpdateLatestRenamed", true, "latest-renamed", Recovery::Boot},
    // The same moment, but the user runs the installer again before the machine restarts.
    {"UpdateLatestRenamedThenNextRun", true, "latest-renamed"},
    {"UpdateLatestLinkEnd", true, "Create latest link: end"},
    {"UpdateRelocateBegin", true, "Relocate files: begin"},
    {"UpdateMigrateLegacyBegin", true, "migrate legacy: begin"},
    {"UpdateFontsBegin", true, "install fonts: begin"},
    {"UpdateShortcutsBegin", true, "handle shortcuts: begin"},
    {"UpdateDuringEnvironment", true, "environment-value#9"},
    {"UpdatePrerequisitesBegin", true, "install prerequisites: begin"},
    {"UpdateCleanBegin", true, "clean installation: begin"},
    {"UpdateAfterInstallBegin", true, "launch after install: begin"},
    {"UpdateInstallUpdaterBegin", true, "install updater: begin"},
    // An update by delta: during the patch's transfer, during the rebuild (after the first
    // piece of the image written), right after it, and as the rebuilt image is deployed.
    {"DeltaDuringDownload", true, "download-written#1", Recovery::NextRun, false, false, true},
    {"DeltaDuringRebuild", true, "rebuild-written#1", Recovery::NextRun, false, false, true},
    {"DeltaAfterRebuild", true, "rebuilt (", Recovery::NextRun, false, false, true},
    {"DeltaDeployBegin", true, "deploy: begin", Recovery::NextRun, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Points, KillMatrix, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvar::e2e
