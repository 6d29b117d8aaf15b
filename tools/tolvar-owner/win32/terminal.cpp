/*
 * Turns the console's Ctrl-C callback into an event that a thread can wait for.
 */
#include "../terminal.h"

#include <windows.h>
#include <io.h>

namespace tolvar::owner {

namespace {

HANDLE InterruptEvent() {
  // Auto-reset: each wait that returns uses the signal up, and several presses before a wait count
  // as one.
  static HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnControl(DWORD type) {
  // Closing, logoff and shutdown are left to the next handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ::SetEvent(InterruptEvent());
  return TRUE;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

int TerminalColumns(std::FILE* stream) {
  HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(console, &info)) {
    // The visible window, not the buffer; both edges are inclusive, so 0 to 119 is 120 columns.
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void BlockInterrupt() {
  // Creates the event before the handler can need it.
  InterruptEvent();
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

void WaitForInterrupt() { ::WaitForSingleObject(InterruptEvent(), INFINITE); }

// A process that ignores Ctrl-C passes that on to the programs it starts.
ChildrenIgnoreInterrupt::ChildrenIgnoreInterrupt() { ::SetConsoleCtrlHandler(nullptr, TRUE); }
ChildrenIgnoreInterrupt::~ChildrenIgnoreInterrupt() { ::SetConsoleCtrlHandler(nullptr, FALSE); }

}  // namespace tolvar::owner
