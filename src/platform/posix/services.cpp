// Services are registry keys, as Windows keeps them; a running service is a process that
// listens on the service's abstract control socket. A control travels on a connection of
// its own and is acknowledged twice: once received, once handled.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/process_ipc.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace tolvar::platform {
namespace {

using ipc::OsError;

// Creates, starts, controls, queries and deletes services by pairing registry keys with abstract
// sockets. The registry decides whether a service exists, and a successful connection to its
// socket decides whether it runs, so no running state is stored anywhere. A service program calls
// ServiceControlListener::Start once its key exists; a thread then hands controls to the handler
// one after another. StartServiceW launches the program and polls QueryServiceStatus until the
// socket answers. ControlService sends one request and waits for two bytes under a single
// deadline.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Windows waits this long for a service to handle a control.
constexpr std::chrono::seconds kControlTimeout(30);
// Limits how long a silent client can hold up the listener thread, which serves its connections in
// turn.
constexpr std::chrono::milliseconds kReceiveGuard(5000);
// Windows waits this long for a started service program to take its control channel.
constexpr std::chrono::seconds kStartTimeout(30);

constexpr uint32_t kControlMagic = 0x54535643;  // "TSVC"
enum : uint32_t { kOpQuery = 1, kOpControl = 2 };
// Sent as raw memory, twelve bytes with no padding. Client and listener must agree on this layout,
// so a changed field needs both ends rebuilt.
struct ControlRequest {
  uint32_t magic = kControlMagic;
  uint32_t op = kOpQuery;
  uint32_t control = 0;
};
constexpr char kReceived = 'R';
constexpr char kHandled = 'D';

std::string KeyOf(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Lower-casing makes "Spooler" and "spooler" meet at one socket, as they meet at one registry key.
// The hash is 16 hex digits for a name of whatever length, which keeps the socket name short, and
// the machine key separates equal service names of different machines.
std::string SocketOf(const std::string& name) {
  return fmt::format("tolvar-svc-{}-{:016x}", ipc::MachineKey(), ipc::Fnv1a(ipc::AsciiLower(name)));
}

// A name that would reach another key is refused, as Windows refuses it.
Status CheckName(const std::string& name) {
  // The limit counts bytes of the string: 256 pass, 257 fail.
  if (name.empty() || name.size() > 256 || name.find_first_of("\\/") != std::string::npos) {
    return OsError(kErrorInvalidName);
  }
  return Ok();
}

Status CheckExists(const std::string& name) {
  RETURN_IF_ERROR(CheckName(name));
  auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, KeyOf(name), RegAccess::Read, RegView::Native);
  if (!key) {
    // A missing key becomes the service error that callers expect; other registry errors pass
    // through unchanged.
    if (key.error().OSCode() == kErrorFileNotFound) return OsError(kErrorServiceDoesNotExist);
    return key.error();
  }
  return Ok();
}

// Deletes depth first, because the store refuses to delete a key that still has sub-keys. The
// child names are collected before the first deletion, so the list doesn't shift during the loop.
// The first failure stops the walk and leaves the remaining keys in place.
Status DeleteTree(const std::string& path) {
  ASSIGN_OR_RETURN(HKEY key, RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, path, RegAccess::AllAccess,
                                           RegView::Native));
  ASSIGN_OR_RETURN(std::vector<std::string> children, RegEnumKeyExW(key));
  for (const std::string& child : children) RETURN_IF_ERROR(DeleteTree(path + "\\" + child));
  return RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, path, RegView::Native);
}

// Closes a descriptor on scope exit. A negative value may be a negated errno from ConnectAbstract
// and is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class ListenerImpl final : public ServiceControlListener {
 public:
  // Takes ownership of both descriptors. The thread starts in the body, when the members it reads
  // are already set.
  ListenerImpl(int listenFd, int wakeFd, Handler handler)
      : listenFd_(listenFd), wakeFd_(wakeFd), handler_(std::move(handler)) {
    thread_ = std::thread([this] { Run(); });
  }
  // The write makes the wake descriptor readable, which ends the endless poll in Run. Destroyed
  // from another thread, the listener waits here until a handler in progress returns, and only
  // then closes the descriptors.
  ~ListenerImpl() override {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
  }

 private:
  void Run() {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the listening socket, so a stop takes precedence over connections that
      // arrived together with it.
      if (fds[1].revents != 0) return;
      for (;;) {
        Fd connection{::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)};
        if (connection.fd < 0) break;
        // Runs on this thread, so one listener never has two handler calls at once; a slow handler
        // keeps later controls waiting.
        Serve(connection.fd);
      }
    }
  }

  void Serve(int connection) {
    // Only the service's own user (or root) may control it.
    if (!ipc::PeerTrusted(connection)) return;
    ipc::SetReceiveTimeout(connection, kReceiveGuard);
    ControlRequest request;
    // A status query ends here too, without a reply: its client needed only the connection itself.
    if (!ipc::ReadAll(connection, &request, sizeof request) || request.magic != kControlMagic ||
        request.op != kOpControl) {
      return;
    }
    // Sent before the handler runs, so that the client can tell a service that never took the
    // control from one that is slow to handle it.
    ipc::WriteAll(connection, &kReceived, 1);
    try {
      handler_(request.control);
    } catch (...) {
      // The control was delivered; a failing handler is the service's own affair.
    }
    // Also sent after the handler threw. The result is ignored, since the client may have given up
    // by now.
    ipc::WriteAll(connection, &kHandled, 1);
  }

  int listenFd_;
  int wakeFd_;
  Handler handler_;
  std::thread thread_;
};

// Waits for one acknowledgement byte; 1 received, 0 time-out, -1 connection closed.
int WaitAck(int fd, Clock::TimePoint deadline, char expected) {
  const auto now = GetClock().Now();
  // A deadline already past becomes a zero wait, so an acknowledgement that has arrived is still
  // picked up.
  int ready = ipc::WaitReadable(fd, now < deadline ? deadline - now : Clock::Duration::zero());
  if (ready == 0) return 0;
  char ack = 0;
  if (ready < 0 || !ipc::ReadAll(fd, &ack, 1) || ack != expected) return -1;
  return 1;
}

}  // namespace

Result<SC_HANDLE_MANAGER> OpenSCManagerW() {
  if (ipc::SwitchedOff("service-manager")) return OsError(kErrorServiceUnavailable);
  return SC_HANDLE_MANAGER{};
}

Result<SC_HANDLE_SERVICE> OpenServiceW(const SC_HANDLE_MANAGER& /*manager*/, const std::string& name) {
  RETURN_IF_ERROR(CheckExists(name));
  return SC_HANDLE_SERVICE{name};
}

Result<SC_HANDLE_SERVICE> CreateServiceW(const SC_HANDLE_MANAGER& /*manager*/, const std::string& name,
                                         const std::string& displayName,
                                         const std::string& binaryPath) {
  RETURN_IF_ERROR(CheckName(name));
  // A Status is true on success, so true here means the name is taken.
  if (CheckExists(name)) return OsError(kErrorServiceExists);
  ASSIGN_OR_RETURN(HKEY key, RegCreateKeyExW(HKEY_ROOT::LOCAL_MACHINE, KeyOf(name), RegAccess::AllAccess,
                                             RegView::Native));
  // The values Windows writes for an automatic, own-process service.
  RETURN_IF_ERROR(RegSetValueExW(key, "Type", RegValue::Dword(0x10)));
  RETURN_IF_ERROR(RegSetValueExW(key, "Start", RegValue::Dword(2)));
  RETURN_IF_ERROR(RegSetValueExW(key, "ErrorControl", RegValue::Dword(1)));
  RETURN_IF_ERROR(RegSetValueExW(key, "ImagePath", RegValue::ExpandSz(binaryPath)));
  RETURN_IF_ERROR(RegSetValueExW(key, "DisplayName", RegValue::Sz(displayName)));
  RETURN_IF_ERROR(RegSetValueExW(key, "ObjectName", RegValue::Sz("LocalSystem")));
  return SC_HANDLE_SERVICE{name};
}

Status StartServiceW(const SC_HANDLE_SERVICE& service) {
  RETURN_IF_ERROR(CheckExists(service.name));
  auto state = [&] {
    auto status = QueryServiceStatus(service);
    // A failed query counts as stopped, which lets the loop below keep polling.
    return status ? status->currentState : kServiceStopped;
  };
  if (state() == kServiceRunning) return OsError(kErrorServiceAlreadyRunning);
  ASSIGN_OR_RETURN(HKEY key, RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, KeyOf(service.name),
                                           RegAccess::Read, RegView::Native));
  ASSIGN_OR_RETURN(RegValue image, RegQueryValueExW(key, "ImagePath"));
  // As the machine's start-up runs a service: its program with the argument "service".
  ProcessStartInfo info;
  info.executable = image.text;
  info.arguments = {"service"};
  info.hidden = true;
  ASSIGN_OR_RETURN(DWORD pid, CreateProcessW(info));
  const auto deadline = GetClock().Now() + kStartTimeout;
  for (;;) {
    // Running is tested before the process and the clock, so a service that comes up just at the
    // deadline still succeeds. A program that exits early is reported at once instead of after the
    // full 30 seconds.
    if (state() == kServiceRunning) return Ok();
    if (!ProcessExists(pid)) return OsError(kErrorProcessAborted);
    if (GetClock().Now() >= deadline) return OsError(kErrorServiceRequestTimeout);
    SleepForMs(20);
  }
}

Status ControlService(const SC_HANDLE_SERVICE& service, DWORD control) {
  RETURN_IF_ERROR(CheckExists(service.name));
  Fd connection{ipc::ConnectAbstract(SocketOf(service.name))};
  if (connection.fd < 0) {
    if (connection.fd == -ECONNREFUSED) return OsError(kErrorServiceNotActive);
    return OsError(ipc::WinCodeFromErrno(-connection.fd));
  }
  ControlRequest request;
  request.op = kOpControl;
  request.control = control;
  if (!ipc::WriteAll(connection.fd, &request, sizeof request)) return OsError(kErrorServiceNotActive);
  // One deadline covers both acknowledgements: if the first takes 10 seconds, 20 remain for the
  // second.
  const auto deadline = GetClock().Now() + kControlTimeout;
  int received = WaitAck(connection.fd, deadline, kReceived);
  if (received == 0) return OsError(kErrorServiceRequestTimeout);
  if (received < 0) return OsError(kErrorServiceNotActive);  // it ended before reading
  int handled = WaitAck(connection.fd, deadline, kHandled);
  if (handled == 0) return OsError(kErrorServiceRequestTimeout);
  // A service that ends while handling the control (a stop) has answered it.
  return Ok();
}

Result<ServiceStatus> QueryServiceStatus(const SC_HANDLE_SERVICE& service) {
  RETURN_IF_ERROR(CheckExists(service.name));
  Fd connection{ipc::ConnectAbstract(SocketOf(service.name))};
  ServiceStatus status;
  // Without a connection the service isn't running, and the default status is returned as a
  // success rather than an error.
  if (connection.fd < 0) return status;
  ControlRequest request;
  // The result doesn't matter: being connected already proves that a listener exists, and the
  // process ID comes from the socket's peer, not from a reply.
  ipc::WriteAll(connection.fd, &request, sizeof request);
  status.currentState = kServiceRunning;
  status.processId = ipc::PeerProcessId(connection.fd);
  return status;
}

// Touches the registry only. A running process isn't told, but later queries and controls fail in
// CheckExists.
Status DeleteService(const SC_HANDLE_SERVICE& service) {
  RETURN_IF_ERROR(CheckExists(service.name));
  return DeleteTree(KeyOf(service.name));
}

// Handles carry at most a name, so there is nothing to release.
Status CloseServiceHandle(const SC_HANDLE_SERVICE& /*service*/) { return Ok(); }
Status CloseServiceHandle(const SC_HANDLE_MANAGER& /*manager*/) { return Ok(); }

Result<std::unique_ptr<ServiceControlListener>> ServiceControlListener::Start(const std::string& name,
                                                                              Handler handler) {
  // An empty handler would throw on each control, and Serve would swallow that and still report
  // the control as handled.
  if (!handler) return OsError(kErrorInvalidParameter);
  RETURN_IF_ERROR(CheckExists(name));
  int fd = ipc::ListenAbstract(SocketOf(name));
  // An address in use means another listener holds this service's socket, which keeps a service to
  // one running instance.
  if (fd == -EADDRINUSE) return OsError(ipc::kErrorServiceAlreadyRunning);
  if (fd < 0) return OsError(ipc::WinCodeFromErrno(-fd));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return OsError(ipc::WinCodeFromErrno(err));
  }
  return std::unique_ptr<ServiceControlListener>(new ListenerImpl(fd, wake, std::move(handler)));
}

}  // namespace tolvar::platform
