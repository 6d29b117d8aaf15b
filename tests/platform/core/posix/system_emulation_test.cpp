// What only the emulated machine shows: its facts follow the machine's setup (version,
// edition, user), its folders lie below the machine root, shell notifications are recorded,
// fonts are checked with FreeType.
#include "platform/system.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/test_support.h"
#include "../test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

// The engine's "is the machine at least this version" test.
Result<bool> AtLeast(DWORD major, DWORD minor, DWORD build, uint16_t sp, DWORD typeMask) {
  uint64_t mask = 0;
  // The mask gives all four fields the same greater-or-equal condition, whatever typeMask holds.
  // Which fields are compared is left to typeMask, so the cases below can leave out the build or
  // the service pack without building another mask.
  for (DWORD bit : {kVerMajorVersion, kVerMinorVersion, kVerBuildNumber, kVerServicePackMajor}) {
    mask = VerSetConditionMask(mask, bit, kVerGreaterEqual);
  }
  OSVERSIONINFOEXW info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.dwBuildNumber = build;
  info.wServicePackMajor = sp;
  return VerifyVersionInfoW(info, typeMask, mask);
}

// Major, minor and service pack are compared in that order, and the first field that differs
// decides. The build has to pass separately. A typeMask without fields, or a field without a
// condition, is an error and not a plain false.
TEST(SystemEmulation, VerifyVersionInfoComparesLikeWindows) {
  struct Case {
    std::string machine;
    DWORD major, minor, build;
    uint16_t sp;
    DWORD typeMask;
    bool expected;
  };
  const DWORD all = kVerMajorVersion | kVerMinorVersion | kVerBuildNumber | kVerServicePackMajor;
  const DWORD mm = kVerMajorVersion | kVerMinorVersion;
  // The first string is the machine's version, with an optional fourth part for the service pack:
  // 6.1.7601.1 has service pack 1 and 6.1.7601 has none. That part alone turns the same request
  // for 6.1.7601 sp1 from true to false.
  const Case cases[] = {
      {"10.0.19045", 10, 0, 0, 0, mm, true},
      {"10.0.19045", 6, 1, 0, 0, mm, true},
      {"10.0.19045", 10, 1, 0, 0, mm, false},
      {"10.0.19045", 10, 0, 19041, 0, mm | kVerBuildNumber, true},
      {"10.0.19045", 10, 0, 22000, 0, mm | kVerBuildNumber, false},
      {"10.0.19045", 10, 0, 19041, 0, all, true},
      {"10.0.19045", 10, 0, 19045, 1, all, false},   // same version, no service pack
      {"10.0.19045", 6, 1, 7601, 1, all, true},      // a higher major decides alone
      {"6.1.7601.1", 6, 1, 7601, 1, all, true},
      {"6.1.7601", 6, 1, 7601, 1, all, false},
      {"6.1.7601.1", 6, 2, 0, 0, mm, false},
      {"6.3.9600", 6, 2, 9200, 0, all, true},
      // The build is compared on its own, not as part of the version.
      {"6.3.9600", 6, 2, 9999, 0, all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine + " vs " + std::to_string(c.major) + "." + std::to_string(c.minor) +
                 "." + std::to_string(c.build) + " sp" + std::to_string(c.sp));
    // A new machine for each row, made current before the check runs, because VerifyVersionInfoW
    // takes no machine argument and answers for the current one.
    TempMachine machine({c.machine, false, "User"});
    auto result = AtLeast(c.major, c.minor, c.build, c.sp, c.typeMask);
    // The result is tested before it is dereferenced, so a failed call reports its message and is
    // not mistaken for a false answer.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.expected);
  }
  TempMachine machine;
  EXPECT_EQ(AtLeast(10, 0, 0, 0, 0).error().OSCode(), kErrorInvalidParameter);
  OSVERSIONINFOEXW info;
  EXPECT_EQ(VerifyVersionInfoW(info, kVerMajorVersion, 0).error().OSCode(), kErrorInvalidParameter);
  // Greater, not equal: equal majors hand the decision to the minor version.
  info.dwMajorVersion = 10;
  // The inner call's mask is passed to the outer one, so the conditions for major and minor add up
  // in a single value.
  uint64_t greater = VerSetConditionMask(VerSetConditionMask(0, kVerMajorVersion, kVerGreater),
                                         kVerMinorVersion, kVerGreater);
  // Only the major version is selected here, so the equal tens have no later field to go to and 10
  // > 10 fails.
  EXPECT_FALSE(*VerifyVersionInfoW(info, kVerMajorVersion, greater));
  info.dwMajorVersion = 9;
  // 10 > 9 already decides in the major field, so the minor version cannot turn the answer round
  // although it is selected too.
  EXPECT_TRUE(*VerifyVersionInfoW(info, kVerMajorVersion | kVerMinorVersion, greater));
}

TEST(SystemEmulation, ServerEditionAndSpecialFolders) {
  {
    // The block ends this machine before the default one below is set up, so the two are not alive
    // together. The user name given here must turn up in the documents path.
    TempMachine server({"10.0.20348", true, "Admin"});
    EXPECT_TRUE(*IsOS(kOsAnyServer));
    EXPECT_EQ(*SHGetSpecialFolderPathW(kCsidlPersonal), server.Path("Users/Admin/Documents"));
  }
  TempMachine m;
  EXPECT_FALSE(*IsOS(kOsAnyServer));
  const std::pair<int, std::string> folders[] = {
      {kCsidlProgramFiles, "Program Files"},
      {kCsidlCommonAppData, "ProgramData"},
      {kCsidlCommonDesktopDirectory, "Users/Public/Desktop"},
      {kCsidlCommonPrograms, "ProgramData/Microsoft/Windows/Start Menu/Programs"},
      {kCsidlPersonal, "Users/User/Documents"},
      {kCsidlFonts, "Windows/Fonts"},
      {kCsidlWindows, "Windows"},
  };
  for (const auto& [csidl, relative] : folders) {
    auto path = SHGetSpecialFolderPathW(csidl);
    ASSERT_TRUE(path) << csidl;
    EXPECT_EQ(*path, m.Path(relative));
    // The path alone is not enough: the folder must exist on the fresh machine, so the setup has
    // to create each one in the table.
    EXPECT_TRUE(Stat(*path)->isDirectory) << relative;
  }
  EXPECT_EQ(SHGetSpecialFolderPathW(9999).error().OSCode(), kErrorFileNotFound);
}

TEST(SystemEmulation, ShellNotificationsGoToTheDebugOutput) {
  TempMachine m;
  const std::string out = m.Path("debug.log");
  // The log lies below the machine root and is switched off again before it is read back. The
  // expected text shows that a string without a line break gets one, and that the shell
  // notification goes through the same output with its event and flags in hex.
  tolvar::testing::SetDebugOutputFile(out);
  OutputDebugStringW("first line");
  ASSERT_TRUE(SHChangeNotify(kShcneAssocChanged, 0));
  tolvar::testing::SetDebugOutputFile("");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first line\nSHChangeNotify event=0x8000000 flags=0x0\n");
}

TEST(SystemEmulation, FontsAreCountedWithFreeType) {
  TempMachine m;
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!Stat(font)) GTEST_SKIP() << "no DejaVu font installed";
  EXPECT_EQ(AddFontResourceW(font), 1);
  const std::string copy = m.Path("Windows/Fonts/DejaVuSans.ttf");
  {
    auto in = File::Open(font, kOpenReadOnly);
    auto out = File::Open(copy, kOpenWriteOnly | kOpenCreate);
    std::vector<uint8_t> buffer(1 << 16);
    while (true) {
      size_t n = *in->Read(buffer);
      if (n == 0) break;
      ASSERT_TRUE(out->Write(std::span<const uint8_t>(buffer.data(), n)));
    }
  }
  EXPECT_EQ(AddFontResourceW("DejaVuSans.ttf"), 1);  // a name in the fonts folder
  auto notFont = File::Open(m.Path("Windows/Fonts/fake.ttf"), kOpenWriteOnly | kOpenCreate);
  ASSERT_TRUE(notFont->Write("not a font"));
  EXPECT_EQ(AddFontResourceW("fake.ttf"), 0);
  EXPECT_EQ(AddFontResourceW("missing.ttf"), 0);
  // The check takes a path wherever the file lies.
  EXPECT_TRUE(IsFontFile(font));
  EXPECT_FALSE(IsFontFile(m.Path("Windows/Fonts/fake.ttf")));
  EXPECT_FALSE(IsFontFile(m.Path("missing.ttf")));
  EXPECT_TRUE(AttachConsole(static_cast<DWORD>(-1)));
  EXPECT_EQ(*GetStdHandle(-12), 2);
}

}  // namespace
}  // namespace tolvar::platform
