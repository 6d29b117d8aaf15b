// The engine's steps that meet the Windows shell and scheduler, run against the real system:
// what they leave where Windows keeps it, and what they log where Wine stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "common/deployment/paths.h"
#include "common/deployment/repair_task.h"
#include "common/deployment/series.h"
#include "common/environment/environment.h"
#include "common/localization/localization.h"
#include "common/module/fonts.h"
#include "common/shortcuts/shell_link.h"
#include "common/shortcuts/shortcuts.h"
#include "common/utils/registry.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/messages.h"
#include "platform/shell_link.h"
#include "platform/tasks.h"
#include "support/log_lines.h"
#include "support/windows_test.h"

namespace tolvar {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::UnderWine;
using testing::WineNote;
using testing::WriteFile;

// Drives the engine's task, link, shortcut and font steps from a per-test temporary folder, then
// reads the result back through the platform layer and compares the log the step wrote. SetUp
// points the product at that folder before a step runs, and TearDown undoes it, because the
// override and the environment caches live outside the fixture and would reach the next test. The
// log counts as a result: several tests demand its exact lines, or none. Where Wine behaves
// differently, a test asserts Wine's own outcome instead of skipping, so a change there shows up
// as a failure.
class WindowsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment::ResetEnvironmentCachesForTests();
    localization::InitializeLocalizedTexts("en-us");
    // Must come before ProductFolder() is asked for below, so that the folder created is the one
    // under the temporary folder.
    deployment::SetCustomInstallationFolder(folder_.Path("Tolvar"));
    ASSERT_TRUE(platform::CreateDirectories(deployment::ProductFolder()));
    logPath_ = folder_.Path("test.log");
    logger_ = Logger::FileLogger(logPath_);
  }
  void TearDown() override {
    deployment::SetCustomInstallationFolder("");
    environment::ResetEnvironmentCachesForTests();
  }

  // The log lines so far, without their time stamps.
  std::vector<std::string> LogLines() const {
    // Reads the file again on each call, so a check sees what was logged up to that moment.
    return testing::LogLinesOf(logPath_);
  }
  // Matches a whole line; use LogHasPrefix when the end of the line varies, or to prove that no
  // line of a kind was written.
  bool LogHas(const std::string& line) const {
    for (const auto& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool LogHasPrefix(const std::string& prefix) const {
    for (const auto& l : LogLines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // Lets the next step be judged on its own lines: logger_ stays in use and later lines are
  // expected in a new file at the same path. The result is dropped because there may be no file
  // yet when nothing was logged.
  void ClearLog() { (void)platform::DeleteFileW(logPath_); }

  static bool RepairTaskExists() {
    auto service = platform::TaskService::Connect();
    // False means either that the scheduler could not be reached or that the task is not there; a
    // caller that expects false needs a working scheduler for the answer to mean the latter.
    return service && service->GetTask(std::string(deployment::kRepareTaskPath)).has_value();
  }

  // Declared before logger_, and so destroyed after it: the logger is gone before the folder its
  // file lies in.
  testing::WindowsTempFolder folder_;
  std::string logPath_;
  Logger logger_;
};

// ---- the repair task ----------------------------------------------------------------------

TEST_F(WindowsIntegrationTest, RepairTaskIsRegisteredReplacedAndRemoved) {
  deployment::taskSchedulerSafeAction(deployment::ensureRepareScheduledTask, logger_);
  // The second call meets the task the first one registered, and must replace it without an error
  // or a log line.
  deployment::taskSchedulerSafeAction(deployment::ensureRepareScheduledTask, logger_);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(LogLines().empty()) << LogLines().front();
  ASSERT_TRUE(RepairTaskExists());
  auto service = platform::TaskService::Connect();
  ASSERT_TRUE(service);
  // GetTask's result is dereferenced unchecked; the ASSERT on RepairTaskExists above is what
  // allows it.
  auto xml = service->GetTask(std::string(deployment::kRepareTaskPath))->Xml();
  ASSERT_TRUE(xml) << xml.error().message();
  EXPECT_NE(xml->find("<Description>Ensure any TolvarUpdaterService update is repared in case "
                      "there is a problem during the process.</Description>"),
            std::string::npos)
      << *xml;
  const std::string command = "<Command>" + deployment::BootstrapperPath() + "</Command>";
  if (UnderWine()) {
    WineNote("the repair task is stored without its triggers and action: it would never run");
    // Asserts the absence on purpose: once Wine stores the action, this fails and shows that the
    // branch is out of date.
    EXPECT_EQ(xml->find(command), std::string::npos) << *xml;
  } else {
    EXPECT_NE(xml->find(command), std::string::npos) << *xml;
  }

  deployment::taskSchedulerSafeAction(deployment::removeScheduledTask, logger_);
  EXPECT_FALSE(RepairTaskExists());
  if (UnderWine()) {
    WineNote("stopping the task is not implemented: logged, and the task is deleted all the same");
    // Compares the full list, so a failed stop may add this one line and nothing else, while the
    // check above proves that the deletion still went ahead.
    EXPECT_EQ(LogLines(), std::vector<std::string>{
                              "could not stop registered TolvarUpdaterTaskRepare scheduled task: "
                              "Not implemented"});
  } else {
    EXPECT_TRUE(LogLines().empty()) << LogLines().front();
  }

  // Nothing left to remove.
  ClearLog();
  deployment::taskSchedulerSafeAction(deployment::removeScheduledTask, logger_);
  // The lookup fails first, so there is one line about getting the task and none about stopping
  // it. The second half is the system's own text for a file that is not found.
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "could not get registered TolvarUpdaterTaskRepare scheduled task: "
                            "The system cannot find the file specified."});
}

TEST_F(WindowsIntegrationTest, StoppedSchedulerIsLoggedByBothOperations) {
  // Makes the connection itself fail, the step both operations share, while the real service is
  // left alone.
  ASSERT_TRUE(platform::SetMachineSetting(platform::MachineRoot(), "task-scheduler", "unavailable"));
  deployment::taskSchedulerSafeAction(deployment::ensureRepareScheduledTask, logger_);
  deployment::taskSchedulerSafeAction(deployment::removeScheduledTask, logger_);
  // Has to precede RepairTaskExists below, which also answers false when it cannot connect and
  // would then prove nothing about the task.
  ASSERT_TRUE(platform::SetMachineSetting(platform::MachineRoot(), "task-scheduler", ""));
  const std::string line =
      "could not connect to task scheduler: The Task Scheduler service is not running.";
  // One line for each operation: the first failure is logged and does not keep the second from
  // running.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{line, line}));
  EXPECT_FALSE(RepairTaskExists());
}

// ---- the `latest` link --------------------------------------------------------------------

TEST_F(WindowsIntegrationTest, LatestLinkIsMadeAndReplacedOrTheFailureSaysWhy) {
  const std::string s1 = deployment::SerieFolder("S1");
  const std::string s2 = deployment::SerieFolder("S2");
  // The contents differ so that a read through `latest` tells which series it leads to: "one" for
  // S1, "two" for S2.
  WriteFile(platform::JoinPath(s1, "stratock\\tolvar-update.exe"), "one");
  WriteFile(platform::JoinPath(s2, "stratock\\tolvar-update.exe"), "two");
  const std::string latest = deployment::LatestFolder();

  Status first = deployment::EnsureLatestLink(s1, logger_);
  if (UnderWine()) {
    WineNote("no directory link can be made (CreateSymbolicLinkW makes none, junctions are "
             "refused): the `latest` step fails with the backend's error");
    ASSERT_FALSE(first);
    // The call that makes the link reports success here, so the error can only come from looking
    // for the link afterwards; the path in the text shows which link was meant.
    EXPECT_NE(first.error().message().find(
                  "the system reported the directory link as created, but no link exists at " + latest),
              std::string::npos)
        << first.error().message();
    EXPECT_FALSE(Exists(latest));
    // A `latest` that was never made does not count as broken, and the failed step leaves no
    // repair task behind either.
    EXPECT_FALSE(deployment::IsLatestBroken());
    EXPECT_FALSE(RepairTaskExists());
    EXPECT_EQ(ReadFile(platform::JoinPath(s1, "stratock\\tolvar-update.exe")), "one");
    // The rest replaces an existing link, which cannot be had here.
    return;
  }
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*platform::ReadLink(latest), s1);

  Status second = deployment::EnsureLatestLink(s2, logger_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*platform::ReadLink(latest), s2);
  // No older link stays beside the new one, and the repair task is gone too once the replacement
  // has succeeded.
  EXPECT_FALSE(Exists(deployment::LatestOldFolder()));
  EXPECT_FALSE(RepairTaskExists());
  // Replacing the link must leave the folder it used to point at untouched: S1 still reads "one",
  // while the same file through `latest` now reads "two".
  EXPECT_EQ(ReadFile(platform::JoinPath(s1, "stratock\\tolvar-update.exe")), "one");
  EXPECT_EQ(ReadFile(platform::JoinPath(latest, "stratock\\tolvar-update.exe")), "two");
}

// ---- shortcuts ------------------------------------------------------------------------------

model::Module Ledger() {
  // Two display names make the shortcut's file name depend on the locale: "Comptabilité.lnk" for
  // fr-ch, "Ledger.lnk" for en-us. Both shortcut flags are on, so a test that wants one place only
  // turns the other off.
  model::Module module;
  module.Name = "tv.ledger";
  module.ExecutablePath = "Ledger\\ledger.exe";
  module.DisplayName = model::Word{{"fr-ch", "Comptabilité"}, {"en-us", "Ledger"}};
  module.DesktopShortcut = true;
  module.StartMenuShortcut = true;
  return module;
}

TEST_F(WindowsIntegrationTest, ShortcutsInTheCommonAndUserFoldersAreMadeFoundUpdatedAndRemoved) {
  // `latest` as a plain folder: these steps only read through it.
  const std::string target = platform::JoinPath(deployment::LatestFolder(), "Ledger\\ledger.exe");
  WriteFile(target, "program");
  model::InstallationConfig config;
  config.Modules = std::vector<model::Module>{Ledger()};
  const std::string desktop = environment::CommonDesktopFolder();
  const std::string startMenu = environment::CommonStartMenuFolder();

  ASSERT_TRUE(shortcuts::CreateOrUpdateCommonUserShortcuts("fr-ch", config, logger_));
  for (const std::string& folder : {desktop, startMenu}) {
    auto data = shortcuts::resolveShortcutUnsafe(platform::JoinPath(folder, "Comptabilité.lnk"));
    ASSERT_TRUE(data) << folder << ": " << data.error().message();
    EXPECT_EQ(data->Target, target);
    // The program starts in its own folder, not in the folder of the shortcut.
    EXPECT_EQ(data->WorkingDir, platform::DirName(target));
    EXPECT_EQ(data->Description, "Comptabilité");
  }
  EXPECT_TRUE(platform::Lstat(platform::JoinPath(startMenu, "Tolvar")).has_value());
  // The flag decides whether folders below are searched as well; the start menu check after the
  // uninstall passes true to reach "Tolvar\Extra.lnk".
  auto found = shortcuts::GetShortcutsPointingToTarget(desktop, deployment::LatestFolder(), false, logger_);
  // Stops the test here if the count is wrong, so found[0] below is never read from an empty list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, platform::JoinPath(desktop, "Comptabilité.lnk"));

  // A user's own shortcuts (desktop, start menu) are renamed with the locale, never created.
  auto users = environment::GetAllUsers();
  ASSERT_TRUE(users) << users.error().message();
  const std::string me = platform::JoinPath(environment::UsersFolder(), platform::CurrentUserName());
  const std::string userDesktop = platform::JoinPath(me, environment::RelativeDesktopFolder());
  const std::string userStartMenu = platform::JoinPath(me, environment::RelativeStartMenuFolder());
  for (const std::string& folder : {userDesktop, userStartMenu}) {
    // The profile may lack these folders, and Save needs one to write into.
    ASSERT_TRUE(platform::CreateDirectories(folder));
    platform::WshShortcut own(platform::JoinPath(folder, "Comptabilité.lnk"));
    own.TargetPath = target;
    ASSERT_TRUE(own.Save());
  }
  // Only the locale differs from the shortcut's present name, so the old file must go and
  // "Ledger.lnk" must appear with the same target.
  ASSERT_TRUE(shortcuts::UpdateUserProfileFolderModuleShortcut(environment::RelativeDesktopFolder(),
                                                               "en-us", Ledger(), *config.Modules,
                                                               logger_));
  ASSERT_TRUE(shortcuts::UpdateUserProfileFolderModuleShortcut(
      environment::RelativeStartMenuFolder(), "en-us", Ledger(), *config.Modules, logger_));
  for (const std::string& folder : {userDesktop, userStartMenu}) {
    EXPECT_FALSE(Exists(platform::JoinPath(folder, "Comptabilité.lnk"))) << folder;
    auto renamed = shortcuts::resolveShortcutUnsafe(platform::JoinPath(folder, "Ledger.lnk"));
    ASSERT_TRUE(renamed) << folder << ": " << renamed.error().message();
    EXPECT_EQ(renamed->Target, target);
  }

  // Uninstall: every suite shortcut of the common folders goes, one made by someone else
  // deeper in the start menu too, and the empty "Tolvar" folder.
  platform::WshShortcut extra(platform::JoinPath(startMenu, "Tolvar\\Extra.lnk"));
  // Its name matches no module and only its target lies in the suite, so its removal shows that
  // the uninstall goes by target, not by name.
  extra.TargetPath = target;
  ASSERT_TRUE(extra.Save());
  ASSERT_TRUE(shortcuts::RemoveCommonUserShortcuts(logger_));
  EXPECT_TRUE(shortcuts::GetShortcutsPointingToTarget(desktop, deployment::LatestFolder(), false, logger_).empty());
  EXPECT_TRUE(shortcuts::GetShortcutsPointingToTarget(startMenu, deployment::LatestFolder(), true, logger_).empty());
  EXPECT_FALSE(Exists(platform::JoinPath(startMenu, "Tolvar")));
  // The uninstall of the common folders does not reach into user profiles.
  EXPECT_TRUE(Exists(platform::JoinPath(userDesktop, "Ledger.lnk")));
}

// A shortcut of another program under the module's name keeps its name and target; the
// module's own takes the next name and is the only one the uninstall removes.
TEST_F(WindowsIntegrationTest, AnotherProgramsShortcutUnderTheModulesNameIsLeftAlone) {
  const std::string target = platform::JoinPath(deployment::LatestFolder(), "Ledger\\ledger.exe");
  WriteFile(target, "program");
  const std::string other = folder_.Path("Other\\other.exe");
  WriteFile(other, "another program");
  const std::string desktop = environment::CommonDesktopFolder();
  const std::string taken = platform::JoinPath(desktop, "Comptabilité.lnk");
  const std::string own = platform::JoinPath(desktop, "Comptabilité (2).lnk");
  platform::WshShortcut foreign(taken);
  // Same file name as the module's shortcut but a target outside the suite, which is all that
  // tells the two apart.
  foreign.TargetPath = other;
  ASSERT_TRUE(foreign.Save());
  model::Module ledger = Ledger();
  // Leaves the desktop as the only place where the names can collide.
  ledger.StartMenuShortcut = false;
  model::InstallationConfig config;
  config.Modules = std::vector<model::Module>{ledger};

  // The first run finds the name taken and makes "Comptabilité (2).lnk"; the second finds both
  // files present and must leave each with its target.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(shortcuts::CreateOrUpdateCommonUserShortcuts("fr-ch", config, logger_));
    auto kept = shortcuts::resolveShortcutUnsafe(taken);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->Target, other) << run;
    auto made = shortcuts::resolveShortcutUnsafe(own);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->Target, target) << run;
  }
  // Covers both runs: neither the other program's shortcut nor the module's own was deleted and
  // made again.
  EXPECT_FALSE(LogHasPrefix("Deleting shortcut"));

  ASSERT_TRUE(shortcuts::RemoveCommonUserShortcuts(logger_));
  EXPECT_FALSE(Exists(own));
  EXPECT_TRUE(Exists(taken));
  (void)platform::DeleteFileW(taken);
}

// ---- fonts ---------------------------------------------------------------------------------

TEST_F(WindowsIntegrationTest, FontGoesToTheFontsFolderAndKeyAndTheWindowsAreTold) {
  std::string font = ReadFile(TOLVAR_TEST_FONT);
  // Falls back to a font of the system when the test font gives no content; a real font is needed,
  // since the install step refuses other files.
  if (font.empty()) font = ReadFile(platform::JoinPath(environment::FontsFolder(), "arial.ttf"));
  ASSERT_FALSE(font.empty()) << "no font file to copy";
  WriteFile(platform::JoinPath(deployment::LatestFolder(), "stratock\\fonts\\TolvarSans.ttf"), font);
  model::InstallationConfig config;
  // The variable has to resolve to the "stratock" folder below `latest`, where the file was just
  // written, or the font would not be found.
  config.Fonts = std::vector<model::Font>{{"Tolvar Sans (TrueType)", "%STRATOCK_DIR%\\fonts\\TolvarSans.ttf"}};

  // A window of this process counts the font-change broadcasts.
  std::atomic<int> fontChanges = 0;
  // The handler holds fontChanges by reference, which is sound because the window is declared
  // later and so destroyed first. The counter is atomic in case messages are handled on another
  // thread.
  auto window = platform::Window::Create([&](const platform::WindowMessage& message) {
    if (message.message == platform::kWmFontChange) ++fontChanges;
    return platform::LRESULT{0};
  });
  ASSERT_TRUE(window) << window.error().message();

  ASSERT_TRUE(module::InstallFonts(nullptr, config, model::Manifest{}, logger_));
  EXPECT_TRUE(LogHas("Installing font Tolvar Sans (TrueType)"));
  EXPECT_EQ(ReadFile(platform::JoinPath(environment::FontsFolder(), "TolvarSans.ttf")), font);
  auto registered = utils::GetRegistryStringValue("HKLM", module::kWindowsFontsKey,
                                                  "Tolvar Sans (TrueType)", false);
  // Two layers: the outer one says that the registry could be read, the inner one that the value
  // exists.
  ASSERT_TRUE(registered && *registered);
  // The key holds the bare file name, not the full path, for a file in the fonts folder.
  EXPECT_EQ(**registered, "TolvarSans.ttf");
  EXPECT_FALSE(LogHasPrefix("Could not install font"));
  EXPECT_FALSE(LogHasPrefix("Could not broadcast fonts changed message"));
  // Read straight after the install returns, without waiting, so the broadcast must have been
  // delivered by then, and once only.
  EXPECT_EQ(fontChanges.load(), 1);

  // Installed once: the next install skips it and tells no one.
  ClearLog();
  ASSERT_TRUE(module::InstallFonts(nullptr, config, model::Manifest{}, logger_));
  EXPECT_TRUE(LogHas("Skipping installation of font Tolvar Sans (TrueType) because it is already installed"));
  EXPECT_FALSE(LogHasPrefix("Could not broadcast"));
  // Still 1, the count from the first install: a run that installs nothing sends no broadcast.
  EXPECT_EQ(fontChanges.load(), 1);
}

// A package file that is no font never reaches the fonts folder, nor the font key.
TEST_F(WindowsIntegrationTest, FileThatIsNoFontStaysOutOfTheFontsFolder) {
  WriteFile(platform::JoinPath(deployment::LatestFolder(), "fonts\\TolvarBroken.ttf"), "not a font");
  model::InstallationConfig config;
  config.Fonts = std::vector<model::Font>{{"Tolvar Broken (TrueType)", "fonts\\TolvarBroken.ttf"}};

  // Succeeds although the font is refused: a bad font file is logged and skipped, and does not
  // fail the installation.
  ASSERT_TRUE(module::InstallFonts(nullptr, config, model::Manifest{}, logger_));
  EXPECT_TRUE(LogHas("Skipping installation of font Tolvar Broken (TrueType) because its file "
                     "fonts\\TolvarBroken.ttf is not a font"));
  EXPECT_FALSE(Exists(platform::JoinPath(environment::FontsFolder(), "TolvarBroken.ttf")));
  auto registered = utils::GetRegistryStringValue("HKLM", module::kWindowsFontsKey,
                                                  "Tolvar Broken (TrueType)", false);
  ASSERT_TRUE(registered);
  // The read itself worked, as the line above requires, so an empty inner value means that the
  // font was not registered.
  EXPECT_FALSE(*registered);
}

}  // namespace
}  // namespace tolvar
