/*
 * Carries bytes between processes over abstract Unix stream sockets and turns errno values into
 * Windows error codes. A server passes the descriptor from ListenAbstract to AcceptAbstract, a
 * client gets its own from ConnectAbstract, and both then move whole buffers with the blocking
 * pair or with the pair that takes a deadline. The deadline pair tries the transfer first and goes
 * through WaitFor only when the socket would block. The functions keep no state between calls; a
 * returned descriptor belongs to the caller.
 */
#include "platform/posix/process_ipc.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/files.h"
#include "platform/tasks.h"

namespace tolvar::platform::ipc {

Error OsError(DWORD code) {
  // The layer's table of Windows texts, with the few codes only these services report.
  switch (code) {
    case kSchedEServiceNotRunning:
      return Error::OS(code, "The Task Scheduler service is not running.");
    default:
      return Error::OS(code, FormatMessageW(code));
  }
}

// Expects a positive errno, so a -errno result must be negated first. An unlisted value such as
// EIO gives kErrorInvalidFunction.
DWORD WinCodeFromErrno(int err) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOEXEC: return kErrorBadExeFormat;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ESRCH: return kErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorInvalidFunction;
  }
}

namespace {

// Returns 1 for any event poll() reports, error and hang-up included: the next transfer will not
// block, but it may still fail.
int WaitFor(int fd, short events, Clock::Duration timeout) {
  using namespace std::chrono;
  Clock& clock = GetClock();
  const auto deadline = clock.Now() + timeout;
  // A real clock moves while poll() blocks; a virtual one does not, and then time is
  // advanced by sleeping on it while the descriptor is polled in short real slices.
  bool virtualTime = false;
  pollfd p{fd, events, 0};
  for (;;) {
    const auto now = clock.Now();
    if (now >= deadline) {
      // Even a zero time-out gets this one look, so a descriptor that is already ready is not
      // reported as timed out.
      int r = ::poll(&p, 1, 0);
      return r > 0 ? 1 : (r < 0 ? -1 : 0);
    }
    const Clock::Duration step = std::min<Clock::Duration>(deadline - now, milliseconds(100));
    // Rounds up to whole milliseconds: 0.3 ms becomes 1, where truncation would give 0 and make
    // the loop spin, while exactly 100 ms stays 100.
    const int ms = virtualTime ? 1 : static_cast<int>(duration_cast<milliseconds>(step + milliseconds(1) - nanoseconds(1)).count());
    int r = ::poll(&p, 1, ms);
    if (r > 0) return 1;
    if (r < 0) {
      // The deadline is fixed, so a retry does not lengthen the wait; an interrupted poll also
      // says nothing about the kind of clock and skips the test below.
      if (errno == EINTR) continue;
      return -1;
    }
    // poll() ran its full time, so a clock that moved less than half the step (under 50 ms of 100)
    // is taken as virtual, and later polls last only 1 ms of real time.
    if (clock.Now() - now < step / 2) {
      virtualTime = true;
      clock.SleepFor(step);
    }
  }
}

Clock::Duration Remaining(Clock::TimePoint deadline) {
  const auto now = GetClock().Now();
  return now < deadline ? deadline - now : Clock::Duration::zero();
}

}  // namespace

int WaitReadable(int fd, Clock::Duration timeout) { return WaitFor(fd, POLLIN, timeout); }

int WaitWritable(int fd, Clock::Duration timeout) { return WaitFor(fd, POLLOUT, timeout); }

// After 0 or -1 part of the buffer may already be sent and the count is lost, so the stream cannot
// be resumed. The deadline matters only once the socket would block.
int WriteAllUntil(int fd, const void* data, size_t size, Clock::TimePoint deadline) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Never blocks: a peer that stops reading is waited for only until the deadline.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The remaining time is computed afresh for each wait, so a peer that drains a few bytes at
      // a time cannot restart it.
      int ready = WaitWritable(fd, Remaining(deadline));
      if (ready <= 0) return ready;
      continue;
    }
    return -1;
  }
  return 1;
}

int ReadAllUntil(int fd, void* data, size_t size, Clock::TimePoint deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // End of stream leaves errno untouched, so it must be told apart before errno is tested.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = WaitReadable(fd, Remaining(deadline));
      if (ready <= 0) return ready;
      continue;
    }
    return -1;
  }
  return 1;
}

int AcceptAbstract(int listenFd) {
  for (;;) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -errno;
    // The listening socket does not block, so a connection taken by another thread after poll()
    // gives EAGAIN and another wait. On Linux the accepted socket does not inherit that mode and
    // blocks, as ReadAll and WriteAll need.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -errno;
  }
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {

// The NUL left by memset in sun_path[0] marks the abstract namespace. The returned length must end
// with the name, because further zero bytes would count as part of it.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // With the 108-byte sun_path of Linux, 107 bytes of the name fit; a longer one is cut the same
  // way for connecting and listening.
  size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

int ConnectAbstract(const std::string& name, bool nonBlocking) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -errno;
  sockaddr_un address;
  socklen_t length = AbstractAddress(name, address);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (nonBlocking) {
    // Only the connection is non-blocking; transfers block.
    int one = 0;
    ::ioctl(fd, FIONBIO, &one);
  }
  return fd;
}

int ListenAbstract(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  sockaddr_un address;
  socklen_t length = AbstractAddress(name, address);
  // An abstract name disappears with its last descriptor, so there is no stale socket file to
  // unlink before bind().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

std::vector<std::string> ListeningAbstractSockets(const std::string& prefix) {
  // The kernel's own table of bound sockets: always current, even after killed processes.
  std::vector<std::string> names;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // header
  // The table prints the leading NUL of an abstract name as "@".
  const std::string wanted = "@" + prefix;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    // Unnamed sockets have no path column, so reading the last field fails and the row is skipped.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    constexpr unsigned long kAcceptConnections = 0x10000;
    // Accepted connections carry their listener's name too; without this test a name would appear
    // once more for each of them.
    if ((std::strtoul(flags.c_str(), nullptr, 16) & kAcceptConnections) == 0) continue;
    if (path.compare(0, wanted.size(), wanted) != 0) continue;
    names.push_back(path.substr(1));
  }
  return names;
}

bool PeerTrusted(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel recorded these credentials when the connection was set up. If they cannot be read,
  // the peer is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == ::geteuid();
}

DWORD PeerProcessId(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  // On the client's side this is the process that called listen(), even if another one now serves
  // the socket.
  return static_cast<DWORD>(credentials.pid);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A time-out set by SetReceiveTimeout ends here as EAGAIN; it applies to each recv(), not to
      // the whole buffer.
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 us; a zero time-out means waiting without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // The unsigned type keeps bytes above 0x7F from being sign-extended before the XOR. MachineKey
  // builds on this value, so processes sharing a machine must compute it alike.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Independent of the locale; the bytes of multi-byte UTF-8 characters are outside A-Z and stay
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvar::platform::ipc
