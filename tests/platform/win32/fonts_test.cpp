// Fonts on the Win32 backend: a font file in the fonts folder is added by its file name alone,
// as the engine calls it; a name that is no font file there adds nothing.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "support/windows_test.h"

namespace tolvar::platform {
namespace {

TEST(Win32FontsTest, AFontOfTheFontsFolderIsAddedByItsFileName) {
  auto fonts = SHGetSpecialFolderPathW(kCsidlFonts);
  ASSERT_TRUE(fonts) << fonts.error().message();
  const std::string file = JoinPath(*fonts, "TolvarBackendTest.ttf");
  // Debian's font under Wine; on Windows one of the system's own.
  std::string font = tolvar::testing::ReadFile(TOLVAR_TEST_FONT);
  if (font.empty()) font = tolvar::testing::ReadFile(JoinPath(*fonts, "arial.ttf"));
  ASSERT_FALSE(font.empty()) << "no font file to copy";
  tolvar::testing::WriteFile(file, font);

  EXPECT_EQ(AddFontResourceW("TolvarBackendTest.ttf"), 1);
  EXPECT_EQ(AddFontResourceW("TolvarNoSuchFont.ttf"), 0);
  tolvar::testing::WriteFile(JoinPath(*fonts, "TolvarNotAFont.ttf"), "not a font");
  EXPECT_EQ(AddFontResourceW("TolvarNotAFont.ttf"), 0);
}

// The check before a file goes to the fonts folder: a font anywhere is one, other files are
// not, and the check adds nothing that stays (a private load, let go at once).
TEST(Win32FontsTest, AFileIsCheckedForAFontWhereverItLies) {
  tolvar::testing::WindowsTempFolder folder;
  std::string font = tolvar::testing::ReadFile(TOLVAR_TEST_FONT);
  if (font.empty()) {
    auto fonts = SHGetSpecialFolderPathW(kCsidlFonts);
    ASSERT_TRUE(fonts) << fonts.error().message();
    font = tolvar::testing::ReadFile(JoinPath(*fonts, "arial.ttf"));
  }
  ASSERT_FALSE(font.empty()) << "no font file to copy";
  tolvar::testing::WriteFile(folder.Path("Checked.ttf"), font);
  tolvar::testing::WriteFile(folder.Path("NotAFont.ttf"), "not a font");

  EXPECT_TRUE(IsFontFile(folder.Path("Checked.ttf")));
  EXPECT_FALSE(IsFontFile(folder.Path("NotAFont.ttf")));
  EXPECT_FALSE(IsFontFile(folder.Path("Missing.ttf")));
  // Nothing holds the checked file: it can go at once.
  EXPECT_TRUE(DeleteFileW(folder.Path("Checked.ttf")));
}

}  // namespace
}  // namespace tolvar::platform
