// Paths, command lines and exit codes as the Win32 backend gives them to the system and to a
// reader of the log: absolute paths in the form that is not limited to MAX_PATH (Windows
// enforces the limit on plain paths, Wine does not, so the conversion itself is tested), a
// command line that the C runtime reads back into the same arguments, crash codes in hex.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "platform/win32/win32.h"
#include "support/windows_test.h"

namespace tolvar::platform {
namespace {

TEST(Win32Paths, AbsolutePathsTakeTheFormWithoutALengthLimit) {
  struct Case {
    std::string path;
    std::wstring expected;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\Tolvar\\S1\\a.dll", L"\\\\?\\C:\\Program Files\\Tolvar\\S1\\a.dll"},
           {"c:/x/./y//z.txt", L"\\\\?\\c:\\x\\y\\z.txt"},
           // ".." is resolved first: the long form would take it as a name.
           {"C:\\a\\b\\..\\..\\c", L"\\\\?\\C:\\c"},
           {"C:\\..\\x", L"\\\\?\\C:\\x"},
           {"C:\\", L"\\\\?\\C:\\"},
           {"\\\\server\\share\\dir\\..\\file", L"\\\\?\\UNC\\server\\share\\file"},
           {"//server/share/f", L"\\\\?\\UNC\\server\\share\\f"},
           {"caf\xC3\xA9\\\xE6\x97\xA5.txt", L"caf\u00e9\\\u65e5.txt"},
           // Relative paths, and paths already in a kernel form, are left as they are.
           {"relative\\x", L"relative\\x"},
           {"..\\x", L"..\\x"},
           {"C:x", L"C:x"},
           {"\\rooted", L"\\rooted"},
           {"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
           {"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
       }) {
    EXPECT_EQ(win32::LongPath(c.path), c.expected) << c.path;
  }
}

// A tree deeper than MAX_PATH is made, listed, read and removed like any other.
TEST(Win32Paths, ATreeBeyondMaxPathIsMadeListedAndRemoved) {
  tolvar::testing::WindowsTempFolder folder;
  std::string deep = folder.Root();
  while (deep.size() < 400) deep = JoinPath(deep, "a-rather-long-folder-name-" + std::to_string(deep.size()));
  const std::string file = JoinPath(deep, "module.dll");
  tolvar::testing::WriteFile(file, "content");
  auto info = Lstat(file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 7);
  auto entries = ReadDirectory(deep);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "module.dll");
  EXPECT_TRUE(MoveFileExW(file, file + ".moved"));
  EXPECT_TRUE(RemoveAll(folder.Root()));
  EXPECT_FALSE(tolvar::testing::Exists(folder.Root()));
  if (tolvar::testing::UnderWine()) {
    tolvar::testing::WineNote("Wine does not hold plain paths to MAX_PATH, so this tree would be "
                              "made and removed without the long form too; the conversion above "
                              "is what Windows needs");
  }
}

// An installation folder lies on a fixed disk of the machine: a drive that is not there, a
// share or another kind of drive is refused at once, with the reason.
TEST(Win32Paths, AMachinePathIsOnAFixedDiskOfTheMachine) {
  auto fixed = MachinePath("c:/Tolvar/../Tolvar2");
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(*fixed, "c:\\Tolvar2");
  struct Case {
    std::string path, refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"Q:\\Tolvar", "\"Q:\\\\Tolvar\" is on drive Q:, which this machine does not have"},
           {"\\\\server\\share\\Tolvar", "\"\\\\\\\\server\\\\share\\\\Tolvar\" is on a network share, not on a fixed disk of this machine"},
           {"Tolvar", "\"Tolvar\" is not an absolute path of this machine"},
       }) {
    auto refused = MachinePath(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().message(), c.refusal);
  }
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "drive-types", "C:\\=removable"));
  auto removable = MachinePath("C:\\Tolvar");
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "drive-types", ""));
  ASSERT_FALSE(removable);
  EXPECT_EQ(removable.error().message(), "\"C:\\\\Tolvar\" is on a removable drive (C:), not on a fixed disk");
}

TEST(Win32CommandLine, TheLineGivesBackTheArgumentsItWasMadeOf) {
  const std::vector<std::string> arguments = {
      "apply", "C:\\Program Files\\Tolvar\\x.wim", "", "say \"hi\"", "ends\\", "ends with\\",
      "a\\\\\"b", "caf\xC3\xA9 \xE6\x97\xA5", "--no-acls"};
  const std::string line = FormatCommandLine("C:\\Program Files\\Tolvar\\stratock\\wimlib-imagex.exe", arguments);
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\Tolvar\\stratock\\wimlib-imagex.exe\" apply ")) << line;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(win32::Wide(line).c_str(), &count);
  ASSERT_NE(words, nullptr);
  std::vector<std::string> parsed;
  for (int i = 1; i < count; ++i) parsed.push_back(win32::Narrow(words[i]));
  ::LocalFree(words);
  EXPECT_EQ(parsed, arguments) << line;
}

TEST(Win32ExitCodes, AnExceptionIsShownAsItsStatus) {
  EXPECT_EQ(DescribeExitCode(static_cast<int>(0xC0000005u)),
            "0xC0000005 (the program ended with an exception)");
  EXPECT_EQ(DescribeExitCode(static_cast<int>(0xC0000409u)),
            "0xC0000409 (the program ended with an exception)");
  EXPECT_EQ(DescribeExitCode(68), "68");
  EXPECT_EQ(DescribeExitCode(3010), "3010");
}

TEST(Win32FileNames, NamesThatAreOneFileHaveOneCaseKey) {
  EXPECT_EQ(FileNameCaseKey("readme.txt"), FileNameCaseKey("README.TXT"));
  EXPECT_EQ(FileNameCaseKey("\xC3\xA9t\xC3\xA9"), FileNameCaseKey("\xC3\x89T\xC3\x89"));  // été, ÉTÉ
  EXPECT_NE(FileNameCaseKey("a.txt"), FileNameCaseKey("b.txt"));
}

}  // namespace
}  // namespace tolvar::platform
