// Windows are abstract local sockets named after the machine and the handle; the kernel's
// socket table is the machine-wide list of live windows (used for broadcasts), so a killed
// process leaves nothing stale behind. Each message travels on its own connection: the
// window accepts connections in arrival order and handles one message at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/messages.h"
#include "platform/posix/process_ipc.h"

namespace tolvar::platform {
namespace {

using ipc::OsError;

constexpr uint32_t kRequestMagic = 0x544d5347;  // "TMSG"
constexpr uint32_t kFlagPosted = 1;

struct RequestHeader {
  uint32_t magic = kRequestMagic;
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  uint64_t dwData = 0;
  uint32_t flags = 0;
  uint32_t cbData = 0;
};

// A sender that stops writing must not hold a window forever.
constexpr std::chrono::milliseconds kReceiveGuard(5000);
// A posted message does not wait for the procedure, but its bytes must still reach the
// window: a window that stops reading a large one is given up after this long.
constexpr std::chrono::milliseconds kPostDeliveryLimit(5000);
constexpr uint32_t kMaxCopyData = 64u << 20;

std::string WindowPrefix() { return "tolvar-wnd-" + ipc::MachineKey() + "-"; }
using ipc::WindowSocketName;

class WindowImpl;

// Process-wide state of the window messages: this process's windows (so that a window's
// own thread calls its procedure directly instead of waiting on itself) and the cache of
// registered message numbers.
struct MessagesState {
  std::mutex mutex;
  std::map<HWND, WindowImpl*> windows;
  std::map<std::string, UINT> registered;  // key: machine key + lower-case name
};
MessagesState& State() {
  static MessagesState state;
  return state;
}
thread_local HWND tlsDispatching = 0;

class WindowImpl final : public Window {
 public:
  WindowImpl(HWND handle, int listenFd, int wakeFd, WindowProc procedure)
      : handle_(handle), listenFd_(listenFd), wakeFd_(wakeFd), procedure_(std::move(procedure)) {
    {
      std::lock_guard lock(State().mutex);
      State().windows[handle_] = this;
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~WindowImpl() override {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    {
      std::lock_guard lock(State().mutex);
      State().windows.erase(handle_);
    }
    ::close(listenFd_);
    ::close(wakeFd_);
  }

  HWND Handle() const override { return handle_; }

  LRESULT Call(const WindowMessage& message) {
    try {
      return procedure_(message);
    } catch (...) {
      // A faulty procedure must not take the window's thread down with it.
      return 0;
    }
  }

 private:
  void Run() {
    tlsDispatching = handle_;
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // Connections are taken in the order they arrived, and each is handled to its end
      // before the next: one message at a time, in order per sender.
      for (;;) {
        int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) break;
        Serve(connection);
        ::close(connection);
      }
    }
  }

  void Serve(int connection) {
    if (!ipc::PeerTrusted(connection)) return;
    ipc::SetReceiveTimeout(connection, kReceiveGuard);
    RequestHeader header;
    if (!ipc::ReadAll(connection, &header, sizeof header) || header.magic != kRequestMagic ||
        header.cbData > kMaxCopyData) {
      return;
    }
    WindowMessage message;
    message.message = header.message;
    message.wParam = header.wParam;
    message.lParam = header.lParam;
    message.dwData = header.dwData;
    message.posted = (header.flags & kFlagPosted) != 0;
    if (header.message == kWmCopyData) {
      message.copyData.resize(header.cbData);
      if (header.cbData > 0 && !ipc::ReadAll(connection, message.copyData.data(), header.cbData)) return;
      message.lParam = 0;
    }
    LRESULT result = Call(message);
    if (!message.posted) ipc::WriteAll(connection, &result, sizeof result);
  }

  HWND handle_;
  int listenFd_;
  int wakeFd_;
  WindowProc procedure_;
  std::thread thread_;
};

// The request for `message`, with the WM_COPYDATA bytes read from the sender's structure.
Result<std::vector<uint8_t>> EncodeRequest(UINT message, WPARAM wParam, LPARAM lParam, bool posted) {
  RequestHeader header;
  header.message = message;
  header.wParam = wParam;
  header.lParam = lParam;
  header.flags = posted ? kFlagPosted : 0;
  const uint8_t* payload = nullptr;
  if (message == kWmCopyData) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (data == nullptr || (data->cbData > 0 && data->lpData == nullptr) || data->cbData > kMaxCopyData) {
      return OsError(kErrorInvalidParameter);
    }
    header.dwData = data->dwData;
    header.cbData = data->cbData;
    header.lParam = 0;
    payload = static_cast<const uint8_t*>(data->lpData);
  }
  std::vector<uint8_t> bytes(sizeof header + header.cbData);
  std::memcpy(bytes.data(), &header, sizeof header);
  if (header.cbData > 0) std::memcpy(bytes.data() + sizeof header, payload, header.cbData);
  return bytes;
}

WindowMessage LocalMessage(UINT message, WPARAM wParam, LPARAM lParam, bool posted) {
  WindowMessage local;
  local.message = message;
  local.wParam = wParam;
  local.lParam = lParam;
  local.posted = posted;
  if (message == kWmCopyData) {
    if (const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam)) {
      local.dwData = data->dwData;
      if (data->cbData > 0 && data->lpData != nullptr) {
        const auto* p = static_cast<const uint8_t*>(data->lpData);
        local.copyData.assign(p, p + data->cbData);
      }
    }
    local.lParam = 0;
  }
  return local;
}

// Connects to a window: 1400 when it does not exist. A window whose queue of connections
// is full is a hung one: a send retries until `deadline`, a post fails at once with 1816,
// as posting to a full message queue does.
Result<int> ConnectWindow(HWND window, const Clock::TimePoint* deadline) {
  if (window == 0 || window == kHwndBroadcast) return OsError(kErrorInvalidWindowHandle);
  const std::string name = WindowSocketName(window);
  for (;;) {
    int fd = ipc::ConnectAbstract(name, true);
    if (fd >= 0) return fd;
    if (fd == -EAGAIN) {
      if (deadline == nullptr) return OsError(kErrorNotEnoughQuota);
      if (GetClock().Now() >= *deadline) return OsError(kErrorTimeout);
      SleepForMs(1);
      continue;
    }
    if (fd == -ECONNREFUSED || fd == -ENOENT) return OsError(kErrorInvalidWindowHandle);
    return OsError(ipc::WinCodeFromErrno(-fd));
  }
}

// Calls the procedure directly when the window belongs to the calling thread, which would
// otherwise wait for itself.
WindowImpl* OwnWindowOnThisThread(HWND window) {
  if (tlsDispatching != window) return nullptr;
  std::lock_guard lock(State().mutex);
  auto it = State().windows.find(window);
  return it == State().windows.end() ? nullptr : it->second;
}

Result<LRESULT> SendOne(HWND window, const std::vector<uint8_t>& request, UINT message,
                        WPARAM wParam, LPARAM lParam, UINT timeoutMs) {
  if (WindowImpl* own = OwnWindowOnThisThread(window)) {
    return own->Call(LocalMessage(message, wParam, lParam, false));
  }
  // The limit holds for the whole exchange: connecting, writing the request (a window that
  // stops reading a large WM_COPYDATA) and reading the reply (one that answers in part).
  const auto deadline = GetClock().Now() + std::chrono::milliseconds(timeoutMs);
  ASSIGN_OR_RETURN(int fd, ConnectWindow(window, &deadline));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int written = ipc::WriteAllUntil(fd, request.data(), request.size(), deadline);
  if (written == 0) return OsError(kErrorTimeout);
  if (written < 0) return OsError(kErrorInvalidWindowHandle);
  LRESULT result = 0;
  int read = ipc::ReadAllUntil(fd, &result, sizeof result, deadline);
  if (read == 0) return OsError(kErrorTimeout);
  // Otherwise the window went away while handling the message.
  if (read < 0) return OsError(kErrorInvalidWindowHandle);
  return result;
}

Status PostOne(HWND window, const std::vector<uint8_t>& request, UINT message, WPARAM wParam,
               LPARAM lParam) {
  if (WindowImpl* own = OwnWindowOnThisThread(window)) {
    own->Call(LocalMessage(message, wParam, lParam, true));
    return Ok();
  }
  ASSIGN_OR_RETURN(int fd, ConnectWindow(window, nullptr));
  const auto deadline = GetClock().Now() + kPostDeliveryLimit;
  int written = ipc::WriteAllUntil(fd, request.data(), request.size(), deadline);
  ::close(fd);
  if (written == 0) return OsError(kErrorTimeout);
  if (written < 0) return OsError(kErrorInvalidWindowHandle);
  return Ok();
}

// As on Windows, a program's private messages (WM_USER to 0xBFFF) mean nothing to other
// programs' windows and are not broadcast; system and registered messages are.
bool Broadcastable(UINT message) { return message < 0x0400 || message >= 0xC000; }

std::vector<HWND> LiveWindows() {
  std::vector<HWND> windows;
  const std::string prefix = WindowPrefix();
  for (const std::string& name : ipc::ListeningAbstractSockets(prefix)) {
    auto parsed = ParseWindowHandle(std::string_view(name).substr(prefix.size()));
    if (parsed) windows.push_back(*parsed);
  }
  return windows;
}

uint32_t RandomHandle() {
  static std::mutex mutex;
  static std::mt19937 generator(std::random_device{}() ^ static_cast<uint32_t>(::getpid()));
  std::lock_guard lock(mutex);
  // Even values between 0x10000 and 0x7ffffffe, as window handles look.
  return (std::uniform_int_distribution<uint32_t>(0x8000, 0x3fffffff)(generator)) * 2;
}

}  // namespace

Result<std::unique_ptr<Window>> Window::Create(WindowProc procedure) {
  if (!procedure) return OsError(kErrorInvalidParameter);
  // Binding the socket is what allocates the handle: the kernel refuses a name in use.
  for (int attempt = 0; attempt < 64; ++attempt) {
    HWND handle = RandomHandle();
    int fd = ipc::ListenAbstract(WindowSocketName(handle));
    if (fd == -EADDRINUSE) continue;
    if (fd < 0) return OsError(ipc::WinCodeFromErrno(-fd));
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      int err = errno;
      ::close(fd);
      return OsError(ipc::WinCodeFromErrno(err));
    }
    return std::unique_ptr<Window>(new WindowImpl(handle, fd, wake, std::move(procedure)));
  }
  return OsError(kErrorNotEnoughMemory);
}

Result<UINT> RegisterWindowMessageW(std::u16string_view name) {
  return RegisterWindowMessageW(ipc::Utf16ToUtf8(name));
}

Result<UINT> RegisterWindowMessageW(std::string_view name) {
  if (name.empty()) return OsError(kErrorInvalidParameter);
  const std::string lower = ipc::AsciiLower(name);
  const std::string cacheKey = ipc::MachineKey() + "|" + lower;
  {
    std::lock_guard lock(State().mutex);
    auto it = State().registered.find(cacheKey);
    if (it != State().registered.end()) return it->second;
  }
  // The machine's table: one "number name" line per registered name, under a file lock.
  // A name starts at a number derived from its text and takes the next free one on a
  // collision, so the first process to register it fixes its number for the machine.
  ASSIGN_OR_RETURN(std::string folder, ipc::StateFolder());
  const std::string path = folder + "/window-messages";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::PathError("open", path, OsError(ipc::WinCodeFromErrno(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::PathError("lock", path, OsError(ipc::WinCodeFromErrno(errno)));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  std::map<UINT, std::string> used;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    UINT number = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + space, number, 16);
    if (ec != std::errc() || ptr != line.data() + space) continue;
    std::string entry = line.substr(space + 1);
    if (ipc::AsciiLower(entry) == lower) {
      std::lock_guard lock(State().mutex);
      State().registered[cacheKey] = number;
      return number;
    }
    used[number] = entry;
  }
  UINT number = 0xC000 + static_cast<UINT>(ipc::Fnv1a(lower) % 0x4000);
  for (int probes = 0; used.count(number) != 0; ++probes) {
    if (probes >= 0x4000) return OsError(kErrorNotEnoughMemory);
    number = number == 0xFFFF ? 0xC000 : number + 1;
  }
  if (name.find('\n') != std::string_view::npos) return OsError(kErrorInvalidParameter);
  std::string record = fmt::format("{:04X} {}\n", number, name);
  // One write of the whole line, appended under the lock.
  if (::lseek(fd, 0, SEEK_END) < 0 ||
      ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    return Error::PathError("write", path, OsError(ipc::WinCodeFromErrno(errno)));
  }
  std::lock_guard lock(State().mutex);
  State().registered[cacheKey] = number;
  return number;
}

Result<LRESULT> SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                    UINT /*flags*/, UINT timeoutMs) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> request, EncodeRequest(message, wParam, lParam, false));
  if (window != kHwndBroadcast) return SendOne(window, request, message, wParam, lParam, timeoutMs);
  if (!Broadcastable(message)) return LRESULT{0};
  // Every window of the machine gets the message with the same time limit; one that does
  // not answer or has just gone does not keep the others from it.
  for (HWND target : LiveWindows()) {
    (void)SendOne(target, request, message, wParam, lParam, timeoutMs);
  }
  return LRESULT{0};
}

Status SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // As on Windows, a message that carries a pointer cannot be left behind for another thread:
  // its data is only valid while the sender waits.
  if (message == kWmCopyData && (window == kHwndBroadcast || !OwnWindowOnThisThread(window))) {
    return OsError(kErrorMessageSyncOnly);
  }
  ASSIGN_OR_RETURN(std::vector<uint8_t> request, EncodeRequest(message, wParam, lParam, true));
  if (window != kHwndBroadcast) return PostOne(window, request, message, wParam, lParam);
  if (!Broadcastable(message)) return Ok();
  for (HWND target : LiveWindows()) {
    (void)PostOne(target, request, message, wParam, lParam);
  }
  return Ok();
}

namespace ipc {
std::string WindowSocketName(HWND window) { return WindowPrefix() + FormatWindowHandle(window); }
}  // namespace ipc

}  // namespace tolvar::platform
