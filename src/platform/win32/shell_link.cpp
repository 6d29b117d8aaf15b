// Shell links on the Win32 API: not built yet.
#include "platform/files.h"
#include "platform/shell_link.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::OsError;

Status WshShortcut::Save() const { return OsError(kErrorNotSupported); }
Result<WshShortcut> CreateShortcut(const std::string&) { return OsError(kErrorNotSupported); }

}  // namespace tolvar::platform
