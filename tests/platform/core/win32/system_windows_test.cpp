// The Windows machine's own facts: its known folders are the ones its environment names, and
// a workstation is no server edition.
#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"

namespace tolvar::platform {
namespace {

// Changes only the letters a to z and leaves other bytes alone, so multi-byte characters stay
// intact. It lets paths be compared without regard to case, as Windows treats them.
std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(SystemWindows, KnownFoldersAreTheOnesTheEnvironmentNames) {
  // A missing variable becomes "?", which matches no folder, so the comparison fails with a
  // readable value.
  auto env = [](const char* name) { return GetEnvironmentVariableW(name).value_or("?"); };
  const std::pair<int, std::string> folders[] = {
      {kCsidlProgramFiles, env("ProgramFiles")},
      {kCsidlCommonAppData, env("ProgramData")},
      {kCsidlCommonDesktopDirectory, JoinPath(env("PUBLIC"), "Desktop")},
      {kCsidlCommonPrograms, JoinPath(env("ProgramData"), "Microsoft\\Windows\\Start Menu\\Programs")},
      {kCsidlPersonal, JoinPath(env("USERPROFILE"), "Documents")},
      {kCsidlFonts, JoinPath(env("SystemRoot"), "Fonts")},
      {kCsidlWindows, env("SystemRoot")},
  };
  for (const auto& [csidl, expected] : folders) {
    auto path = SHGetSpecialFolderPathW(csidl);
    ASSERT_TRUE(path) << csidl;
    EXPECT_EQ(Folded(*path), Folded(expected)) << csidl;
  }
  // A number that names no folder is reported as not found, the same code the emulated machine
  // gives.
  EXPECT_EQ(SHGetSpecialFolderPathW(9999).error().OSCode(), kErrorFileNotFound);
}

TEST(SystemWindows, WorkstationIsNoServerEdition) {
  auto server = IsOS(kOsAnyServer);
  // Checked first, so a failed query is not taken for "no server". The test expects to run on a
  // workstation.
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_FALSE(*server);
  EXPECT_FALSE(*IsOS(0));
}

}  // namespace
}  // namespace tolvar::platform
