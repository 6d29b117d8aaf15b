// What the tests of the Windows backend share: whether they run under Wine (where they say
// in their output how Wine departs from Windows), and a fresh folder of the real machine for
// one test, made and read through the platform layer (UTF-8 names, as the engine uses them).
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/registry.h"
#include "support/helper_process.h"

namespace tolvar::testing {

// A Wine prefix has the key HKLM\Software\Wine; Windows has none.
inline bool UnderWine() {
  static const bool wine = platform::RegOpenKeyExW(platform::HKEY_ROOT::LOCAL_MACHINE,
                                                   "Software\\Wine", platform::RegAccess::Read,
                                                   platform::RegView::Native)
                               .has_value();
  return wine;
}

// One line in the test's output where Wine departs from Windows and the test checks Wine's
// behaviour instead.
inline void WineNote(std::string_view text) { std::cout << "[ WINE     ] " << text << std::endl; }

class WindowsTempFolder {
 public:
  WindowsTempFolder() {
    std::random_device random;
    root_ = platform::JoinPath(platform::GetTempPathW(),
                               "tolvar-test-" + std::to_string(random()) + std::to_string(random()));
    EXPECT_TRUE(platform::CreateDirectories(root_));
  }
  ~WindowsTempFolder() { (void)platform::RemoveAll(root_); }
  WindowsTempFolder(const WindowsTempFolder&) = delete;
  WindowsTempFolder& operator=(const WindowsTempFolder&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(std::string_view relative) const { return platform::JoinPath(root_, relative); }

 private:
  std::string root_;
};

inline bool Exists(const std::string& path) { return platform::Lstat(path).has_value(); }

inline void WriteFile(const std::string& path, std::string_view text) {
  ASSERT_TRUE(platform::CreateDirectories(platform::DirName(path)));
  auto file = platform::File::Open(path, platform::kOpenWriteOnly | platform::kOpenCreate |
                                             platform::kOpenTruncate);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->Write(text));
}

// The whole content of a file, empty when it cannot be read.
using platform::testing::ReadFile;

}  // namespace tolvar::testing
