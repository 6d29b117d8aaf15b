// Window messages on the Win32 API: not built yet.
#include "platform/messages.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::OsError;

Result<std::unique_ptr<Window>> Window::Create(WindowProc) { return OsError(kErrorNotSupported); }

Result<UINT> RegisterWindowMessageW(std::u16string_view) { return OsError(kErrorNotSupported); }

Result<UINT> RegisterWindowMessageW(std::string_view) { return OsError(kErrorNotSupported); }

Result<LRESULT> SendMessageTimeoutW(HWND, UINT, WPARAM, LPARAM, UINT, UINT) {
  return OsError(kErrorNotSupported);
}

Status SendNotifyMessageW(HWND, UINT, WPARAM, LPARAM) { return OsError(kErrorNotSupported); }

}  // namespace tolvar::platform
