/*
 * Checks how running programs that block an installation are found, named, shown to the user and
 * waited for, and how licence states of legacy modules are stored. The detection loop is first
 * driven with invented process lists and a fake clock, which makes its probes and waits exact.
 * Later tests start real copies of a small program in chosen folders and look for them in the
 * machine's process list. The last one joins the parts: detection sends its text to the
 * error-state listener, which passes it to an owner window, until the programs are closed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/clock.h"
#include "common/configuration/configuration.h"
#include "common/module/module_fixture.h"
#include "common/module/running.h"
#include "common/utils/error_state.h"
#include "installer/interop/interop.h"
#include "installer/interop/owner_messages.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace tolvar::module {
namespace {

namespace fs = std::filesystem;
using localization::Localization;

// Expected texts are rendered from the same localized entry the code uses, so the tests fix the
// names and their order but not the wording.
std::string ProgramsToClose(std::vector<std::string> names) {
  return localization::RenderLocalization(
      Localization::ProgramsToClose, std::vector<localization::Arg>(names.begin(), names.end()));
}

// The display name exists only for en-us, which lets the naming tests reach the fallbacks with
// other locales.
model::Module LedgerModule() {
  model::Module module;
  module.Name = "tv.ledger";
  module.ExecutablePath = "Ledger/ledger.exe";
  module.DisplayName = model::Word{{"en-us", "My Ledger"}};
  return module;
}

// Collects the error-state texts that reach the listener.
class ErrorStates {
 public:
  // The listener's callback fills the list while the test reads it, so both sides take the mutex.
  explicit ErrorStates(const Logger& logger) {
    auto listening = utils::ListenErrorState(
        [this](const std::string& text) {
          std::lock_guard lock(mutex_);
          texts_.push_back(text);
          arrived_.notify_all();
        },
        logger);
    EXPECT_TRUE(listening);
  }
  // The destructor body runs before the members are destroyed, so the callback can no longer touch
  // the mutex or the list once they go away.
  ~ErrorStates() { utils::StopErrorStateListener(); }
  // The texts once `count` have arrived: a send returns when the listener has taken the
  // text, which may be before it has passed it on.
  std::vector<std::string> Texts(size_t count) {
    std::unique_lock lock(mutex_);
    // Texts that came earlier satisfy the condition at once. After ten seconds the list is
    // returned as it is, so a missing text shows as a failed comparison and not as a hang.
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= count; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
};

// All these processes share the id 100, so the tests that use them distinguish programs by name
// and path alone.
Process P(const std::string& path) {
  return Process{platform::BaseName(path), path, 100};
}

class RunningLoopTest : public testing::ModuleTest {
 protected:
  // The loop's sleeps only move this clock forward, so the tests can measure them without real
  // waiting.
  ScopedFakeClock clock_;
};

TEST_F(RunningLoopTest, ShowsProgramsLogsNewOnesAndEndsOneProbeAfterTheLast) {
  // The second round repeats the first and must send nothing. The third adds a program, the fourth
  // only loses one, and the empty fifth ends the loop.
  const std::vector<std::vector<Process>> rounds = {
      {P("/a/ledger.exe")},
      {P("/a/ledger.exe")},
      {P("/a/ledger.exe"), P("/b/wages.exe")},
      {P("/b/wages.exe")},
      {},
  };
  size_t probes = 0;
  ErrorStates states(logger_);
  auto status = detectRunningProcesses(
      CancellationToken(),
      [&] {
        // The index stops at the last, empty round: a probe too many would read a valid entry and
        // then fail the comparison with 5.
        const auto& found = rounds[std::min(probes++, rounds.size() - 1)];
        RunningProbe probe;
        probe.processes = found;
        for (const auto& p : found) probe.names.push_back(p.Name == "ledger.exe" ? "Ledger" : "Wages");
        return probe;
      },
      logger_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(probes, 5u);
  // Five probes and twelve seconds fit a wait of three seconds after each of the four rounds that
  // found a program.
  EXPECT_EQ(clock_.clock().Slept(), std::chrono::seconds(12));
  // Five rounds give four texts, because a text is sent only when the names change. The empty one
  // at the end clears the display.
  EXPECT_EQ(states.Texts(4), (std::vector<std::string>{ProgramsToClose({"Ledger"}),
                                                      ProgramsToClose({"Ledger", "Wages"}),
                                                      ProgramsToClose({"Wages"}), ""}));
  // The list is logged when a program shows up, not at every probe.
  EXPECT_EQ(LogCount("detected running processes:"), 2);
  EXPECT_TRUE(LogHas("/b/wages.exe"));
}

TEST_F(RunningLoopTest, CancelledWaitKeepsTheStateAndFailedProbeClearsIt) {
  ErrorStates states(logger_);
  CancellationToken cancel;
  // The token is cancelled before the call, yet the first probe still runs and its text is sent;
  // only the wait after it is given up.
  cancel.Cancel();
  auto cancelled = detectRunningProcesses(
      cancel, [] { return RunningProbe{{"Ledger"}, {P("/a/ledger.exe")}, Ok()}; }, logger_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "detection of running processes has been cancelled");
  EXPECT_EQ(clock_.clock().Slept(), std::chrono::seconds(0));

  // The probe carries its failure in its third member, and the loop hands that error on to the
  // caller.
  auto failed = detectRunningProcesses(
      CancellationToken(), [] { return RunningProbe{{}, {}, Error("listing failed")}; }, logger_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "listing failed");
  // One empty text follows the program's name. It comes from the failed probe; had the cancelled
  // call cleared the state as well, the texts would not match.
  EXPECT_EQ(states.Texts(2), (std::vector<std::string>{ProgramsToClose({"Ledger"}), ""}));
}

TEST(PrettifyTest, DisplayNames) {
  // The display names and the suite's table need loaded texts, and a plain TEST has no fixture to
  // do it.
  localization::InitializeLocalizedTexts("en-us");
  auto ledger = LedgerModule();
  auto nameless = LedgerModule();
  // Written as a Windows package writes it: the program's name is still "tool.exe".
  nameless.ExecutablePath = "Tools\\tool.exe";
  nameless.DisplayName = model::Word{{"fr-ch", "Outil"}};
  // The module without an en-us name stands first, so the search has to pass over it to find the
  // ledger.
  const std::vector<model::Module> modules = {nameless, ledger};
  struct Case {
    std::string name;
    std::string locale;
    std::string expected;
  };
  // The name is tried in three steps: the module's text for the locale, the suite's table, the
  // file name. For de-ch the ledger is found in the second step; tool.exe in en-us falls through
  // to the third. "Ledger.exe" matches no module because case counts, so it stays as written.
  const std::vector<Case> cases = {
      {"ledger.exe", "en-us", "My Ledger"},
      // No text for the locale: the suite's table, then the file name.
      {"ledger.exe", "de-ch", "Tolvar Buchhaltung"},
      {"tool.exe", "en-us", "tool.exe"},
      {"tool.exe", "fr-ch", "Outil"},
      {"Ledger.exe", "en-us", "Ledger.exe"},
      {"unknown.exe", "en-us", "unknown.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prettifyProcessName(P("/x/" + c.name), modules, c.locale), c.expected)
        << c.name << " " << c.locale;
  }
  // Two processes of the same program give one name, placed where the first of them was found.
  EXPECT_EQ(prettifyRunningProcesses({P("/x/ledger.exe"), P("/y/unknown.exe"), P("/z/ledger.exe")},
                                     modules, "en-us"),
            (std::vector<std::string>{"My Ledger", "unknown.exe"}));
}

TEST(TerminationStringTest, Cases) {
  struct Case {
    std::string text;
    bool ok;
    std::map<std::string, std::string> states;
  };
  // States are accepted in any case and stored in one spelling, so MIGRATED becomes Migrated,
  // while module ids keep theirs. The unknown state "done" becomes Detected, and of two entries
  // for one module the later wins. A closing semicolon is an error because it leaves an empty last
  // entry without a colon.
  const std::vector<Case> cases = {
      {"tv.ledger:MIGRATED;tv.wages:ignored", true,
       {{"tv.ledger", "Migrated"}, {"tv.wages", "Ignored"}}},
      {"tv.ledger:done", true, {{"tv.ledger", "Detected"}}},
      {"tv.ledger:detected;tv.ledger:Ignored", true, {{"tv.ledger", "Ignored"}}},
      {"TV.Ledger:migrated", true, {{"TV.Ledger", "Migrated"}}},
      {"tv.ledger", false, {}},
      {"tv.ledger:migrated:again", false, {}},
      {"", false, {}},
      {"tv.ledger:migrated;", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = extractModulesToTerminate(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      // The expected states are written as plain strings and converted to the licence state type
      // here, so the two maps can be compared.
      EXPECT_EQ(*parsed, (std::map<std::string, legacy::LicenseState>(c.states.begin(), c.states.end())));
    } else {
      EXPECT_EQ(parsed.error().message(),
                "termination string must have the form 'moduleID1:state1;moduleID2:state2;...'");
    }
  }
}

class TerminateModulesTest : public testing::ModuleTest {};

TEST_F(TerminateModulesTest, StoresTheStatesOfTheNamedModules) {
  // The first module has two licences, to show that one entry in the string changes them all; the
  // second is not named and has a different state.
  std::vector<legacy::LegacyModule> modules(2);
  modules[0].ModuleID = "tv.ledger";
  modules[0].Licenses = {{"L-1", "Detected"}, {"L-2", "Detected"}};
  modules[1].ModuleID = "tv.wages";
  modules[1].Licenses = {{"W-1", "Ignored"}};
  std::vector<float> progress;

  // The string has no state after the module id, so the call must fail before it stores anything.
  // The read that follows confirms this.
  auto bad = TerminateModules({}, "tv.ledger", modules, logger_);
  ASSERT_FALSE(bad);
  auto none = legacy::gatherHandledLegacyModuleLicenses("tv.ledger", configuration::kProductKey, logger_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto updated = TerminateModules([&](float f) { progress.push_back(f); }, "tv.ledger:migrated",
                                  modules, logger_);
  ASSERT_TRUE(updated) << updated.error().message();
  // The new states come back in the returned modules, in the order they were passed in.
  EXPECT_EQ((*updated)[0].Licenses,
            (std::vector<legacy::LegacyLicense>{{"L-1", "Migrated"}, {"L-2", "Migrated"}}));
  EXPECT_EQ((*updated)[1].Licenses, modules[1].Licenses);
  EXPECT_EQ(progress, (std::vector<float>{0.3f, 1.0f}));
  auto ledger = legacy::gatherHandledLegacyModuleLicenses("tv.ledger", configuration::kProductKey, logger_);
  // The module that was not named is stored too, with its licences unchanged.
  auto wages = legacy::gatherHandledLegacyModuleLicenses("tv.wages", configuration::kProductKey, logger_);
  ASSERT_TRUE(ledger && wages);
  EXPECT_EQ(*ledger, (*updated)[0].Licenses);
  EXPECT_EQ(*wages, modules[1].Licenses);
}

// Real programs: copies of a small program of ours started from the product's series, from a
// legacy installation folder and from elsewhere.
class RunningProgramsTest : public testing::ModuleTest {
 protected:
  void TearDown() override {
    // Programs a test did not stop itself are ended before the base class takes the machine down.
    for (auto pid : started_) {
      (void)platform::TerminateProcess(pid, 1);
      (void)platform::WaitForProcess(pid);
    }
    ModuleTest::TearDown();
  }
  // Copies the test program to `path` if it is not there yet and returns once the process list
  // shows it. Starting the same path twice gives two processes of one file. The path must be free
  // of links, because it is compared with the resolved path in the list.
  platform::DWORD Start(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    if (!fs::exists(path)) fs::copy_file(TOLVAR_TEST_SLEEPER, path);
    platform::ProcessStartInfo info;
    info.executable = path;
    auto pid = platform::CreateProcessW(info);
    EXPECT_TRUE(pid) << pid.error().message();
    started_.push_back(pid.value_or(0));
    // Until the copy runs its own image, the process list still shows the starter.
    testing::WaitUntil([&] {
      auto list = GetAllRunningProcesses(true);
      if (!list) return false;
      for (const auto& p : *list) {
        // Both are compared: the path alone could belong to an earlier start of the same file, and
        // the id alone is already listed while it still shows the starter.
        if (static_cast<platform::DWORD>(p.Pid) == started_.back() && p.Path == path) return true;
      }
      return false;
    });
    return started_.back();
  }
  // `pid` must come from Start and not have been stopped before, since the erase below needs an
  // element that is there.
  void Stop(platform::DWORD pid) {
    ASSERT_TRUE(platform::TerminateProcess(pid, 1));
    (void)platform::WaitForProcess(pid);
    // The id is forgotten so that TearDown does not end a process that no longer exists.
    started_.erase(std::find(started_.begin(), started_.end(), pid));
  }
  std::vector<platform::DWORD> started_;
};

TEST_F(RunningProgramsTest, ProductProcessesComeFromSeriesFoldersExceptTheUpdater) {
  const std::string product = deployment::ProductFolder();
  // Only this first program may be found. The second lies in a series but is the updater, the
  // third is in the product folder but in no series, and the fourth is outside the product.
  Start(product + "/S1/Ledger/ledger.exe");
  Start(product + "/S2/stratock/tolvar-update.exe");
  Start(product + "/stratock/tolvar-boot.exe");
  Start(root_ + "/elsewhere/other.exe");
  auto found = getAllRunningProductProcesses(logger_);
  ASSERT_TRUE(found) << found.error().message();
  // The count is asserted first, since the following lines read the first element.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Path, product + "/S1/Ledger/ledger.exe");
  EXPECT_EQ((*found)[0].Name, "ledger.exe");
}

TEST_F(RunningProgramsTest, LegacyProcessesAreTheMainProgramsInTheirFolders) {
  std::vector<legacy::LegacyModule> legacyModules(2);
  // Folder and program must belong to the same module. The ledger's folder also holds a helper,
  // which is not its main program, and the ledger's program also runs from the wages folder and
  // from an unrelated one; none of these three counts.
  legacyModules[0].ModuleID = "tv.ledger";
  legacyModules[0].InstallDir = root_ + "/Legacy/Ledger";
  legacyModules[1].ModuleID = "tv.wages";
  legacyModules[1].InstallDir = root_ + "/Legacy/Wages";
  Start(root_ + "/Legacy/Ledger/ledger.exe");
  Start(root_ + "/Legacy/Ledger/helper.exe");
  Start(root_ + "/Legacy/Wages/ledger.exe");
  Start(root_ + "/Other/ledger.exe");
  auto found = getAllRunningLegacyProcesses(legacyModules, logger_);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Path, root_ + "/Legacy/Ledger/ledger.exe");
}

// Programs' paths come with links resolved; folders reached through a link are compared in
// that form, for the product and for a legacy installation alike.
TEST_F(RunningProgramsTest, FoldersReachedThroughALinkStillSeeTheirPrograms) {
  // The programs are started through the real folder, while the product and the legacy module are
  // configured through the link. A plain comparison of the two texts would find neither.
  const std::string disk = root_ + "/disk";
  fs::create_directories(disk + "/Tolvar");
  fs::create_directory_symlink(disk, root_ + "/via");
  deployment::SetCustomInstallationFolder(root_ + "/via/Tolvar");
  Start(disk + "/Tolvar/S1/Ledger/ledger.exe");
  Start(disk + "/Legacy/Ledger/ledger.exe");

  auto product = getAllRunningProductProcesses(logger_);
  ASSERT_TRUE(product) << product.error().message();
  ASSERT_EQ(product->size(), 1u);
  EXPECT_EQ((*product)[0].Path, disk + "/Tolvar/S1/Ledger/ledger.exe");

  std::vector<legacy::LegacyModule> legacyModules(1);
  legacyModules[0].ModuleID = "tv.ledger";
  legacyModules[0].InstallDir = root_ + "/via/Legacy/Ledger";
  auto legacy = getAllRunningLegacyProcesses(legacyModules, logger_);
  ASSERT_TRUE(legacy) << legacy.error().message();
  ASSERT_EQ(legacy->size(), 1u);
  EXPECT_EQ((*legacy)[0].Path, disk + "/Legacy/Ledger/ledger.exe");
  // The folder setting outlives the test object, so it is put back here; the next fixture's set-up
  // resets it as well.
  deployment::SetCustomInstallationFolder("");
}

// The owner's window, as the owner channel addresses it, collecting the error states.
class OwnerWindow {
 public:
  OwnerWindow() {
    // The id is fetched before the window is created because the window's callback needs it to
    // recognise the owner's messages.
    id_ = platform::RegisterWindowMessageW(interop::kOwnerMessageName).value_or(0);
    auto window = platform::Window::Create([this](const platform::WindowMessage& m) {
      auto message = interop::DecodeOwnerMessage(m, id_);
      // Other messages, and owner messages of another kind, are left out of the list but still get
      // the same answer.
      if (message && message->type == interop::kErrorState) {
        std::lock_guard lock(mutex_);
        states_.push_back(message->text);
        arrived_.notify_all();
      }
      return platform::LRESULT{1};
    });
    EXPECT_TRUE(window);
    if (window) window_ = std::move(*window);
  }
  // Needs the window to have been created, as it is dereferenced without a check.
  std::string Handle() const { return platform::FormatWindowHandle(window_->Handle()); }
  // The error states once `count` have arrived (or after ten seconds).
  std::vector<std::string> States(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return states_.size() >= count; });
    return states_;
  }

 private:
  platform::UINT id_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> states_;
  // Declared last so that it is destroyed first: the window's callback uses the mutex, the
  // condition and the list above.
  std::unique_ptr<platform::Window> window_;
};

TEST_F(RunningProgramsTest, OwnerSeesTheProgramsUntilTheyAreClosed) {
  // Detection waits on this clock, so its probes do not cost real seconds, while the started
  // programs run in real time.
  ScopedFakeClock clock;
  OwnerWindow owner;
  // The owner's handle is set before listening starts, since the handler installed next sends the
  // texts to that window.
  ASSERT_TRUE(interop::Initialize(logger_, owner.Handle(), -1, ""));
  ASSERT_TRUE(utils::ListenErrorState(interop::ErrorStateHandler(), logger_));

  const std::string series = deployment::ProductFolder() + "/S1";
  // Two processes of one program share a single name in the text, so stopping one of them must not
  // change it.
  auto first = Start(series + "/Ledger/ledger.exe");
  auto second = Start(series + "/Ledger/ledger.exe");
  auto unknown = Start(series + "/Tools/unknown.exe");
  Start(series + "/stratock/tolvar-update.exe");
  model::InstallationConfig config;
  // Only the ledger is configured, so the other program is shown under its file name.
  config.Modules = std::vector<model::Module>{LedgerModule()};

  // Detection returns only when the programs are gone, so it runs on another thread while this one
  // closes them.
  auto waiting = std::async(std::launch::async, [&] {
    return DetectRunningModules(CancellationToken(), "en-us", config, logger_);
  });
  // Each text is awaited before the next program is stopped; otherwise one probe could see both
  // changes and an expected text would never be sent. The updater started above must not be named.
  EXPECT_EQ(owner.States(1).front(), ProgramsToClose({"My Ledger", "unknown.exe"}));
  Stop(unknown);
  EXPECT_EQ(owner.States(2).back(), ProgramsToClose({"My Ledger"}));
  Stop(first);
  // The second ledger is still running, so detection must not have finished.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Stop(second);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto status = waiting.get();
  EXPECT_TRUE(status) << status.error().message();
  // Four programs were started and three stopped, but only three texts arrive: stopping the first
  // ledger left the names as they were.
  EXPECT_EQ(owner.States(3), (std::vector<std::string>{ProgramsToClose({"My Ledger", "unknown.exe"}),
                                                       ProgramsToClose({"My Ledger"}), ""}));
  // Ends the listening while the owner's window still exists.
  utils::StopErrorStateListener();
}

}  // namespace
}  // namespace tolvar::module
