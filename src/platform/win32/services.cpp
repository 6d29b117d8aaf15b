// The service control manager on the Win32 API. Every call connects to the manager and opens
// the service it needs, and closes both before it returns. A service's registered command line
// is its program followed by the argument "service", so that the program knows it was started
// by the manager. The service side runs the control dispatcher on a thread of its own.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/services.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::LastOsError;
using win32::OsError;
using win32::Wide;

namespace {

// A service handle closed when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// A name that would reach another key is refused, as on the emulated machine.
Status CheckName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name.find_first_of("\\/") != std::string::npos) {
    return OsError(kErrorInvalidName);
  }
  return Ok();
}

Result<SC_HANDLE> ConnectManager(DWORD access) {
  if (GetMachineSetting("service-manager") == "unavailable") return OsError(kErrorServiceUnavailable);
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
  if (manager == nullptr) return LastOsError();
  return manager;
}

Result<SC_HANDLE> OpenNamed(const std::string& name, DWORD access) {
  RETURN_IF_ERROR(CheckName(name));
  ASSIGN_OR_RETURN(SC_HANDLE connected, ConnectManager(SC_MANAGER_CONNECT));
  ScHandle manager(connected);
  SC_HANDLE service = ::OpenServiceW(manager.get(), Wide(name).c_str(), access);
  if (service == nullptr) return LastOsError();
  return service;
}

bool ProcessGone(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  bool gone = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
}

// The command line the manager runs: the program, quoted, and the word "service".
std::wstring ServiceCommandLine(const std::string& binaryPath) {
  return L"\"" + Wide(binaryPath) + L"\" service";
}

}  // namespace

Result<SC_HANDLE_MANAGER> OpenSCManagerW() {
  ASSIGN_OR_RETURN(SC_HANDLE connected, ConnectManager(SC_MANAGER_CONNECT));
  ScHandle manager(connected);
  return SC_HANDLE_MANAGER{};
}

Result<SC_HANDLE_SERVICE> OpenServiceW(const SC_HANDLE_MANAGER& /*manager*/, const std::string& name) {
  ASSIGN_OR_RETURN(SC_HANDLE opened, OpenNamed(name, SERVICE_QUERY_STATUS));
  ScHandle service(opened);
  return SC_HANDLE_SERVICE{name};
}

Result<SC_HANDLE_SERVICE> CreateServiceW(const SC_HANDLE_MANAGER& /*manager*/, const std::string& name,
                                         const std::string& displayName,
                                         const std::string& binaryPath) {
  RETURN_IF_ERROR(CheckName(name));
  ASSIGN_OR_RETURN(SC_HANDLE connected, ConnectManager(SC_MANAGER_CREATE_SERVICE));
  ScHandle manager(connected);
  const std::wstring commandLine = ServiceCommandLine(binaryPath);
  ScHandle service(::CreateServiceW(manager.get(), Wide(name).c_str(), Wide(displayName).c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return LastOsError();
  return SC_HANDLE_SERVICE{name};
}

Status StartServiceW(const SC_HANDLE_SERVICE& handle) {
  ASSIGN_OR_RETURN(SC_HANDLE opened, OpenNamed(handle.name, SERVICE_START));
  ScHandle service(opened);
  if (!::StartServiceW(service.get(), 0, nullptr)) return LastOsError();
  return Ok();
}

Status ControlService(const SC_HANDLE_SERVICE& handle, DWORD control) {
  ASSIGN_OR_RETURN(SC_HANDLE opened,
                   OpenNamed(handle.name, SERVICE_STOP | SERVICE_INTERROGATE |
                                              SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS));
  ScHandle service(opened);
  SERVICE_STATUS status{};
  if (!::ControlService(service.get(), control, &status)) {
    DWORD code = ::GetLastError();
    // The control channel of a service whose process has ended: the service does not run.
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) {
      auto now = QueryServiceStatus(handle);
      if (now && now->currentState == kServiceStopped) return OsError(kErrorServiceNotActive);
    }
    return OsError(code);
  }
  return Ok();
}

Result<ServiceStatus> QueryServiceStatus(const SC_HANDLE_SERVICE& handle) {
  ASSIGN_OR_RETURN(SC_HANDLE opened, OpenNamed(handle.name, SERVICE_QUERY_STATUS));
  ScHandle service(opened);
  SERVICE_STATUS_PROCESS process{};
  ::DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&process), sizeof process, &needed)) {
    return LastOsError();
  }
  ServiceStatus status;
  status.currentState = static_cast<ServiceState>(process.dwCurrentState);
  status.processId = process.dwCurrentState == SERVICE_STOPPED ? 0 : process.dwProcessId;
  // A service whose process has ended is stopped, whatever a manager that did not notice the
  // end still says (Wine's keeps a killed service running).
  if (status.processId != 0 && !ProcessGone(status.processId)) return status;
  if (status.processId != 0) status = ServiceStatus{};
  return status;
}

Status DeleteService(const SC_HANDLE_SERVICE& handle) {
  ASSIGN_OR_RETURN(SC_HANDLE opened, OpenNamed(handle.name, DELETE));
  ScHandle service(opened);
  if (!::DeleteService(service.get())) return LastOsError();
  return Ok();
}

Status CloseServiceHandle(const SC_HANDLE_SERVICE& /*service*/) { return Ok(); }
Status CloseServiceHandle(const SC_HANDLE_MANAGER& /*manager*/) { return Ok(); }

// ---- The service side ---------------------------------------------------------------------

namespace {

// The running instance of this process. The dispatcher calls back without a context for the
// service's main function, so the one instance a process may be is kept here.
struct Instance {
  std::wstring name;
  ServiceControlListener::Handler handler;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  HANDLE ready = nullptr;     // the service runs, or the dispatcher failed
  HANDLE stopping = nullptr;  // the listener is going away
  std::atomic<DWORD> failure{ERROR_SUCCESS};
  std::mutex statusMutex;
};

std::mutex gInstanceMutex;
Instance* gInstance = nullptr;

void ReportStatus(Instance& instance, DWORD state) {
  std::lock_guard lock(instance.statusMutex);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? 10000 : 0;
  ::SetServiceStatus(instance.statusHandle, &status);
}

::DWORD WINAPI ControlHandler(::DWORD control, ::DWORD /*type*/, void* /*data*/, void* context) {
  auto* instance = static_cast<Instance*>(context);
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    ReportStatus(*instance, SERVICE_STOP_PENDING);
  }
  try {
    instance->handler(control);
  } catch (...) {
    // The control was delivered; a failing handler is the service's own affair.
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(::DWORD /*argc*/, LPWSTR* /*argv*/) {
  Instance* instance = gInstance;
  instance->statusHandle = ::RegisterServiceCtrlHandlerExW(instance->name.c_str(), ControlHandler, instance);
  if (instance->statusHandle == nullptr) {
    instance->failure = ::GetLastError();
    ::SetEvent(instance->ready);
    return;
  }
  ReportStatus(*instance, SERVICE_RUNNING);
  ::SetEvent(instance->ready);
  ::WaitForSingleObject(instance->stopping, INFINITE);
  ReportStatus(*instance, SERVICE_STOPPED);
}

class ListenerImpl final : public ServiceControlListener {
 public:
  ListenerImpl(std::unique_ptr<Instance> instance, std::thread dispatcher)
      : instance_(std::move(instance)), dispatcher_(std::move(dispatcher)) {}

  ~ListenerImpl() override {
    // The manager sees the service stopped; the dispatcher returns once it knows.
    ::SetEvent(instance_->stopping);
    if (dispatcher_.get_id() == std::this_thread::get_id()) {
      dispatcher_.detach();
      (void)instance_.release();  // still in use by the dispatcher's thread
      return;
    }
    dispatcher_.join();
    ::CloseHandle(instance_->ready);
    ::CloseHandle(instance_->stopping);
    std::lock_guard lock(gInstanceMutex);
    gInstance = nullptr;
  }

 private:
  std::unique_ptr<Instance> instance_;
  std::thread dispatcher_;
};

// Whether the service control manager (services.exe) started this process. Only such a
// process may run the control dispatcher: Windows fails it at once otherwise, while Wine lets
// it wait for the control pipe of whatever service runs.
bool StartedByServiceManager() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<PROCESSENTRY32W> processes;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(entry);
  }
  ::CloseHandle(snapshot);
  const DWORD self = ::GetCurrentProcessId();
  for (const auto& own : processes) {
    if (own.th32ProcessID != self) continue;
    for (const auto& parent : processes) {
      if (parent.th32ProcessID == own.th32ParentProcessID) {
        return ::CompareStringOrdinal(parent.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
      }
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ServiceControlListener>> ServiceControlListener::Start(const std::string& name,
                                                                              Handler handler) {
  if (!handler) return OsError(kErrorInvalidParameter);
  {
    ASSIGN_OR_RETURN(SC_HANDLE opened, OpenNamed(name, SERVICE_QUERY_STATUS));
    ScHandle exists(opened);
  }
  if (!StartedByServiceManager()) return OsError(kErrorFailedServiceControllerConnect);
  auto instance = std::make_unique<Instance>();
  instance->name = Wide(name);
  instance->handler = std::move(handler);
  {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance != nullptr) return OsError(kErrorServiceAlreadyRunning);
    gInstance = instance.get();
  }
  instance->ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  instance->stopping = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Instance* raw = instance.get();
  std::thread dispatcher([raw] {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(raw->name.c_str()), ServiceMain},
                                    {nullptr, nullptr}};
    // Fails at once (1063) when the manager did not start this process.
    if (!::StartServiceCtrlDispatcherW(table)) {
      raw->failure = ::GetLastError();
      ::SetEvent(raw->ready);
    }
  });
  ::WaitForSingleObject(raw->ready, INFINITE);
  if (DWORD failure = raw->failure; failure != ERROR_SUCCESS) {
    ::SetEvent(raw->stopping);
    dispatcher.join();
    ::CloseHandle(raw->ready);
    ::CloseHandle(raw->stopping);
    std::lock_guard lock(gInstanceMutex);
    gInstance = nullptr;
    return OsError(failure);
  }
  return std::unique_ptr<ServiceControlListener>(new ListenerImpl(std::move(instance), std::move(dispatcher)));
}

}  // namespace tolvar::platform
