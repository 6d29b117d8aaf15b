// The service control manager on the Win32 API: not built yet.
#include "platform/services.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::OsError;

Result<SC_HANDLE_MANAGER> OpenSCManagerW() { return OsError(kErrorNotSupported); }
Result<SC_HANDLE_SERVICE> OpenServiceW(const SC_HANDLE_MANAGER&, const std::string&) {
  return OsError(kErrorNotSupported);
}
Result<SC_HANDLE_SERVICE> CreateServiceW(const SC_HANDLE_MANAGER&, const std::string&,
                                         const std::string&, const std::string&) {
  return OsError(kErrorNotSupported);
}
Status ControlService(const SC_HANDLE_SERVICE&, DWORD) { return OsError(kErrorNotSupported); }
Result<ServiceStatus> QueryServiceStatus(const SC_HANDLE_SERVICE&) { return OsError(kErrorNotSupported); }
Status DeleteService(const SC_HANDLE_SERVICE&) { return OsError(kErrorNotSupported); }
Status CloseServiceHandle(const SC_HANDLE_SERVICE&) { return Ok(); }
Status CloseServiceHandle(const SC_HANDLE_MANAGER&) { return Ok(); }
Result<std::unique_ptr<ServiceControlListener>> ServiceControlListener::Start(const std::string&,
                                                                             Handler) {
  return OsError(kErrorNotSupported);
}

}  // namespace tolvar::platform
