// The service control manager. On the emulated machine a service is a key under
// HKLM\SYSTEM\CurrentControlSet\Services\<name> and a running service is a process that
// listens on the service's control socket; on Windows it is the system's manager. On both, the
// manager starts a service by running its program with the single argument "service".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

enum ServiceState : DWORD {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

inline constexpr DWORD kServiceControlStop = 1;
inline constexpr DWORD kServiceControlInterrogate = 4;

struct SC_HANDLE_MANAGER {};
struct SC_HANDLE_SERVICE {
  std::string name;
};

struct ServiceStatus {
  ServiceState currentState = kServiceStopped;
  DWORD processId = 0;  // 0 when stopped
};

// Connects to the local manager (fails with 1722 when the machine setting "service-manager"
// is "unavailable").
Result<SC_HANDLE_MANAGER> OpenSCManagerW();
// Error 1060 when the service does not exist.
Result<SC_HANDLE_SERVICE> OpenServiceW(const SC_HANDLE_MANAGER& manager, const std::string& name);
// Registers an automatic own-process service whose program is `binaryPath` (error 1073 when
// it exists).
Result<SC_HANDLE_SERVICE> CreateServiceW(const SC_HANDLE_MANAGER& manager, const std::string& name,
                                         const std::string& displayName,
                                         const std::string& binaryPath);
// Starts the service: runs its program with the argument "service" and returns once the
// program has taken its control channel (ServiceControlListener::Start); 1056 when it runs
// already, 1067 when the program ended before, 1053 when it did not take it in 30 seconds.
Status StartServiceW(const SC_HANDLE_SERVICE& service);
// Sends a control code to the running service and waits for its answer; error 1062 when
// it does not run, 1053 when it does not answer in time.
Status ControlService(const SC_HANDLE_SERVICE& service, DWORD control);
Result<ServiceStatus> QueryServiceStatus(const SC_HANDLE_SERVICE& service);
Status DeleteService(const SC_HANDLE_SERVICE& service);
Status CloseServiceHandle(const SC_HANDLE_SERVICE& service);
Status CloseServiceHandle(const SC_HANDLE_MANAGER& manager);

// The service side: makes this process the running instance of service `name` and calls
// `handler` with each control code received (on a thread of the listener). The service
// counts as running while the object lives. Error 1060 when the service does not exist; on
// Windows only a process that the manager started can be the instance (1063 otherwise),
// and one per process (1056).
class ServiceControlListener {
 public:
  using Handler = std::function<void(DWORD control)>;
  static Result<std::unique_ptr<ServiceControlListener>> Start(const std::string& name,
                                                               Handler handler);
  virtual ~ServiceControlListener() = default;
};

}  // namespace tolvar::platform
