/*
 * Checks shortcut files in three ways: by saving them and loading them back, by loading damaged
 * bytes, and by having the lnkinfo tool read one. CreateShortcut serves both directions: for a
 * path with no file it gives a shortcut with an empty target, and for an existing file it gives
 * the stored fields or an error. Nothing reaches the disk until Save is called, so the tests set
 * the fields first, save, and then open the same path again.
 */
#include "platform/shell_link.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/helper_process.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace tolvar::platform {
namespace {

struct LinkCase {
  std::string target;
  std::string arguments;
  std::string description;
  std::string workingDirectory;
};

TEST(ShellLinks, SavedLinksLoadBackThroughCreateShortcut) {
  const std::string folder = testing::MakeTempFolder("links");
  const std::string root = MachineRoot();
  // The cases cover quotes and spaces in arguments, a target outside the machine root and a link
  // with no target at all. The snowman has no place in a Western code page, so that description
  // survives only if it is stored as Unicode.
  const LinkCase cases[] = {
      {root + "/Program Files/Tolvar/latest/ledger.exe", "--open \"a b\"", "Tolvar Ledger",
       root + "/Program Files/Tolvar/latest"},
      {root + "/Program Files/Tolvar/latest/Comptabilité générale.exe", "", "Comptabilité ☃", root},
      {"/opt/outside/tool", "", "", ""},
      {"", "", "only a description", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A separate number for each case keeps the paths unused. With a repeated name CreateShortcut
    // would load the previous link, and the check for an empty TargetPath would fail.
    const std::string path = folder + "/" + std::to_string(index++) + ".lnk";
    auto fresh = CreateShortcut(path);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->TargetPath, "");
    fresh->TargetPath = c.target;
    fresh->Arguments = c.arguments;
    fresh->Description = c.description;
    fresh->WorkingDirectory = c.workingDirectory;
    ASSERT_TRUE(fresh->Save().has_value());

    auto loaded = CreateShortcut(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->FullName, path);
    EXPECT_EQ(loaded->TargetPath, c.target);
    EXPECT_EQ(loaded->Arguments, c.arguments);
    EXPECT_EQ(loaded->Description, c.description);
    EXPECT_EQ(loaded->WorkingDirectory, c.workingDirectory);
  }
}

TEST(ShellLinks, FilesThatAreNotLinksGiveError13) {
  const std::string folder = testing::MakeTempFolder("badlinks");
  WshShortcut good(folder + "/good.lnk");
  good.TargetPath = MachineRoot() + "/Windows/notepad.exe";
  good.Description = "Notepad";
  std::vector<uint8_t> bytes = EncodeShellLink(good);
  // The fixed header of a shell link takes 76 bytes, so a cut at 90 leaves the header whole and
  // breaks off 14 bytes into what follows. The range is valid only while the encoding has at least
  // 90 bytes.
  const std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + 90);
  std::vector<uint8_t> wrongClass = bytes;
  // Bytes 0 to 3 hold the header size and the class identifier starts at byte 4. XOR with 0xFF
  // flips every bit, so the byte is certain to differ.
  wrongClass[4] ^= 0xFF;
  for (const auto& content : {std::vector<uint8_t>{'h', 'i'}, truncated, wrongClass}) {
    testing::WriteFile(folder + "/bad.lnk", std::string(content.begin(), content.end()));
    auto loaded = CreateShortcut(folder + "/bad.lnk");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().OSCode(), kErrorInvalidData) << loaded.error().message();
  }
}

TEST(ShellLinks, LnkinfoReadsOurLinks) {
  if (!std::filesystem::exists("/usr/bin/lnkinfo")) GTEST_SKIP() << "lnkinfo is not installed";
  const std::string folder = testing::MakeTempFolder("lnkinfo");
  const std::string root = MachineRoot();
  std::filesystem::create_directories(root + "/Program Files/Tolvar/latest");
  testing::WriteFile(root + "/Program Files/Tolvar/latest/ledger.exe", "MZ");
  auto shortcut = CreateShortcut(folder + "/Tolvar Ledger.lnk");
  ASSERT_TRUE(shortcut.has_value());
  shortcut->TargetPath = root + "/Program Files/Tolvar/latest/ledger.exe";
  shortcut->WorkingDirectory = root + "/Program Files/Tolvar/latest";
  shortcut->Description = "Tolvar Ledger";
  shortcut->Arguments = "--silent";
  ASSERT_TRUE(shortcut->Save().has_value());

  ProcessStartInfo info;
  info.executable = "lnkinfo";
  info.arguments = {folder + "/Tolvar Ledger.lnk"};
  auto outcome = RunProcess(info);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(outcome->exitCode, 0) << outcome->standardError;
  const std::string& text = outcome->standardOutput;
  // The target was given under the machine root but must appear as a path on drive C:. The tabs
  // follow lnkinfo's column layout, and the relative path is matched only by its beginning because
  // the rest depends on where the temporary folder lies.
  for (const char* expected :
       {"Local path\t\t\t: C:\\Program Files\\Tolvar\\latest\\ledger.exe",
        "Working directory\t\t: C:\\Program Files\\Tolvar\\latest", "Description\t\t\t: Tolvar Ledger",
        "Command line arguments\t\t: --silent", "Relative path\t\t\t: ..\\"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace tolvar::platform
