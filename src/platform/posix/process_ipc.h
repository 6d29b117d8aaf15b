// Internal helpers shared by the emulated inter-process services (windows, processes,
// services, tasks, shell links): Windows error values, clock-aware waits on descriptors,
// the abstract local sockets that stand for windows and service control endpoints, and
// UTF-8/UTF-16 conversion.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/utf16.h"
#include "platform/win_types.h"

namespace tolvar::platform::ipc {

using platform::kErrorServiceAlreadyRunning;

// An operating-system error with the Windows message of `code`.
Error OsError(DWORD code);
// The Windows code closest to an errno value.
DWORD WinCodeFromErrno(int err);

// Waits until `fd` is readable or `timeout` has passed on the process clock. With a virtual
// clock the wait advances virtual time instead of sleeping it. 1: readable, 0: time-out,
// -1: failure (errno set).
int WaitReadable(int fd, Clock::Duration timeout);
// The same for room to write.
int WaitWritable(int fd, Clock::Duration timeout);

// A short, stable key of the current machine root, so that sockets of two machines on one
// host never meet.
const std::string& MachineKey();
// The abstract socket name of a window of the current machine.
std::string WindowSocketName(HWND window);
// The folder of the machine root that keeps the state of these services (created).
Result<std::string> StateFolder();
// Whether the machine setting `setting` is "unavailable" (a service switched off).
bool SwitchedOff(std::string_view setting);

// Abstract Unix stream sockets: `name` without the leading NUL. Descriptors are close-on-exec.
// Connect returns the descriptor or -errno; `nonBlocking` makes a full backlog give -EAGAIN.
int ConnectAbstract(const std::string& name, bool nonBlocking = false);
// Binds and listens; returns the descriptor or -errno (-EADDRINUSE when taken).
int ListenAbstract(const std::string& name);
// Names of the listening abstract sockets of this host that start with `prefix`.
std::vector<std::string> ListeningAbstractSockets(const std::string& prefix);

// Whether the peer of a connected socket may talk to us: the same user, or root.
bool PeerTrusted(int fd);
// The process identifier of the peer of a connected socket (0 when unknown).
DWORD PeerProcessId(int fd);

// Whole-buffer transfers on a blocking descriptor; false on failure or end of stream.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);
// The same, ending at `deadline` on the process clock however slowly the peer reads or
// writes. 1: done, 0: the deadline came first, -1: failure or end of stream.
int WriteAllUntil(int fd, const void* data, size_t size, Clock::TimePoint deadline);
int ReadAllUntil(int fd, void* data, size_t size, Clock::TimePoint deadline);
// Accepts one connection on a listening socket made by ListenAbstract, waiting for it;
// the descriptor or -errno.
int AcceptAbstract(int listenFd);
void CloseDescriptor(int fd);

// Sets a receive time-out on a socket so that a silent peer cannot hold a server thread.
void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout);

uint64_t Fnv1a(std::string_view text);

using tolvar::Utf16ToUtf8;
using tolvar::Utf8ToUtf16;
// ASCII lower case; names of windows messages, services and tasks compare this way.
std::string AsciiLower(std::string_view text);

}  // namespace tolvar::platform::ipc
