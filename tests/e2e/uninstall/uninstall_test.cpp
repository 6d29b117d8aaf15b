// Whole runs of the uninstall action: the real engine under the real owner tool on a machine
// where the engine itself installed the sample suite (packages built with tolvar-pack, served
// by the real server on loopback, which also takes the crash reports of failed runs). Results
// are read where a user finds them: registry, files, owner messages, the log and the journals
// of the scripts and the updater.
#include <stdlib.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/deployment/placeholders.h"
#include "common/localization/localization.h"
#include "common/module/environment.h"
#include "common/module/fonts.h"
#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kLocale = "de-ch";
constexpr const char* kLegacyLedgerSetupKey = "HKLM\\SOFTWARE\\Norvane\\Tolvar\\Setup";
const std::string kTemporarySerie = "S-" + std::string(32, 'a');

class UninstallRun : public SuiteMachine {
 protected:
  void SetUp() override {
    SuiteMachine::SetUp();
    if (HasFatalFailure()) return;
    if (withLegacy()) addMigratedLegacyLedger();
    ASSERT_NO_FATAL_FAILURE(installSuite({"1.0.0"}, "install"));
    if (withUpdate()) {
      ASSERT_NO_FATAL_FAILURE(installSuite({"1.0.0", "2.0.0"}, "update"));
    }
    // An extraction that was interrupted once.
    fs::create_directories(product_ / kTemporarySerie);
    localization::InitializeLocalizedTexts(kLocale);
    updaterMark_ = journalWords().size();
    ASSERT_TRUE(keyExists(kSuiteKey));
    ASSERT_FALSE(Links(desktop()).empty());
    ASSERT_FALSE(Links(startMenu()).empty());
    ASSERT_TRUE(fs::exists(fontsFolder() / "DejaVuSans.ttf"));
    ASSERT_FALSE(sourceFiles().empty());
    fs::remove(record());
  }
  virtual bool withLegacy() const { return false; }
  virtual bool withUpdate() const { return false; }

  // ---- the installed suite

  // Installs (or updates to) the highest of `versions` with the engine, in German.
  void installSuite(const std::set<std::string>& versions, const std::string& dateTime) {
    url_ = serve(versions);
    ASSERT_FALSE(url_.empty());
    RunOutcome owner = install(url_, dateTime, {}, kLocale);
    ASSERT_EQ(owner.exitCode, 0) << owner.out << owner.err << ReadText(logFile(dateTime));
    ASSERT_EQ(ResultValue(messages()), 0) << ReadText(logFile(dateTime));
  }

  // The uninstall under the owner, logging to "Install <dateTime>.log".
  RunOutcome uninstall(const std::string& dateTime, std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--uninstall", "--url", url_, "--datetime", dateTime};
    all.insert(all.end(), args.begin(), args.end());
    return runOwned(all, 90s);
  }

  fs::path meta(const std::string& serie) const { return product_ / serie / "stratock" / "meta"; }
  fs::path legacyLedger() const { return root_ / "Program Files (x86)" / "Tolvar Ledger"; }
  fs::path latestSerie() const {
    std::error_code ec;
    return product_ / fs::read_symlink(product_ / "latest", ec).filename();
  }
  std::vector<std::string> sourceFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(stratock() / "source", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) names.push_back(it->path().filename().string());
    }
    return names;
  }

  // A legacy ledger installation: its Setup key, its program, its uninstall entry, a
  // migration record saying the user moved to the suite, and its file association.
  void addMigratedLegacyLedger() {
    fs::create_directories(legacyLedger());
    std::ofstream(legacyLedger() / "ledger.exe") << "the legacy ledger program";
    auto reg = [&](std::vector<std::string> args) {
      RunOutcome added = runTool("tolvar-reg", args);
      ASSERT_EQ(added.exitCode, 0) << added.err;
    };
    reg({"add", kLegacyLedgerSetupKey, "/v", "InstallID", "/d", "L-1", "/f", "/reg:32"});
    reg({"add", kLegacyLedgerSetupKey, "/v", "InstallDir", "/d", legacyLedger().string(), "/f",
         "/reg:32"});
    reg({"add", std::string("HKLM\\") + std::string(module::kWindowsUninstallKey) + "\\Tolvar",
         "/v", "DisplayName", "/d", "Tolvar Ledger (legacy)", "/f", "/reg:32"});
    reg({"add", std::string(kSuiteKey) + "\\LegacyLicenses\\tv.ledger", "/v", "L-1", "/d",
         "Migrated", "/f"});
    reg({"add", "HKCR\\.tvledger", "/ve", "/d", "Legacy.Ledger", "/f"});
  }

  // ---- what a run left

  std::string uninstallEntryKey() const {
    return "HKLM\\" + std::string(deployment::kUninstallKey);
  }

  std::vector<std::string> productEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(product_, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> scriptJournal() const {
    return Lines(ReadText(programData() / "tolvar-suite-scripts.journal"));
  }
  fs::path uninstallLog(const std::string& dateTime) const {
    return programData() / "Norvane" / "Uninstallations" / ("Install " + dateTime + ".log");
  }

  // The suite's traces that an uninstall removes are all gone; the package's own registry
  // entries only when its description was known.
  void expectSuiteRemoved(bool packageEntries = true) {
    EXPECT_FALSE(keyExists(kSuiteKey));
    EXPECT_FALSE(keyExists(uninstallEntryKey()));
    if (packageEntries) {
      // Without --restore the backup beside it stays, and so does its key.
      EXPECT_EQ(valueOf("HKCR\\.tvledger", ""), "<none>");
    }
    EXPECT_THAT(Links(desktop()), IsEmpty());
    EXPECT_THAT(Links(startMenu()), IsEmpty());
    // No series, no `latest`, no sources; the relocated documents are the user's.
    EXPECT_THAT(productEntries(), ::testing::ElementsAre("docs", "stratock"));
    EXPECT_FALSE(fs::exists(stratock() / "source"));
    EXPECT_FALSE(fs::exists(stratock() / "tolvar-boot.exe"));
    EXPECT_FALSE(fs::exists(stratock() / "wimlib-imagex.exe"));
    EXPECT_FALSE(keyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvarUpdaterService"));
    EXPECT_THAT(updaterSinceInstall(), Contains("uninstall"));
  }
  // Nothing of the suite was taken away.
  void expectSuiteInstalled() {
    EXPECT_TRUE(keyExists(kSuiteKey));
    EXPECT_TRUE(keyExists(uninstallEntryKey()));
    EXPECT_FALSE(Links(desktop()).empty());
    EXPECT_TRUE(fs::exists(product_ / "latest" / "ledger" / "ledger.exe"));
    EXPECT_TRUE(fs::exists(product_ / "S1"));
    EXPECT_FALSE(sourceFiles().empty());
    EXPECT_TRUE(fs::exists(stratock() / "tolvar-boot.exe"));
    EXPECT_TRUE(keyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvarUpdaterService"));
  }

  // The updater's journal since the suite was installed.
  std::vector<std::string> updaterSinceInstall() const {
    auto words = journalWords();
    return {words.begin() + static_cast<ptrdiff_t>(std::min(updaterMark_, words.size())),
            words.end()};
  }

  std::string url_;
  size_t updaterMark_ = 0;
};

// After an install and an update the uninstall takes everything of the suite away but the
// fonts (and the prerequisite), and tells the owner as it goes.
class UpdatedSuiteRun : public UninstallRun {
 protected:
  bool withUpdate() const override { return true; }
};

TEST_F(UpdatedSuiteRun, RemovesTheSuiteAndKeepsFonts) {
  ASSERT_TRUE(fs::exists(product_ / "S2"));
  RunOutcome owner = uninstall("full");
  EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
  const std::string log = ReadText(uninstallLog("full"));
  SCOPED_TRACE(log);

  auto received = messages();
  EXPECT_EQ(ResultValue(received), 0);
  auto steps = Texts(received, kStep);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), localization::UninstallingText());
  // Not cancellable from the step text on, and never again.
  int uncancellable = Find(received, kCancellable, 0);
  EXPECT_GE(uncancellable, 0);
  EXPECT_EQ(Find(received, kCancellable, 1, static_cast<size_t>(uncancellable)), -1);
  int lastProgress = -1;
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i].type == kProgress) lastProgress = static_cast<int>(received[i].value);
  }
  EXPECT_EQ(lastProgress, 100);

  expectSuiteRemoved();
  EXPECT_TRUE(fs::exists(fontsFolder() / "DejaVuSans.ttf"));
  EXPECT_NE(valueOf("HKLM\\" + std::string(module::kWindowsFontsKey), "DejaVu Sans (TrueType)"),
            "<none>");
  EXPECT_NE(valueOf("HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed"),
            "<none>");

  // The package's scripts ran around the removal of the environment, for the uninstall.
  std::vector<std::string> unsetScripts;
  for (const auto& line : scriptJournal()) {
    if (line.find("unset-environment") != std::string::npos) unsetScripts.push_back(line);
  }
  ASSERT_EQ(unsetScripts.size(), 2u);
  EXPECT_THAT(unsetScripts[0], HasSubstr("pre-unset-environment action=uninstall"));
  EXPECT_THAT(unsetScripts[1], HasSubstr("post-unset-environment action=uninstall"));

  // The steps in their order, each ended.
  size_t at = 0;
  for (const char* line :
       {"gather machine information: end", "load latest metadata: end",
        "detect running tolvar: end", "stopping updater: end", "take installation lock: end",
        "launch pre unset environment: end", "-> unset environment: end",
        "remove shortcuts: end", "launch post unset environment: end", "remove folders: end",
        "remove stratock files: end"}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    if (found != std::string::npos) at = found;
  }
  EXPECT_THAT(log, Not(HasSubstr("Uninstallation Error")));
  EXPECT_THAT(crashReportLogs(), IsEmpty());
}

// The engine run from the installer's folder keeps its own file there (a running program's
// file cannot be removed) and removes the others.
TEST_F(UninstallRun, RunningEngineKeepsItsOwnFile) {
  fs::copy_file(setup(), stratock() / "tolvar-setup.exe");
  RunOutcome owner = run(tool("tolvar-owner").string(),
                         {"--owner-name", "tolvar-owner", "--record", record().string(), "--",
                          (stratock() / "tolvar-setup.exe").string(), "--uninstall", "--url",
                          url_, "--datetime", "self"},
                         90s);
  EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
  const std::string log = ReadText(uninstallLog("self"));
  EXPECT_EQ(ResultValue(messages()), 0) << log;
  EXPECT_TRUE(fs::exists(stratock() / "tolvar-setup.exe"));
  EXPECT_FALSE(fs::exists(stratock() / "tolvar-boot.exe"));
  EXPECT_THAT(log, HasSubstr("could not remove entry " + (stratock() / "tolvar-setup.exe").string()));
}

// A suite program running from `latest` holds the uninstall: the owner is told which program
// to close; a run ended there leaves everything installed; once it is closed, a run goes on.
TEST_F(UninstallRun, RunningProgramBlocksUntilClosed) {
  pid_t ledger = start((product_ / "latest" / "ledger" / "ledger.exe").string(), {});
  ASSERT_GT(ledger, 0);
  auto shown = [&] {
    for (const auto& text : Texts(messages(), kErrorState)) {
      if (text.find("Tolvar Buchhaltung") != std::string::npos) return true;
    }
    return false;
  };
  pid_t owner = startOwned({"--uninstall", "--url", url_, "--datetime", "blocked"});
  ASSERT_GT(owner, 0);
  ASSERT_TRUE(WaitFor(shown, 20s)) << ReadText(uninstallLog("blocked"));
  // The owner may end the run while the programs are shown.
  EXPECT_GE(Find(messages(), kCancellable, 1), 0);
  end(owner);
  std::this_thread::sleep_for(3s);  // the engine ends with its owner (watched every 2 s)
  expectSuiteInstalled();
  EXPECT_THAT(ReadText(uninstallLog("blocked")), Not(HasSubstr("stopping updater: begin")));

  fs::remove(record());
  pid_t second = startOwned({"--uninstall", "--url", url_, "--datetime", "closed"});
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitFor(shown, 20s));
  end(ledger);
  RunOutcome outcome = finish(second, 90s);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(ResultValue(messages()), 0) << ReadText(uninstallLog("closed"));
  expectSuiteRemoved();
}

// Without the package's description the module entries are not known, but the suite-wide
// removals still happen.
TEST_F(UninstallRun, MissingMetadataStillRemovesTheSuite) {
  fs::remove(meta("S1") / "install.json");
  RunOutcome owner = uninstall("nometa");
  EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
  const std::string log = ReadText(uninstallLog("nometa"));
  EXPECT_THAT(log, HasSubstr("could not load latest metadata: "));
  EXPECT_THAT(log, Not(HasSubstr("load latest metadata: end")));
  EXPECT_EQ(ResultValue(messages()), 0) << log;
  expectSuiteRemoved(false);
  EXPECT_EQ(valueOf("HKCR\\.tvledger", ""), "Tolvar.Ledger.Document");
  // No script is known, so none ran.
  EXPECT_EQ(ReadText(programData() / "tolvar-suite-scripts.journal").find("unset-environment"),
            std::string::npos);
}

// A failing script ends the run: before the environment is touched nothing is removed; after
// it, what was removed stays removed and the files stay.
class FailingScriptRun : public UninstallRun {
 protected:
  void failScriptAndUninstall(const std::string& script) {
    const fs::path installJson = meta("S1") / "install.json";
    auto json = nlohmann::json::parse(ReadText(installJson));
    json[script]["ExecutablePath"] = "scripts/fail.sh";
    std::ofstream(installJson) << json.dump(2);
    std::ofstream(product_ / "S1" / "scripts" / "fail.sh") << "#!/bin/sh\nexit 7\n";
    fs::permissions(product_ / "S1" / "scripts" / "fail.sh", fs::perms::owner_all);

    RunOutcome owner = uninstall(script);
    EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err;
    log_ = ReadText(uninstallLog(script));
    auto failures = Texts(messages(), kResult);
    ASSERT_EQ(failures.size(), 1u) << log_;
    EXPECT_THAT(failures[0], HasSubstr("custom script exited with code: 7"));
    EXPECT_THAT(log_, HasSubstr("Uninstallation Error "));
    // The files are all still there.
    EXPECT_TRUE(fs::exists(product_ / "latest" / "ledger" / "ledger.exe"));
    EXPECT_TRUE(fs::exists(product_ / kTemporarySerie));
    EXPECT_FALSE(sourceFiles().empty());
    EXPECT_TRUE(fs::exists(stratock() / "tolvar-boot.exe"));
  }
  std::string log_;
};

TEST_F(FailingScriptRun, PreUnsetScriptRemovesNothing) {
  failScriptAndUninstall("PreUnsetEnvironment");
  EXPECT_TRUE(keyExists(kSuiteKey));
  EXPECT_TRUE(keyExists(uninstallEntryKey()));
  EXPECT_FALSE(Links(desktop()).empty());
  EXPECT_THAT(log_, Not(HasSubstr("-> unset environment: begin")));
  // The suite that stays keeps its updater.
  EXPECT_THAT(log_, HasSubstr("give updater back: end"));
  EXPECT_TRUE(keyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvarUpdaterService"));
  EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
}

TEST_F(FailingScriptRun, PostUnsetScriptKeepsWhatWasRemoved) {
  failScriptAndUninstall("PostUnsetEnvironment");
  EXPECT_FALSE(keyExists(kSuiteKey));
  EXPECT_THAT(Links(desktop()), IsEmpty());
  EXPECT_THAT(log_, Not(HasSubstr("-> remove folders: begin")));
}

// The script mode re-runs the removal of the environment with a given description and leaves
// every file in place.
TEST_F(UninstallRun, ScriptModeLeavesTheFiles) {
  const fs::path custom = base_ / "custom" / "install.json";
  fs::create_directories(custom.parent_path());
  fs::copy_file(meta("S1") / "install.json", custom);
  const auto before = productEntries();
  RunOutcome owner = uninstall("script", {"--script", custom.string()});
  EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
  const std::string log = ReadText(uninstallLog("script"));
  EXPECT_EQ(ResultValue(messages()), 0) << log;
  EXPECT_THAT(log, HasSubstr("loading custom install script at path " + custom.string()));
  EXPECT_THAT(log, Not(HasSubstr("loading custom manifest script")));

  EXPECT_FALSE(keyExists(kSuiteKey));
  EXPECT_THAT(Links(desktop()), IsEmpty());
  EXPECT_THAT(ReadText(programData() / "tolvar-suite-scripts.journal"),
              HasSubstr("post-unset-environment action=uninstall"));
  EXPECT_EQ(productEntries(), before);
  EXPECT_TRUE(fs::exists(product_ / "latest" / "ledger" / "ledger.exe"));
  EXPECT_FALSE(sourceFiles().empty());
  EXPECT_TRUE(fs::exists(stratock() / "tolvar-boot.exe"));
  EXPECT_TRUE(fs::exists(stratock() / "wimlib-imagex.exe"));
  EXPECT_THAT(log, Not(HasSubstr("remove folders")));
}

// Without the installer's folder there is nothing left for the last step: it is skipped and
// the uninstall ends well (run again, it would otherwise fail for ever).
TEST_F(UninstallRun, MissingInstallerFolderIsSkipped) {
  fs::remove_all(stratock());
  RunOutcome owner = uninstall("nostratock");
  EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
  const std::string log = ReadText(uninstallLog("nostratock"));
  EXPECT_THAT(log, HasSubstr("skipping stratock files folder " + stratock().string() +
                             " because it does not exist"));
  EXPECT_THAT(log, HasSubstr("remove stratock files: end"));
  EXPECT_EQ(ResultValue(messages()), 0) << log;
  EXPECT_FALSE(keyExists(kSuiteKey));
  EXPECT_THAT(Links(desktop()), IsEmpty());
  EXPECT_THAT(productEntries(), ::testing::ElementsAre("docs"));
  EXPECT_THAT(crashReportLogs(), IsEmpty());
}

// An uninstalled machine installs again as a new one: series S1 behind `latest`.
TEST_F(UninstallRun, InstallAgainAfterUninstall) {
  RunOutcome owner = uninstall("gone");
  ASSERT_EQ(ResultValue(messages()), 0) << ReadText(uninstallLog("gone"));
  fs::remove(record());
  ASSERT_NO_FATAL_FAILURE(installSuite({"1.0.0"}, "again"));
  EXPECT_EQ(fs::read_symlink(product_ / "latest").filename(), "S1");
  EXPECT_THAT(productEntries(), ::testing::ElementsAre("S1", "docs", "latest", "stratock"));
  EXPECT_TRUE(keyExists(kSuiteKey));
  EXPECT_FALSE(Links(desktop()).empty());
}

// After a migration with stubs: --restore gives the legacy program back what the suite took;
// without it the stub goes and the backup stays beside it (backed-up registry values come back
// either way).
class LegacyUninstallRun : public UninstallRun {
 protected:
  bool withLegacy() const override { return true; }

  void uninstallLegacy(bool restore) {
    ASSERT_EQ(ReadText(backup()), "the legacy ledger program");
    ASSERT_EQ(valueOf(legacyEntry(), "SystemComponent", true), "0x1");
    ASSERT_EQ(valueOf("HKCR\\.tvledger", ""), "Tolvar.Ledger.Document");
    std::vector<std::string> args;
    if (restore) args.push_back("--restore");
    RunOutcome owner = uninstall("legacy", args);
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
    EXPECT_EQ(ResultValue(messages()), 0) << ReadText(uninstallLog("legacy"));
    expectSuiteRemoved(false);
  }

  fs::path exe() const { return legacyLedger() / "ledger.exe"; }
  fs::path backup() const { return legacyLedger() / "ledger.exe.stratock.backup"; }
  std::string legacyEntry() const {
    return "HKLM\\" + std::string(module::kWindowsUninstallKey) + "\\Tolvar";
  }
};

TEST_F(LegacyUninstallRun, RestoreGivesTheLegacyProgramBack) {
  uninstallLegacy(true);
  EXPECT_EQ(ReadText(exe()), "the legacy ledger program");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(valueOf(legacyEntry(), "SystemComponent", true), "<none>");
  EXPECT_EQ(valueOf("HKCR\\.tvledger", ""), "Legacy.Ledger");
}

TEST_F(LegacyUninstallRun, WithoutRestoreTheStubGoesAndTheBackupStays) {
  uninstallLegacy(false);
  EXPECT_FALSE(fs::exists(exe()));
  EXPECT_EQ(ReadText(backup()), "the legacy ledger program");
  EXPECT_EQ(valueOf(legacyEntry(), "SystemComponent", true), "0x1");
  // A value the suite backed up is put back all the same.
  EXPECT_EQ(valueOf("HKCR\\.tvledger", ""), "Legacy.Ledger");
}

}  // namespace
}  // namespace tolvar::e2e
