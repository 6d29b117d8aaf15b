// Paths that a package names inside its series (relocation sources, scripts, fonts,
// prerequisite installers, stubs): each goes through model::PackagePath, and none may leave
// the series through a symbolic link either, since an image may hold links.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvar::deployment {

// `base` joined with the package path; refused when it leads out of `base`, once cleaned or
// through a link below `base`.
Result<std::string> PackagePathIn(const std::string& base, std::string_view path);
// The same inside the series in use: below the `latest` folder.
Result<std::string> LatestPackagePath(std::string_view path);

}  // namespace tolvar::deployment
