// Paths written inside a package (relocations, scripts) use backslashes, which Windows takes
// as separators; here they become the platform's separator before they are joined.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace tolvar::deployment {

inline std::string NativePackagePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = platform::kPathSeparator;
  }
  return out;
}

// `base` joined with a path relative to it, as a package writes it.
inline std::string JoinPackagePath(std::string_view base, std::string_view relative) {
  return platform::JoinPath(base, NativePackagePath(relative));
}

}  // namespace tolvar::deployment
