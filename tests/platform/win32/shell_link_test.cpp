// Shell links on the Win32 backend: every field saved and loaded by the shell's link object,
// an existing link opened and saved again keeps its target, and files that are missing or not
// links.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/shell_link.h"
#include "support/windows_test.h"

namespace tolvar::platform {
namespace {

using tolvar::testing::WindowsTempFolder;
using tolvar::testing::WriteFile;

class Win32ShellLinkTest : public ::testing::Test {
 protected:
  WindowsTempFolder folder_;
};

TEST_F(Win32ShellLinkTest, EveryFieldIsSavedAndLoaded) {
  WriteFile(folder_.Path("Grand livre\\ledger.exe"), "program");
  struct Case {
    std::string name;
    std::string target;
    std::string arguments;
    std::string description;
    std::string workingDirectory;
  };
  const Case cases[] = {
      {"plain.lnk", folder_.Path("Grand livre\\ledger.exe"), "", "Ledger", folder_.Path("Grand livre")},
      {"Comptabilité générale.lnk", folder_.Path("Grand livre\\ledger.exe"), "--mode \"année 2026\" -x",
       "Comptabilité – générale", folder_.Root()},
      // A target that does not exist (yet) is kept as given.
      {"later.lnk", folder_.Path("S2\\wages.exe"), "--later", "Salaires", folder_.Path("S2")},
  };
  for (const Case& c : cases) {
    WshShortcut shortcut(folder_.Path(c.name));
    shortcut.TargetPath = c.target;
    shortcut.Arguments = c.arguments;
    shortcut.Description = c.description;
    shortcut.WorkingDirectory = c.workingDirectory;
    Status saved = shortcut.Save();
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();

    auto loaded = CreateShortcut(folder_.Path(c.name));
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->FullName, folder_.Path(c.name));
    EXPECT_EQ(loaded->TargetPath, c.target) << c.name;
    EXPECT_EQ(loaded->Arguments, c.arguments) << c.name;
    EXPECT_EQ(loaded->Description, c.description) << c.name;
    EXPECT_EQ(loaded->WorkingDirectory, c.workingDirectory) << c.name;
  }
}

TEST_F(Win32ShellLinkTest, AnExistingLinkOpenedAndSavedKeepsItsTargetOrTakesTheNewOne) {
  const std::string path = folder_.Path("ledger.lnk");
  WshShortcut first(path);
  first.TargetPath = folder_.Path("S1\\ledger.exe");
  first.Description = "Ledger";
  ASSERT_TRUE(first.Save());

  // Opened and saved unchanged: the target stays (the automation object writes it empty on
  // some systems).
  auto opened = CreateShortcut(path);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->Save());
  auto again = CreateShortcut(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->TargetPath, folder_.Path("S1\\ledger.exe"));
  EXPECT_EQ(again->Description, "Ledger");

  // Opened and given a new target: the new one is stored.
  again->TargetPath = folder_.Path("S2\\ledger.exe");
  ASSERT_TRUE(again->Save());
  auto retargeted = CreateShortcut(path);
  ASSERT_TRUE(retargeted);
  EXPECT_EQ(retargeted->TargetPath, folder_.Path("S2\\ledger.exe"));
}

TEST_F(Win32ShellLinkTest, MissingFileGivesANewObjectAndOtherFilesAreInvalid) {
  auto fresh = CreateShortcut(folder_.Path("none.lnk"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->FullName, folder_.Path("none.lnk"));
  EXPECT_TRUE(fresh->TargetPath.empty());
  EXPECT_FALSE(tolvar::testing::Exists(folder_.Path("none.lnk")));
  EXPECT_TRUE(CreateShortcut(folder_.Path("no folder\\none.lnk")));

  WriteFile(folder_.Path("text.lnk"), "this is not a shell link");
  auto invalid = CreateShortcut(folder_.Path("text.lnk"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().OSCode(), kErrorInvalidData) << invalid.error().message();

  // Saving where no folder exists fails and says where.
  WshShortcut nowhere(folder_.Path("no folder\\x.lnk"));
  nowhere.TargetPath = folder_.Path("x.exe");
  Status saved = nowhere.Save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find(folder_.Path("no folder\\x.lnk")), std::string::npos);
}

}  // namespace
}  // namespace tolvar::platform
