/*
 * Runs the shortcut code on the folders of a test machine and reads the result back from the
 * links, the folders and the log. The fixture provides two modules with program files: ledger_
 * asks for a desktop and a start-menu shortcut, wages_ for the start menu only. Tests place links
 * of their own beforehand, because what happens to an existing link depends on where it points and
 * not just on its name. Several tests repeat a call, with the log cleared in between, to show that
 * a second run leaves correct shortcuts as they are.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "common/environment/environment.h"
#include "common/module/module_fixture.h"
#include "common/shortcuts/shell_link.h"
#include "common/shortcuts/shortcuts.h"
#include "platform/process.h"
#include "platform/shell_link.h"

namespace tolvar::shortcuts {
namespace {

namespace fs = std::filesystem;

// exe is relative to the latest folder. The locale passed to the update picks the display name,
// which becomes both the link's file name and its description.
model::Module MakeModule(const std::string& name, const std::string& exe, const std::string& fr,
                         const std::string& en, bool desktop, bool startMenu) {
  model::Module module;
  module.Name = name;
  module.ExecutablePath = exe;
  module.DisplayName = model::Word{{"fr-ch", fr}, {"en-us", en}};
  module.DesktopShortcut = desktop;
  module.StartMenuShortcut = startMenu;
  return module;
}

class ShortcutsTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The content does not matter, but the file must exist: a module without its program gets no
    // shortcut.
    WriteText(InLatest("Ledger/ledger.exe"), "program");
    WriteText(InLatest("Wages/wages.exe"), "program");
    ledger_ = MakeModule("tv.ledger", "Ledger/ledger.exe", "Comptabilité", "Ledger", true, true);
    wages_ = MakeModule("tv.wages", "Wages/wages.exe", "Salaires", "Wages", false, true);
  }
  std::string Desktop() const { return environment::CommonDesktopFolder(); }
  std::string StartMenu() const { return environment::CommonStartMenuFolder(); }
  // The form in which resolveShortcutUnsafe returns a target, with forward slashes. In the link
  // itself it is a Windows path, as the lnkinfo check shows.
  std::string LedgerTarget() const { return deployment::LatestFolder() + "/Ledger/ledger.exe"; }
  std::string WagesTarget() const { return deployment::LatestFolder() + "/Wages/wages.exe"; }
  model::InstallationConfig Config(std::vector<model::Module> modules) const {
    model::InstallationConfig config;
    config.Modules = std::move(modules);
    return config;
  }
  // A shortcut written directly through the platform layer.
  static void PlaceShortcut(const std::string& path, const std::string& target) {
    // Tests name profile folders and sub-folders that do not exist yet, so the parents are created
    // before saving.
    fs::create_directories(fs::path(path).parent_path());
    platform::WshShortcut shortcut(path);
    shortcut.TargetPath = target;
    ASSERT_TRUE(shortcut.Save());
  }
  // For log lines whose end is not fixed by the test, such as those that close with an error text.
  bool LogHasPrefix(const std::string& prefix) const {
    for (const auto& l : LogLines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  model::Module ledger_;
  model::Module wages_;
};

TEST_F(ShortcutsTest, CreatedWhereAskedAndReadBack) {
  auto broken = MakeModule("tv.invoicing", "Invoicing/missing.exe", "Facturation", "Invoicing",
                           true, true);
  // Succeeds although one module cannot get its shortcuts. That module stands in the middle, so
  // the checks on wages_ also show that the work goes on after it.
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("fr-ch", Config({ledger_, broken, wages_}), logger_));

  // The suite's own start-menu folder is made as well, but the links of the modules stand beside
  // it, directly in the start menu.
  EXPECT_TRUE(fs::is_directory(StartMenu() + "/Tolvar"));
  const std::string desktopLink = Desktop() + "/Comptabilité.lnk";
  auto data = resolveShortcutUnsafe(desktopLink);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->Target, LedgerTarget());
  EXPECT_EQ(data->WorkingDir, deployment::LatestFolder() + "/Ledger");
  EXPECT_EQ(data->Description, "Comptabilité");
  EXPECT_TRUE(fs::exists(StartMenu() + "/Comptabilité.lnk"));
  EXPECT_TRUE(fs::exists(StartMenu() + "/Salaires.lnk"));
  EXPECT_FALSE(fs::exists(Desktop() + "/Salaires.lnk"));
  // The module whose program is missing gets none, and says so once per folder.
  EXPECT_FALSE(fs::exists(Desktop() + "/Facturation.lnk"));
  EXPECT_FALSE(fs::exists(StartMenu() + "/Facturation.lnk"));
  EXPECT_TRUE(LogHasPrefix("could not create desktop shortcut for module tv.invoicing: "));
  EXPECT_TRUE(LogHasPrefix("could not create startmenu shortcut for module tv.invoicing: "));
  EXPECT_TRUE(LogHas("Creating shortcut " + desktopLink + " pointing to " + LedgerTarget()));

  // Another reader of the format sees the same shortcut, with Windows paths of drive C:.
  platform::ProcessStartInfo info;
  // A separate program that has to be installed where the tests run.
  info.executable = "lnkinfo";
  info.arguments = {desktopLink};
  auto outcome = platform::RunProcess(info);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->exitCode, 0) << outcome->standardError;
  EXPECT_NE(outcome->standardOutput.find("C:\\Program Files\\Tolvar\\latest\\Ledger\\ledger.exe"),
            std::string::npos)
      << outcome->standardOutput;
  EXPECT_NE(outcome->standardOutput.find("C:\\Program Files\\Tolvar\\latest\\Ledger"),
            std::string::npos);
  EXPECT_NE(outcome->standardOutput.find("Comptabilité"), std::string::npos);
}

// A display name comes from the package: made into a file name, it cannot place the shortcut
// anywhere but in its folder.
TEST_F(ShortcutsTest, DisplayNamesNeverLeadOutOfTheFolder) {
  // Used for both languages, so the outcome does not depend on the locale.
  const std::string climbing = "../../../escaped";
  auto module = MakeModule("tv.ledger", "Ledger/ledger.exe", climbing, climbing, true, false);
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("fr-ch", Config({module}), logger_));

  EXPECT_FALSE(fs::exists(root_ + "/escaped.lnk"));
  std::vector<fs::path> created;
  for (const auto& entry : fs::directory_iterator(Desktop())) created.push_back(entry.path());
  // Exactly one link: the name was changed to fit the folder, and the shortcut was neither dropped
  // nor placed elsewhere.
  ASSERT_EQ(created.size(), 1u);
  auto data = resolveShortcutUnsafe(created.front().string());
  ASSERT_TRUE(data) << data.error().message();
  // Only the file name is altered; the description keeps the display name as it came.
  EXPECT_EQ(data->Description, climbing);
  EXPECT_EQ(data->Target, LedgerTarget());

  for (const std::string name : {"..", "a/b", "a\\b", "...\\..", "x..y"}) {
    const std::string file = ShortcutFileName(name);
    EXPECT_EQ(file.find_first_of("/\\"), std::string::npos) << name;
    // The 4 characters of ".lnk" are left out, because a name that ends in a dot would form ".."
    // together with the dot of the extension.
    EXPECT_EQ(file.substr(0, file.size() - 4).find(".."), std::string::npos) << name << " " << file;
    EXPECT_TRUE(file.ends_with(".lnk")) << name;
  }
  EXPECT_EQ(ShortcutFileName("Tolvar Ledger"), "Tolvar Ledger.lnk");
}

TEST_F(ShortcutsTest, RightShortcutLeftAloneRenamedOnLocaleChangeRetargeted) {
  auto config = Config({ledger_});
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("fr-ch", config, logger_));
  const std::string french = Desktop() + "/Comptabilité.lnk";
  // Compared after the second run: an unchanged time shows that the file was not written again,
  // even with the same content.
  const auto written = fs::last_write_time(french);

  // Without this, the "Creating shortcut" line of the first run would fail the checks below.
  ClearLog();
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("fr-ch", config, logger_));
  EXPECT_EQ(fs::last_write_time(french), written);
  EXPECT_FALSE(LogHasPrefix("Creating shortcut"));
  EXPECT_FALSE(LogHasPrefix("Deleting shortcut"));

  ClearLog();
  // Only the locale has changed. The link gets the English name and description, keeps its target,
  // and the French one must be gone, or the desktop would show the module twice.
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("en-us", config, logger_));
  EXPECT_FALSE(fs::exists(french));
  auto english = resolveShortcutUnsafe(Desktop() + "/Ledger.lnk");
  ASSERT_TRUE(english);
  EXPECT_EQ(english->Target, LedgerTarget());
  EXPECT_EQ(english->Description, "Ledger");
  EXPECT_TRUE(LogHas("updating shortcut localized name from " + french + " to at " + Desktop() +
                     "/Ledger.lnk"));

  // A shortcut of that name pointing elsewhere is written again.
  PlaceShortcut(Desktop() + "/Ledger.lnk", WagesTarget());
  ClearLog();
  // The wrong target is still a program of the suite, so the link counts as the suite's and is
  // overwritten. With a target outside the suite it would be left alone, as the next test shows.
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("en-us", config, logger_));
  EXPECT_EQ(resolveShortcutUnsafe(Desktop() + "/Ledger.lnk")->Target, LedgerTarget());
  EXPECT_TRUE(LogHasPrefix("updating shortcut at " + Desktop() + "/Ledger.lnk (old: " +
                           WagesTarget()));
}

// A shortcut of another program under a module's name keeps its name and target through
// install, repeated installs and uninstall; the module's shortcut takes the next free name.
// A target that only holds the suite's folder in its text is not the suite's.
TEST_F(ShortcutsTest, ShortcutsOfOtherProgramsAreLeftAlone) {
  const std::string elsewhere = root_ + "/Program Files/Other/other.exe";
  // LedgerTarget() is appended whole, so the suite's path stands in the middle of this one and not
  // at its start. A search for the folder anywhere in the text would take the link for the
  // suite's.
  const std::string lookalike = root_ + "/Backup" + LedgerTarget();
  PlaceShortcut(Desktop() + "/Ledger.lnk", elsewhere);
  PlaceShortcut(Desktop() + "/Ledger (2).lnk", lookalike);
  // The third kind of foreign file, one that cannot be read as a link at all. With three names
  // taken, the module gets "Ledger (4).lnk".
  WriteText(Desktop() + "/Ledger (3).lnk", "not a shell link");
  auto config = Config({ledger_});

  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("en-us", config, logger_));
  EXPECT_EQ(resolveShortcutUnsafe(Desktop() + "/Ledger.lnk")->Target, elsewhere);
  EXPECT_EQ(resolveShortcutUnsafe(Desktop() + "/Ledger (2).lnk")->Target, lookalike);
  EXPECT_EQ(ReadAll(Desktop() + "/Ledger (3).lnk"), "not a shell link");
  const std::string own = Desktop() + "/Ledger (4).lnk";
  EXPECT_EQ(resolveShortcutUnsafe(own)->Target, LedgerTarget());
  EXPECT_TRUE(LogHas("Leaving the shortcut " + Desktop() + "/Ledger.lnk alone: it points to " +
                     elsewhere + ", outside the suite's folders"));
  EXPECT_TRUE(LogHas("The shortcut of module tv.ledger is named " + own + ", as " + Desktop() +
                     "/Ledger.lnk is not the module's"));

  ClearLog();
  // The second run has to recognise "Ledger (4).lnk" as the module's own. Otherwise it would add a
  // "(5)" or delete and create the link each time.
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("en-us", config, logger_));
  EXPECT_FALSE(LogHasPrefix("Creating shortcut"));
  EXPECT_FALSE(LogHasPrefix("Deleting shortcut"));

  // Uninstalling makes the same distinction: of four files with similar names, only the one that
  // points into the suite goes.
  ASSERT_TRUE(RemoveCommonUserShortcuts(logger_));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(resolveShortcutUnsafe(Desktop() + "/Ledger.lnk")->Target, elsewhere);
  EXPECT_EQ(resolveShortcutUnsafe(Desktop() + "/Ledger (2).lnk")->Target, lookalike);
  EXPECT_EQ(ReadAll(Desktop() + "/Ledger (3).lnk"), "not a shell link");
}

// Two modules of one program, and two programs under one display name: each module keeps a
// shortcut of its own, from the first run on, and across a change of language.
TEST_F(ShortcutsTest, EachModuleKeepsItsOwnShortcut) {
  // The same program as ledger_ under another name, so the target alone cannot tell whose link it
  // is.
  auto twin = MakeModule("tv.twin", "Ledger/ledger.exe", "Jumeau", "Twin", true, false);
  // The opposite case: another program with ledger_'s name in both languages. ledger_ comes first
  // in the configuration and has the plain name; this one gets "(2)".
  auto namesake = MakeModule("tv.namesake", "Wages/wages.exe", "Comptabilité", "Ledger", true,
                             false);
  auto config = Config({ledger_, twin, namesake});
  // Lists the whole desktop, so that a surplus link fails the comparison just as a missing one
  // does.
  auto targets = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(Desktop())) {
      found[entry.path().filename().string()] =
          resolveShortcutUnsafe(entry.path().string())->Target;
    }
    return found;
  };
  // The desktop is not emptied between the locales: the first English run starts from the French
  // links and has to rename all three.
  for (const char* locale : {"fr-ch", "en-us"}) {
    SCOPED_TRACE(locale);
    const bool french = std::string_view(locale) == "fr-ch";
    const std::map<std::string, std::string> expected = {
        {french ? "Comptabilité.lnk" : "Ledger.lnk", LedgerTarget()},
        {french ? "Jumeau.lnk" : "Twin.lnk", LedgerTarget()},
        {french ? "Comptabilité (2).lnk" : "Ledger (2).lnk", WagesTarget()}};
    for (int run = 0; run < 3; ++run) {
      ClearLog();
      ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts(locale, config, logger_));
      EXPECT_EQ(targets(), expected) << run;
      // The first run of a locale may have old names to replace. Later runs have nothing to do; a
      // deletion there would mean that modules take links from each other.
      if (run > 0) {
        EXPECT_FALSE(LogHasPrefix("Deleting shortcut")) << run;
      }
    }
  }
}

TEST_F(ShortcutsTest, SearchByTargetIgnoresAccentsAndCaseButNotUpperCaseExtension) {
  const std::string folder = root_ + "/links";
  // a matches in spite of its accent and capitals, b is left out for its extension alone, c for
  // its target, and e because it is no link. d matches too, but only a recursive search reaches
  // it.
  PlaceShortcut(folder + "/a.lnk", "/Data/CAFÉ/App.exe");
  PlaceShortcut(folder + "/b.LNK", "/data/cafe/app.exe");
  PlaceShortcut(folder + "/c.lnk", "/data/other/app.exe");
  PlaceShortcut(folder + "/sub/d.lnk", "/data/cafe/app.exe");
  WriteText(folder + "/e.lnk", "not a shell link");

  auto flat = GetShortcutsPointingToTarget(folder, "/data/Café/", false, logger_);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].Path, folder + "/a.lnk");
  // An unreadable link is logged and passed over; it does not end the search.
  EXPECT_TRUE(LogHasPrefix("could not retrieve shortcut data for " + folder + "/e.lnk: "));

  // The search text now has no accent and still finds CAFÉ in a.lnk.
  auto deep = GetShortcutsPointingToTarget(folder, "/data/cafe/", true, logger_);
  std::vector<std::string> paths;
  for (const auto& s : deep) paths.push_back(s.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{folder + "/a.lnk", folder + "/sub/d.lnk"}));

  // A folder that does not exist gives an empty result and no failure.
  EXPECT_TRUE(GetShortcutsPointingToTarget(root_ + "/absent", "/data", true, logger_).empty());
}

// A top folder that cannot be read (a link to itself): the walk names the entry with what is
// known of it, then gives up.
TEST_F(ShortcutsTest, UnreadableTopFolderIsLoggedWithItsEntryThenTheWalkEnds) {
  const std::string loop = root_ + "/loop";
  // A link to itself cannot be resolved by any account, whereas a folder closed by its permissions
  // could still be read by root.
  fs::create_symlink(loop, loop);
  EXPECT_TRUE(GetShortcutsPointingToTarget(loop, "/data", true, logger_).empty());
  const auto lines = LogLines();
  auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("Path : \"" + loop + "\", Error : ");
  });
  ASSERT_NE(at, lines.end()) << ReadAll(logPath_);
  // Size and mode are those of the link itself, not of a target. The size of a symbolic link is
  // the length of the path it holds, here loop.size().
  EXPECT_TRUE(at->ends_with(", File : &{loop " + std::to_string(loop.size()) + " Lrwxrwxrwx} "))
      << *at;
  // Starts from the entry's line, so the closing message must come after it.
  EXPECT_NE(std::find_if(at, lines.end(),
                         [&](const std::string& line) {
                           return line.starts_with("Error walking folder \"" + loop +
                                                   "\" recursively : ");
                         }),
            lines.end())
      << ReadAll(logPath_);
}

TEST_F(ShortcutsTest, RemovalReachesSubFoldersAndKeepsForeignFiles) {
  ASSERT_TRUE(CreateOrUpdateCommonUserShortcuts("fr-ch", Config({ledger_, wages_}), logger_));
  // Made by a user or a script, deep in the start menu.
  PlaceShortcut(StartMenu() + "/Tolvar/Outils/Salaires (copie).lnk", WagesTarget());
  PlaceShortcut(StartMenu() + "/Other/other.lnk", "/elsewhere/app.exe");
  // Points to the suite, yet it stays: as in the search by target, only the lower-case extension
  // counts.
  PlaceShortcut(Desktop() + "/upper.LNK", LedgerTarget());

  ASSERT_TRUE(RemoveCommonUserShortcuts(logger_));
  EXPECT_FALSE(fs::exists(Desktop() + "/Comptabilité.lnk"));
  EXPECT_FALSE(fs::exists(StartMenu() + "/Comptabilité.lnk"));
  EXPECT_FALSE(fs::exists(StartMenu() + "/Salaires.lnk"));
  EXPECT_FALSE(fs::exists(StartMenu() + "/Tolvar/Outils/Salaires (copie).lnk"));
  EXPECT_TRUE(fs::exists(StartMenu() + "/Other/other.lnk"));
  EXPECT_TRUE(fs::exists(Desktop() + "/upper.LNK"));
  EXPECT_TRUE(LogHas("Deleting shortcut " + Desktop() + "/Comptabilité.lnk"));
  // The now empty sub-folder keeps "Tolvar" from being empty.
  EXPECT_TRUE(fs::exists(StartMenu() + "/Tolvar"));

  // The copy in Outils is already deleted, so without this folder Tolvar is empty and the next
  // call removes it. The test deletes Outils by hand because the removal takes away links, but not
  // a sub-folder it did not make.
  fs::remove(StartMenu() + "/Tolvar/Outils");
  ASSERT_TRUE(RemoveCommonUserShortcuts(logger_));
  EXPECT_FALSE(fs::exists(StartMenu() + "/Tolvar"));
  // Nothing left to remove: still a success.
  ASSERT_TRUE(RemoveCommonUserShortcuts(logger_));
}

TEST_F(ShortcutsTest, ProfileShortcutsUpdatedNeverCreated) {
  const std::string users = environment::UsersFolder();
  for (const char* name : {"anna", "bruno", "carla"}) fs::create_directories(users + "/" + name);
  // Anna's shortcut has the French name, Bruno's file of that name cannot be read, Carla has
  // none.
  PlaceShortcut(users + "/anna/Desktop/Comptabilité.lnk", LedgerTarget());
  WriteText(users + "/bruno/Desktop/Ledger.lnk", "damaged");

  // Succeeds for all three profiles, although Bruno's file cannot be read and Carla has no Desktop
  // folder.
  ASSERT_TRUE(UpdateUserProfileFolderModuleShortcut("Desktop", "en-us", ledger_, {ledger_}, logger_));

  EXPECT_FALSE(fs::exists(users + "/anna/Desktop/Comptabilité.lnk"));
  auto anna = resolveShortcutUnsafe(users + "/anna/Desktop/Ledger.lnk");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->Target, LedgerTarget());
  // A file at the name that is no shell link is not the suite's: it stays as it was.
  EXPECT_EQ(ReadAll(users + "/bruno/Desktop/Ledger.lnk"), "damaged");
  EXPECT_TRUE(LogHasPrefix("Leaving the shortcut " + users + "/bruno/Desktop/Ledger.lnk alone: "));
  // In the common folders a taken name leads to the next free one. Here Bruno had no shortcut of
  // the module, so there is nothing to rename and none is added.
  EXPECT_FALSE(fs::exists(users + "/bruno/Desktop/Ledger (2).lnk"));
  EXPECT_FALSE(fs::exists(users + "/carla/Desktop"));

  // The start-menu folder of a profile is relative to it.
  const std::string menu = environment::RelativeStartMenuFolder();
  // This name is neither the French nor the English one, so the link can only be recognised by its
  // target.
  PlaceShortcut(users + "/carla/" + menu + "/Old name.lnk", LedgerTarget());
  ASSERT_TRUE(UpdateUserProfileFolderModuleShortcut(menu, "fr-ch", ledger_, {ledger_}, logger_));
  EXPECT_TRUE(fs::exists(users + "/carla/" + menu + "/Comptabilité.lnk"));
  // Anna has no such folder, and the update does not make one for her.
  EXPECT_FALSE(fs::exists(users + "/anna/" + menu));
}

}  // namespace
}  // namespace tolvar::shortcuts
