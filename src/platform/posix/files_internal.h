// errno to Windows error translation for the POSIX file services. Internal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win_types.h"

namespace tolvar::platform::posix {

// The Windows code for an errno from an operation on `path`. ENOENT gives 3 when the parent
// folder is missing too, else 2. `exclusiveCreate`: EEXIST from a create-new open is 80.
DWORD WinCodeFromErrno(int err, std::string_view path, bool exclusiveCreate = false);

// Error::PathError(op, path, Error::OS(code, message)).
Error PathFailure(std::string_view op, std::string_view path, DWORD code);
Error PathErrno(std::string_view op, std::string_view path, int err, bool exclusiveCreate = false);

}  // namespace tolvar::platform::posix
