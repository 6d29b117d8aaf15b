// A file that is not a Windows program is refused when started, with the error Windows gives
// (193), before anything waits on it. Under Wine a program of the host does start, but without
// a process handle: its end and exit code could never be known.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/windows_test.h"

namespace tolvar::platform {
namespace {

using tolvar::testing::ReadFile;
using tolvar::testing::UnderWine;
using tolvar::testing::WindowsTempFolder;
using tolvar::testing::WineNote;
using tolvar::testing::WriteFile;

constexpr uint32_t kBadExeFormat = 193;

TEST(Win32ForeignProgramTest, AFileThatIsNoWindowsProgramIsRefusedWhenStarted) {
  WindowsTempFolder folder;
  struct Case {
    const char* what;
    std::string program;
  };
  std::vector<Case> cases = {{"a text file named .exe", folder.Path("notes.exe")}};
  WriteFile(cases[0].program, "not a program\r\n");
  if (UnderWine()) {
    // The host's own program, as a server may publish it by mistake.
    WineNote("it starts a program of its host without a process handle; the backend refuses "
             "it as Windows does");
    const std::string hostProgram = ReadFile("Z:\\bin\\true");
    ASSERT_EQ(hostProgram.substr(0, 4), "\x7f" "ELF");
    WriteFile(folder.Path("host-program.exe"), hostProgram);
    cases.push_back({"a program of the host", folder.Path("host-program.exe")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessStartInfo info;
    info.executable = c.program;
    auto started = CreateProcessW(info);
    ASSERT_FALSE(started) << "started as process " << *started;
    EXPECT_EQ(started.error().OSCode(), std::optional<uint32_t>(kBadExeFormat)) << started.error().message();
    EXPECT_NE(started.error().message().find(c.program), std::string::npos)
        << started.error().message();
    auto ran = RunProcess(info);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().OSCode(), std::optional<uint32_t>(kBadExeFormat)) << ran.error().message();
  }
}

}  // namespace
}  // namespace tolvar::platform
