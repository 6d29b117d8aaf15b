// A fresh folder for one test, removed with everything in it at the end. Paths are the
// platform's: a relative name written with '/' gets the platform's separator.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "support/test_support.h"

namespace tolvar::utils {

// `relative` with each '/' turned into the platform's separator.
inline std::string NativePath(std::string_view relative) {
  std::string path(relative);
  std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
  return path;
}

class TempFolder {
 public:
  TempFolder() : root_(tolvar::testing::MakeTempFolder("tolvar-files-")) {}
  // Flagged files would refuse removal: their flags are cleared first.
  ~TempFolder() { tolvar::testing::RemoveTree(root_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string Root() const { return root_; }
  std::string Path(std::string_view name) const { return platform::JoinPath(root_, NativePath(name)); }

 private:
  std::string root_;
};

}  // namespace tolvar::utils
