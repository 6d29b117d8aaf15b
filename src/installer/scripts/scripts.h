// Custom scripts that can be applied on the installed package.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tolvar::scripts {

// No error when the path names a script kind the engine can apply (install.json or
// manifest.json, by a case-sensitive suffix test).
Status CheckIsSupported(std::string_view path);

}  // namespace tolvar::scripts
