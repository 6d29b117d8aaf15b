// The engine ended with SIGKILL (the machine setting "kill-at") at chosen points of an
// uninstall and of a change of the updater configuration; the next run of the same action
// must then go to its end. After the uninstall the machine must be as clean as after one
// uninstall that was never cut: no suite keys, no uninstall entry, no updater service, no
// shortcuts, no series, no `latest`, no sources.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kServiceKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvarUpdaterService";
constexpr const char* kUninstallEntry =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar Stratock";

struct UninstallKillPoint {
  const char* name;
  bool update;  // versions 1 and 2 installed (two series), otherwise version 1 only
  const char* killAt;
};

std::ostream& operator<<(std::ostream& out, const UninstallKillPoint& point) {
  return out << point.name << " (kill-at=" << point.killAt << ")";
}

// The entries below `folder` in the order the engine removes them: by name, the content of a
// folder before the folder.
std::vector<fs::path> RemovalOrder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  std::vector<fs::path> order;
  for (const auto& entry : entries) {
    if (fs::is_directory(fs::symlink_status(entry))) {
      auto inner = RemovalOrder(entry);
      order.insert(order.end(), inner.begin(), inner.end());
    }
    order.push_back(entry);
  }
  return order;
}

std::string lastLine(const std::string& text) {
  auto lines = Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

class UninstallKillMatrix : public SuiteMachine,
                            public ::testing::WithParamInterface<UninstallKillPoint> {
 protected:
  // The packages come built by the CTest run's fixture, as for the install's points.
  static void SetUpTestSuite() {
    const fs::path shared = TOLVAR_SHARED_PACKAGES;
    if (fs::exists(shared / "catalogue.json")) {
      UsePackages(shared);
    } else {
      SuiteMachine::SetUpTestSuite();
    }
  }

  RunOutcome uninstall(const std::string& url, const std::string& dateTime) {
    fs::remove(record());
    return runOwned({"--uninstall", "--url", url, "--datetime", dateTime}, 90s);
  }
  std::string uninstallLog(const std::string& dateTime) const {
    return ReadText(programData() / "Norvane" / "Uninstallations" /
                    ("Install " + dateTime + ".log"));
  }

  // What scripts/demo checks after its uninstall.
  void expectClean() {
    EXPECT_FALSE(keyExists(kSuiteKey));
    EXPECT_FALSE(keyExists(kUninstallEntry));
    EXPECT_FALSE(keyExists(kServiceKey));
    EXPECT_THAT(Links(desktop()), IsEmpty());
    EXPECT_THAT(Links(startMenu()), IsEmpty());
    EXPECT_THAT(series(), IsEmpty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(product_ / "latest")));
    EXPECT_FALSE(fs::exists(stratock() / "source"));
    EXPECT_FALSE(updaterRunning());
  }
};

TEST_P(UninstallKillMatrix, NextUninstallCompletes) {
  const UninstallKillPoint& point = GetParam();
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  RunOutcome installed = install(url, "v1");
  ASSERT_EQ(ResultValue(messages()), 0) << installed.out << ReadText(logFile("v1"));
  if (point.update) {
    url = serve({"1.0.0", "2.0.0"});
    ASSERT_FALSE(url.empty());
    install(url, "v2");
    ASSERT_EQ(ResultValue(messages()), 0) << ReadText(logFile("v2"));
    ASSERT_EQ(series().size(), 2u);
  }

  std::string killAt = point.killAt;
  const fs::path scripts = product_ / "S1" / "scripts";
  const bool halfSerie = killAt == "folder-entry-removed";
  if (halfSerie) {
    // Right after the package's scripts went, while its description is still there: the
    // sources go first, then the series.
    const auto serie = RemovalOrder(product_ / "S1");
    const auto at = std::find(serie.begin(), serie.end(), scripts);
    ASSERT_NE(at, serie.end());
    killAt += "#" + std::to_string(RemovalOrder(stratock() / "source").size() +
                                   static_cast<size_t>(at - serie.begin()) + 1);
  }

  ASSERT_EQ(runTool("tolvar-machine", {"set", "kill-at", killAt}).exitCode, 0);
  uninstall(url, "killed");
  ASSERT_EQ(runTool("tolvar-machine", {"set", "kill-at", ""}).exitCode, 0);
  const std::string killedLog = uninstallLog("killed");
  ASSERT_EQ(ResultValue(messages()), -2) << "the engine was not killed\n" << killedLog;
  if (halfSerie) {
    ASSERT_FALSE(fs::exists(scripts));
    ASSERT_TRUE(fs::exists(product_ / "S1" / "stratock" / "meta" / "install.json"));
  } else if (killAt.find(' ') != std::string::npos) {
    // A log line's point: the engine died right after writing it.
    EXPECT_THAT(lastLine(killedLog), HasSubstr(killAt.substr(0, killAt.find('#'))));
  }

  // The package's scripts run from the series its description is read from, as long as they
  // are there.
  std::string serie;
  for (const auto& name : series()) {
    if (name.size() > serie.size() || (name.size() == serie.size() && name > serie)) serie = name;
  }
  const bool scriptsLeft =
      !serie.empty() && fs::exists(product_ / serie / "stratock" / "meta" / "install.json") &&
      fs::exists(product_ / serie / "scripts" / "journal.sh");
  const fs::path scriptJournal = programData() / "tolvar-suite-scripts.journal";
  const size_t journalled = Lines(ReadText(scriptJournal)).size();

  RunOutcome next = uninstall(url, "next");
  const std::string log = uninstallLog("next");
  SCOPED_TRACE("the killed run's log:\n" + killedLog + "\nthe next run's log:\n" + log);
  EXPECT_EQ(ResultValue(messages()), 0) << next.out << next.err;
  EXPECT_THAT(log, Not(HasSubstr("Uninstallation Error")));
  EXPECT_THAT(log, HasSubstr("remove stratock files: end"));
  if (scriptsLeft) {
    auto lines = Lines(ReadText(scriptJournal));
    ASSERT_GE(lines.size(), journalled + 2) << "the scripts did not run";
    const std::string package = "package=" + (product_ / serie).string() + " ";
    EXPECT_THAT(lines[journalled], HasSubstr("pre-unset-environment action=uninstall"));
    EXPECT_THAT(lines[journalled], HasSubstr(package));
    EXPECT_THAT(lines[journalled + 1], HasSubstr("post-unset-environment action=uninstall"));
  }
  expectClean();
}

// The end of every step, and points inside the removal of the environment (module values,
// the suite-wide values, the setup key about to go), of the shortcuts and of the folders
// (`latest` and the sources gone; one series of two gone; a series half removed).
const UninstallKillPoint kUninstallPoints[] = {
    {"GatherEnd", false, "gather machine information: end"},
    {"MetadataEnd", false, "load latest metadata: end"},
    {"DetectRunningEnd", false, "detect running tolvar: end"},
    {"StoppingUpdaterEnd", false, "stopping updater: end"},
    {"LockEnd", false, "take installation lock: end"},
    {"PreUnsetScriptEnd", false, "launch pre unset environment: end"},
    {"DuringModulesEnvironment", false, "Deleting registry value#2"},
    {"DuringGlobalEnvironment", false, "Unsetting global environment"},
    {"BeforeSetupKeyRemoved", false, "Deleting registry key SOFTWARE\\Norvane\\Tolvar Stratock\\Setup"},
    {"EnvironmentEnd", false, "unset environment: end"},
    {"DuringShortcuts", false, "Deleting shortcut#2"},
    {"ShortcutsEnd", false, "remove shortcuts: end"},
    {"PostUnsetScriptEnd", false, "launch post unset environment: end"},
    {"LatestAndSourcesGone", false, "removing serie folder"},
    {"OneSerieOfTwoGone", true, "removing serie folder#2"},
    {"SerieHalfRemoved", false, "folder-entry-removed"},
    {"FoldersEnd", false, "remove folders: end"},
    {"StratockFilesEnd", false, "remove stratock files: end"},
};

INSTANTIATE_TEST_SUITE_P(Points, UninstallKillMatrix, ::testing::ValuesIn(kUninstallPoints),
                         [](const ::testing::TestParamInfo<UninstallKillPoint>& info) {
                           return std::string(info.param.name);
                         });

// The change of the updater configuration on an installed product (the fixture's series S1
// and its running updater): killed before its save, before its registry write and before the
// updater's restart, the same change run again stores the value and leaves the updater
// running.
struct ChangeKillPoint {
  const char* name;
  const char* killAt;
};

std::ostream& operator<<(std::ostream& out, const ChangeKillPoint& point) {
  return out << point.name << " (kill-at=" << point.killAt << ")";
}

class ChangeKillMatrix : public E2eMachine,
                         public ::testing::WithParamInterface<ChangeKillPoint> {};

TEST_P(ChangeKillMatrix, NextChangeCompletes) {
  const ChangeKillPoint& point = GetParam();
  ASSERT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
  const std::string url = startServer();
  ASSERT_FALSE(url.empty());
  const std::vector<std::string> change = {"--updateConfig", "AutoUpdateEnabled:false",
                                           "--url", url, "--datetime"};
  auto run = [&](const std::string& dateTime) {
    fs::remove(record());
    std::vector<std::string> args = change;
    args.push_back(dateTime);
    return runOwned(args);
  };

  ASSERT_EQ(runTool("tolvar-machine", {"set", "kill-at", point.killAt}).exitCode, 0);
  run("killed");
  ASSERT_EQ(runTool("tolvar-machine", {"set", "kill-at", ""}).exitCode, 0);
  const std::string killedLog = ReadText(logFile("killed"));
  ASSERT_EQ(ResultValue(messages()), -2) << "the engine was not killed\n" << killedLog;
  EXPECT_THAT(lastLine(killedLog), HasSubstr(point.killAt));

  RunOutcome next = run("next");
  SCOPED_TRACE(ReadText(logFile("next")));
  EXPECT_EQ(ResultValue(messages()), 0) << next.out << next.err;
  EXPECT_EQ(setupValues()["AutoUpdateEnabled"].second, "0x0");
  EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
}

const ChangeKillPoint kChangePoints[] = {
    {"BeforeTheChange", "updating config dynamically using"},
    {"BeforeTheWrite", "Setting registry integer value"},
    {"BeforeTheRestart", "Restarting updater"},
};

INSTANTIATE_TEST_SUITE_P(Points, ChangeKillMatrix, ::testing::ValuesIn(kChangePoints),
                         [](const ::testing::TestParamInfo<ChangeKillPoint>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvar::e2e
