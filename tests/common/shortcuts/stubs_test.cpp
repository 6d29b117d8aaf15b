/*
 * Exercises the replacement of an installed legacy program by a stub, and its undoing, on three
 * real paths: the legacy executable, its backup beside it and the stub in the package. SetUp
 * prepares one legacy record and two configured modules; tests change these members directly and
 * call the functions again. Short file contents such as "stub v1" tell which file has ended up at
 * which path, and log lines tell why a step was skipped. One test runs a real process in place of
 * the legacy program and follows the error state through a listener.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/clock.h"
#include "common/module/module_fixture.h"
#include "common/shortcuts/stubs.h"
#include "common/utils/error_state.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tolvar::shortcuts {
namespace {

namespace fs = std::filesystem;

class StubsTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    legacyDir_ = root_ + "/Program Files (x86)/Norvane/Ledger";
    legacyExe_ = legacyDir_ + "/ledger.exe";
    // The suffix follows the complete file name, so ledger.exe becomes ledger.exe.stratock.backup
    // in the same folder.
    backup_ = legacyExe_ + ".stratock.backup";
    // A stub is named after its module, not after the program it replaces: tv.ledger.exe ends up
    // as ledger.exe.
    stub_ = deployment::LatestFolder() + "/stratock/stubs/tv.ledger.exe";
    WriteText(legacyExe_, "legacy ledger v1");
    WriteText(stub_, "stub v1");

    model::Module ledger;
    ledger.Name = "tv.ledger";
    ledger.DisplayName = model::Word{{"fr-ch", "Comptabilité"}};
    model::Module wages;
    // Configured but without a legacy record, so each run also passes through the branch that
    // skips such modules.
    wages.Name = "tv.wages";
    config_.Modules = std::vector<model::Module>{ledger, wages};
    // The variable has to resolve to the stratock folder under the latest folder for stub_ to be
    // found.
    config_.SpecialFolders.Stubs = "%STRATOCK_DIR%/stubs";

    legacy::LegacyModule installed;
    installed.ModuleID = "tv.ledger";
    installed.InstallDir = legacyDir_;
    // With "Migrated" the work may go on; tests set "Detected" for a migration that is still
    // undecided.
    installed.Licenses = {{"L-1", "Migrated"}};
    legacy_ = {installed};
  }
  // Reads the members at the moment of the call, so a test alters legacy_ or config_ first and
  // then calls this.
  Status Create(bool incomplete = false) {
    return CreateOrUpdateLegacyModulesStubs(legacy_, incomplete, false, "fr-ch", config_,
                                            model::Manifest{}, logger_);
  }

  std::string legacyDir_, legacyExe_, backup_, stub_;
  model::InstallationConfig config_;
  std::vector<legacy::LegacyModule> legacy_;
};

TEST_F(StubsTest, LegacyProgramBackedUpOnceAndReplaced) {
  ASSERT_TRUE(Create());
  EXPECT_EQ(ReadAll(legacyExe_), "stub v1");
  EXPECT_EQ(ReadAll(backup_), "legacy ledger v1");
  // The stub is moved out of the package, not copied. Its absence is what the next run meets.
  EXPECT_FALSE(fs::exists(stub_));
  EXPECT_TRUE(LogHas("Backuping legacy exe " + legacyExe_));
  EXPECT_TRUE(LogHas("Coyping stub from " + stub_ + " to " + legacyExe_));
  EXPECT_TRUE(LogHas("Skipping creating or updating stub for module tv.wages because no legacy software has been found"));

  // The stub left the package: nothing to do.
  ClearLog();
  ASSERT_TRUE(Create());
  EXPECT_TRUE(LogHas("Skipping stub for module tv.ledger because no stub has been found or has already been copied"));

  // The same stub again.
  WriteText(stub_, "stub v1");
  ClearLog();
  ASSERT_TRUE(Create());
  EXPECT_TRUE(LogHas("Skipping update of stub for module tv.ledger because it has not changed"));
  // An unchanged stub is not moved, so it remains in the package.
  EXPECT_TRUE(fs::exists(stub_));

  // A new stub replaces the old one; the backup keeps the legacy program.
  WriteText(stub_, "stub v2");
  ClearLog();
  ASSERT_TRUE(Create());
  EXPECT_EQ(ReadAll(legacyExe_), "stub v2");
  // The backup is made once. A second one at this point would put "stub v1" in place of the sole
  // copy of the legacy program.
  EXPECT_EQ(ReadAll(backup_), "legacy ledger v1");
  EXPECT_FALSE(LogHas("Backuping legacy exe " + legacyExe_));
}

// The stubs folder as a Windows package writes it; one leading out of the series would put a
// file of anybody's in place of the legacy program: refused.
TEST_F(StubsTest, StubsFolderIsAPackagePath) {
  WriteText(root_ + "/elsewhere/tv.ledger.exe", "not a stub");
  // Written with backslashes, which must count as separators here, or the path would look like one
  // odd file name and not climb at all.
  config_.SpecialFolders.Stubs = "..\\..\\..\\elsewhere";
  auto refused = Create();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("leads out of"), std::string::npos)
      << refused.error().message();
  // The refusal comes before the legacy program is touched.
  EXPECT_EQ(ReadAll(legacyExe_), "legacy ledger v1");

  config_.SpecialFolders.Stubs = "%STRATOCK_DIR%\\stubs";
  ASSERT_TRUE(Create());
  EXPECT_EQ(ReadAll(legacyExe_), "stub v1");
}

TEST_F(StubsTest, NothingBeforeTheMigrationIsDecidedOrWithoutLegacyProgram) {
  legacy_[0].Licenses = {{"L-1", "Detected"}};
  ASSERT_TRUE(Create(/*incomplete=*/true));
  EXPECT_TRUE(LogHas("Skip creating or updating stub for module tv.ledger because it has not been migrated or ignored yet"));
  EXPECT_EQ(ReadAll(legacyExe_), "legacy ledger v1");

  fs::remove(legacyExe_);
  // The licence still says "Detected", but the incomplete flag is now false, so the run gets as
  // far as looking for the legacy executable.
  ASSERT_TRUE(Create());
  EXPECT_TRUE(LogHas("Skipping stub for module tv.ledger because legacy exe has not been found"));
  EXPECT_TRUE(fs::exists(stub_));

  // A legacy record of a program outside the known five ends the work with its error.
  WriteText(legacyExe_, "legacy ledger v1");
  // Inserted at the front so that it is handled before tv.ledger. The ledger's stub and program
  // are both in place again, so the program left untouched at the end proves that the error
  // stopped the loop.
  config_.Modules->insert(config_.Modules->begin(), model::Module{.Name = "tv.unknown"});
  legacy_.push_back(legacy::LegacyModule{.ModuleID = "tv.unknown", .InstallDir = legacyDir_});
  auto failed = Create();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("tv.unknown"), std::string::npos) << failed.error().message();
  EXPECT_EQ(ReadAll(legacyExe_), "legacy ledger v1");
}

TEST_F(StubsTest, RunningLegacyProgramIsToBeClosedBeforeItsStubArrives) {
  ScopedFakeClock clock;
  // Guards states, which the listener fills while the test reads it. The callback refers to these
  // locals, so the listener is stopped before the test ends.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> states;
  auto listening = utils::ListenErrorState(
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        states.push_back(text);
        arrived.notify_all();
      },
      logger_);
  ASSERT_TRUE(listening);
  // fs::copy_file fails when its destination exists, so the text file from SetUp has to go first.
  // A real executable is needed here because it will be run.
  fs::remove(legacyExe_);
  fs::copy_file(TOLVAR_TEST_SLEEPER, legacyExe_);
  platform::ProcessStartInfo info;
  info.executable = legacyExe_;
  auto pid = platform::CreateProcessW(info);
  ASSERT_TRUE(pid) << pid.error().message();
  // Waits until the process is listed under its program name. If creation began earlier, it might
  // not find the program running and would not ask for it to be closed.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto found = platform::SnapshotProcesses();
    if (!found) return false;
    for (const auto& p : *found) {
      if (p.th32ProcessID == *pid && p.szExeFile == "ledger.exe") return true;
    }
    return false;
  }));

  // Creation blocks until the program is closed, and this test is the one to close it, so the call
  // needs a thread of its own.
  auto creating = std::async(std::launch::async, [&] { return Create(); });
  {
    std::unique_lock lock(mutex);
    // The predicate covers a state that arrived before the wait began, as well as spurious
    // wake-ups.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !states.empty(); }));
    EXPECT_EQ(states.front(),
              localization::RenderLocalization(localization::Localization::ProgramsToClose,
                                               {std::string("Comptabilité")}));
  }
  // A timeout is the expected result: after 300 ms of real time, creation must still be waiting
  // for the program to end.
  EXPECT_EQ(creating.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(platform::TerminateProcess(*pid, 1));
  (void)platform::WaitForProcess(*pid);
  // Bounded, because get() alone would hang the test run if creation never finished.
  ASSERT_EQ(creating.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto created = creating.get();
  EXPECT_TRUE(created) << created.error().message();
  EXPECT_EQ(ReadAll(legacyExe_), "stub v1");
  EXPECT_EQ(ReadAll(backup_), ReadAll(TOLVAR_TEST_SLEEPER));
  {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return states.size() >= 2; });
    // The first element is compared with itself, so this checks the rest: exactly two states, the
    // second one empty, meaning that the request to close the program was withdrawn.
    EXPECT_EQ(states, (std::vector<std::string>{states.front(), ""}));
  }
  utils::StopErrorStateListener();
}

// Does without the fixture, so the localized texts are loaded here before any is rendered.
TEST(StubMoveFailureTest, AccessDeniedAsksToCloseTheProgram) {
  localization::InitializeLocalizedTexts("en-us");
  auto wrap = stubMoveFailure("Comptabilité");
  const std::string close = localization::RenderLocalization(
      localization::Localization::ProgramsToClose, {std::string("Comptabilité")});
  // As the retrying move words its failures: the readable system error is the cause.
  auto failure = [](platform::DWORD code, const std::string& path) {
    // Puts the code into the text too, as in "system text (5)", so the message contains digits
    // just as a path can.
    Error cause = Error::OS(code, "system text (" + std::to_string(code) + ")");
    return Wrapf(cause, "error moving file {} to x: {}", path, cause);
  };
  EXPECT_EQ(wrap(failure(5, "/a/stub.exe")).message(), close);
  // Other failures are shown as they are, whatever digits their paths hold.
  EXPECT_EQ(wrap(failure(32, "/S5/stub.exe")).message(), failure(32, "/S5/stub.exe").message());
  // An error without a system code passes through unchanged.
  EXPECT_EQ(wrap(Error("disk 5 is full")).message(), "disk 5 is full");
}

TEST_F(StubsTest, RemovalWithAndWithoutRestore) {
  ASSERT_TRUE(Create());
  ClearLog();
  // Without restore the legacy path is left empty, but the backup stays, so the later call can
  // still bring the program back.
  RemoveLegacyModulesStubs(legacy_, false, false, /*restoreLegacy=*/false, config_, logger_);
  EXPECT_FALSE(fs::exists(legacyExe_));
  EXPECT_EQ(ReadAll(backup_), "legacy ledger v1");
  EXPECT_TRUE(LogHas("Removing stub for legacy module tv.ledger"));
  EXPECT_TRUE(LogHas("Skipping removing stub for module tv.wages because no legacy software has been found"));

  RemoveLegacyModulesStubs(legacy_, false, false, /*restoreLegacy=*/true, config_, logger_);
  EXPECT_EQ(ReadAll(legacyExe_), "legacy ledger v1");
  // Restoring moves the backup back and leaves no second copy.
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(LogHas("Restoring stub for legacy module tv.ledger"));

  // Undecided: left alone; an unknown legacy program: logged, and the next one is handled.
  legacy_[0].Licenses = {{"L-1", "Detected"}};
  RemoveLegacyModulesStubs(legacy_, true, false, false, config_, logger_);
  EXPECT_TRUE(LogHas("Skip removing stub for module tv.ledger because it has not been migrated or ignored yet"));
  EXPECT_TRUE(fs::exists(legacyExe_));

  config_.Modules->insert(config_.Modules->begin(), model::Module{.Name = "tv.unknown"});
  legacy_[0].Licenses = {{"L-1", "Migrated"}};
  legacy_.push_back(legacy::LegacyModule{.ModuleID = "tv.unknown", .InstallDir = legacyDir_});
  // Returns no status, so failures show up in the log alone. Unlike creation, it goes on after the
  // unknown module at the front: the ledger's executable is gone afterwards.
  RemoveLegacyModulesStubs(legacy_, false, false, false, config_, logger_);
  bool logged = false;
  for (const auto& line : LogLines()) logged = logged || line.starts_with("Error removing stub for module tv.unknown: ");
  EXPECT_TRUE(logged);
  EXPECT_FALSE(fs::exists(legacyExe_));
}

}  // namespace
}  // namespace tolvar::shortcuts
