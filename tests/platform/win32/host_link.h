// Under Wine: a directory link made on the Linux side of the prefix (a symbolic link of the
// host's file system), the only directory link that Wine 8 shows; it cannot be made from
// inside Wine. Internal to the backend's tests.
#pragma once

#include <string>

#include "base/result.h"

namespace tolvar::platform::testing {

Status MakeHostLink(const std::string& link, const std::string& target);

}  // namespace tolvar::platform::testing
