// Window messages between processes of the machine. A window belongs to the process that
// created it and is addressed by its 32-bit handle; its procedure runs on a thread of that
// process. On the emulated machine a window is a local socket; on Windows it is a hidden
// top-level window whose procedure sees what programs send it (WM_COPYDATA, WM_FONTCHANGE,
// application and registered messages), the system's own window management being handled by
// default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

// The payload of WM_COPYDATA. The sender passes its address as lParam, as on Windows;
// exactly cbData bytes of lpData travel.
struct COPYDATASTRUCT {
  uint64_t dwData = 0;
  DWORD cbData = 0;
  const void* lpData = nullptr;
};

// A message as the receiving window procedure sees it. For WM_COPYDATA, `copyData` holds
// the cbData bytes and `dwData` the COPYDATASTRUCT field; lParam is then meaningless.
struct WindowMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  uint64_t dwData = 0;
  std::vector<uint8_t> copyData;
  bool posted = false;  // sent with SendNotifyMessageW (no reply awaited)
};

using WindowProc = std::function<LRESULT(const WindowMessage&)>;

// A window owned by this process. Messages are handled one at a time on a thread of the
// window; destroying the object destroys the window.
class Window {
 public:
  static Result<std::unique_ptr<Window>> Create(WindowProc procedure);
  virtual ~Window() = default;
  virtual HWND Handle() const = 0;
};

// The same number (0xC000 to 0xFFFF) for the same name in every process of the machine.
Result<UINT> RegisterWindowMessageW(std::u16string_view name);
Result<UINT> RegisterWindowMessageW(std::string_view name);

// Delivers the message and waits for the window procedure's result, at most `timeoutMs`.
// Fails with 1460 on time-out and 1400 when the window does not exist (its process ended).
// HWND_BROADCAST delivers to every window of the machine and succeeds with 0; a private
// message (WM_USER to 0xBFFF) is not broadcast.
Result<LRESULT> SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                    UINT flags, UINT timeoutMs);
// Delivers without waiting for the procedure. WM_COPYDATA can only be sent this way to a
// window of the calling thread: 1159 otherwise, as its data lives only while the sender waits.
Status SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Parses a handle written in hexadecimal ("1a2b").
Result<HWND> ParseWindowHandle(std::string_view text);
std::string FormatWindowHandle(HWND window);

}  // namespace tolvar::platform
