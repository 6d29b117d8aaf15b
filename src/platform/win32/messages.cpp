// Window messages on the Win32 API. A Window is a hidden top-level window (a message-only
// window would get no broadcasts) with a thread of its own that runs its message loop; its
// procedure sees the messages programs send it, while the system's own window management
// goes to the default handling.
#include <windows.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/messages.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::LastOsError;
using win32::OsError;
using win32::Wide;

namespace {

constexpr wchar_t kClassName[] = L"TolvarMessageWindow";

// Window handles are 32-bit values that the system sign-extends in a 64-bit process.
::HWND NativeHandle(HWND window) {
  return reinterpret_cast<::HWND>(static_cast<intptr_t>(static_cast<int32_t>(window)));
}

HWND PlatformHandle(::HWND window) {
  return static_cast<HWND>(reinterpret_cast<uintptr_t>(window) & 0xFFFFFFFFu);
}

// Messages a program sends to a window: text, broadcasts the engine uses, application and
// registered messages. The others are the system's and keep their default handling, so that
// creating, activating or closing the window never reaches the procedure.
bool ForTheProcedure(UINT message) {
  return message == kWmCopyData || message == kWmFontChange || message >= WM_USER;
}

// Set while the message loop dispatches a message taken from the queue (a posted one).
thread_local bool tlsDispatchingPosted = false;

// What the window's thread and the object share; the thread keeps it alive for as long as it
// runs, so that a window destroyed from its own procedure leaves nothing dangling.
struct WindowState {
  WindowProc procedure;
  ::HWND hwnd = nullptr;
  DWORD threadId = 0;
};

LRESULT CallProcedure(WindowState& state, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowMessage m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.posted = tlsDispatchingPosted || (::InSendMessageEx(nullptr) & ISMEX_NOTIFY) != 0;
  // Messages sent to this thread while the procedure itself waits on a send are not posted.
  const bool dispatching = tlsDispatchingPosted;
  tlsDispatchingPosted = false;
  struct Restore {
    bool value;
    ~Restore() { tlsDispatchingPosted = value; }
  } restore{dispatching};
  if (message == kWmCopyData) {
    // The system copied the sender's structure and bytes into this process.
    if (const auto* data = reinterpret_cast<const ::COPYDATASTRUCT*>(lParam)) {
      m.dwData = data->dwData;
      if (data->cbData > 0 && data->lpData != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(data->lpData);
        m.copyData.assign(bytes, bytes + data->cbData);
      }
    }
    m.lParam = 0;
  }
  try {
    return state.procedure(m);
  } catch (...) {
    // A faulty procedure must not take the window's thread down with it.
    return 0;
  }
}

LRESULT CALLBACK WindowProcedure(::HWND hwnd, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
  auto* state = reinterpret_cast<WindowState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // The window lives as long as its object: a close request from outside is ignored.
  if (message == WM_CLOSE) return 0;
  if (state != nullptr && ForTheProcedure(message)) {
    return static_cast<::LRESULT>(
        CallProcedure(*state, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)));
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

Status RegisterWindowClass() {
  static std::once_flag once;
  static DWORD failure = 0;
  std::call_once(once, [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      failure = ::GetLastError();
    }
  });
  if (failure != 0) return OsError(failure);
  return Ok();
}

void RunWindow(std::shared_ptr<WindowState> state, std::promise<DWORD> created) {
  ::HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), state.get());
  if (hwnd == nullptr) {
    created.set_value(::GetLastError());
    return;
  }
  state->hwnd = hwnd;
  state->threadId = ::GetCurrentThreadId();
  created.set_value(ERROR_SUCCESS);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    tlsDispatchingPosted = true;
    ::DispatchMessageW(&msg);
    tlsDispatchingPosted = false;
  }
  ::DestroyWindow(hwnd);
}

class WindowImpl final : public Window {
 public:
  WindowImpl(std::shared_ptr<WindowState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

  ~WindowImpl() override {
    if (::GetCurrentThreadId() == state_->threadId) {
      // Destroyed by its own procedure: the loop ends after this message.
      ::PostQuitMessage(0);
      thread_.detach();
      return;
    }
    ::PostThreadMessageW(state_->threadId, WM_QUIT, 0, 0);
    thread_.join();
  }

  HWND Handle() const override { return PlatformHandle(state_->hwnd); }

 private:
  std::shared_ptr<WindowState> state_;
  std::thread thread_;
};

// WM_COPYDATA carries a structure that the system copies; it is checked as the other
// backend checks it.
Result<::COPYDATASTRUCT> NativeCopyData(LPARAM lParam) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data == nullptr || (data->cbData > 0 && data->lpData == nullptr)) {
    return OsError(kErrorInvalidParameter);
  }
  ::COPYDATASTRUCT native{};
  native.dwData = static_cast<ULONG_PTR>(data->dwData);
  native.cbData = data->cbData;
  native.lpData = const_cast<void*>(data->lpData);
  return native;
}

}  // namespace

Result<std::unique_ptr<Window>> Window::Create(WindowProc procedure) {
  if (!procedure) return OsError(kErrorInvalidParameter);
  RETURN_IF_ERROR(RegisterWindowClass());
  auto state = std::make_shared<WindowState>();
  state->procedure = std::move(procedure);
  std::promise<DWORD> created;
  std::future<DWORD> result = created.get_future();
  std::thread thread(RunWindow, state, std::move(created));
  DWORD code = result.get();
  if (code != ERROR_SUCCESS) {
    thread.join();
    return OsError(code);
  }
  return std::unique_ptr<Window>(new WindowImpl(std::move(state), std::move(thread)));
}

Result<UINT> RegisterWindowMessageW(std::u16string_view name) {
  if (name.empty()) return OsError(kErrorInvalidParameter);
  std::wstring wide(name.begin(), name.end());
  UINT number = ::RegisterWindowMessageW(wide.c_str());
  if (number == 0) return LastOsError();
  return number;
}

Result<UINT> RegisterWindowMessageW(std::string_view name) {
  if (name.empty()) return OsError(kErrorInvalidParameter);
  UINT number = ::RegisterWindowMessageW(Wide(name).c_str());
  if (number == 0) return LastOsError();
  return number;
}

Result<LRESULT> SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                    UINT flags, UINT timeoutMs) {
  ::COPYDATASTRUCT copyData{};
  if (message == kWmCopyData) {
    ASSIGN_OR_RETURN(copyData, NativeCopyData(lParam));
    lParam = reinterpret_cast<LPARAM>(&copyData);
  }
  DWORD_PTR result = 0;
  ::SetLastError(ERROR_SUCCESS);
  if (!::SendMessageTimeoutW(NativeHandle(window), message, static_cast<::WPARAM>(wParam),
                             static_cast<::LPARAM>(lParam), flags, timeoutMs, &result)) {
    return LastOsError();
  }
  return static_cast<LRESULT>(result);
}

Status SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ::COPYDATASTRUCT copyData{};
  if (message == kWmCopyData) {
    ASSIGN_OR_RETURN(copyData, NativeCopyData(lParam));
    lParam = reinterpret_cast<LPARAM>(&copyData);
  }
  if (!::SendNotifyMessageW(NativeHandle(window), message, static_cast<::WPARAM>(wParam),
                            static_cast<::LPARAM>(lParam))) {
    return LastOsError();
  }
  return Ok();
}

}  // namespace tolvar::platform
