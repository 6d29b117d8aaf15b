// The Windows texts of the system error codes that the emulation reports.
#include <fmt/format.h>

#include "platform/files.h"
#include "platform/tasks.h"

namespace tolvar::platform {

namespace {
// Codes only the Windows backend meets.
constexpr DWORD kErrorPrivilegeNotHeld = 1314;
// An HRESULT with its top bit set. It fits because DWORD is unsigned here; held in a signed 32-bit
// integer it would be negative and would no longer compare equal.
constexpr DWORD kEFail = 0x80004005;
}  // namespace

// One lookup serves three families of codes: Win32 errors, WinHTTP's 12000 range and HRESULTs,
// whose failures have the top bit set and so cannot collide with the small numbers. The texts are
// fixed English and carry no line break at the end, unlike those of the system's own function, so
// callers can put them straight into a longer message, as ParseWindowHandle does through
// Error::OS.
std::string FormatMessageW(DWORD code) {
  // Each code may stand here once: a second case with the same number does not compile, even under
  // another constant's name. A new constant without a case still works, but gets the numbered text
  // of the default branch.
  switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorNotSameDevice: return "The system cannot move the file to a different disk drive.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case kErrorHandleEof: return "Reached the end of the file.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorBadNetpath: return "The network path was not found.";
    case kErrorFileExists: return "The file exists.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorDirNotEmpty: return "The directory is not empty.";
    case kErrorBusy: return "The requested resource is in use.";
    // The text speaks of a file whatever the object was, so a caller who creates something else
    // should name it in its own message.
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    // The %1 is the system's placeholder for the program's name. No argument is taken here, so it
    // stays in the text as it is, both in this case and in the next.
    case kErrorBadExeFormat: return "%1 is not a valid Win32 application.";
    case kErrorInvalidExeSignature: return "Cannot run %1 in Win32 mode.";
    case kErrorFilenameExcedRange: return "The filename or extension is too long.";
    case kErrorMoreData: return "More data is available.";
    // Easily confused with kErrorMoreData just above, which means the opposite: there something is
    // left to read, here the enumeration is finished.
    case kErrorNoMoreItems: return "No more data is available.";
    case kErrorDirectory: return "The directory name is invalid.";
    case kErrorCantopen: return "The configuration registry key could not be opened.";
    case kErrorKeyDeleted: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorMessageSyncOnly: return "The message can be used only with synchronous operations.";
    case kErrorOldWinVersion: return "The specified program requires a newer version of Windows.";
    case kErrorInvalidWindowHandle: return "Invalid window handle.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    case kErrorNotEnoughQuota: return "Not enough quota is available to process this command.";
    // The text speaks of RPC and not of a Windows service, because 1722 is the RPC runtime's code
    // for a server that cannot be reached.
    case kErrorServiceUnavailable: return "The RPC server is unavailable.";
    case kErrorNotAReparsePoint: return "The file or directory is not a reparse point.";
    // The constant is local to this source, so code elsewhere reaches this text by passing the
    // number 1314.
    case kErrorPrivilegeNotHeld: return "A required privilege is not held by the client.";
    // This text and the next have no final stop, while the Task Scheduler's has one; code that
    // joins texts cannot count on either form.
    case kENotImpl: return "Not implemented";
    case kEFail: return "Unspecified error";
    case kSchedEServiceNotRunning: return "The Task Scheduler service is not running.";
    // WinHTTP's texts carry no final stop.
    case kErrorWinHttpTimeout: return "The operation timed out";
    case kErrorWinHttpInternalError: return "An internal error occurred in the Microsoft Internet extensions";
    case kErrorWinHttpInvalidUrl: return "The URL is invalid";
    case kErrorWinHttpUnrecognizedScheme: return "The URL does not use a recognized protocol";
    case kErrorWinHttpNameNotResolved: return "The server name or address could not be resolved";
    case kErrorWinHttpOperationCancelled: return "The operation was canceled";
    case kErrorWinHttpCannotConnect: return "A connection with the server could not be established";
    case kErrorWinHttpConnectionError: return "The connection with the server was terminated abnormally";
    // The certificate problems have separate codes and texts, so a log can tell an expired date
    // from a wrong host name or an unknown authority.
    case kErrorWinHttpSecureCertDateInvalid: return "The date in the certificate is invalid or has expired";
    case kErrorWinHttpSecureCertCnInvalid: return "The host name in the certificate is invalid or does not match";
    case kErrorWinHttpSecureInvalidCa: return "The certificate authority is invalid or incorrect";
    case kErrorWinHttpInvalidServerResponse: return "The server returned an invalid or unrecognized response";
    case kErrorWinHttpRedirectFailed: return "The HTTP redirect request failed";
    case kErrorWinHttpSecureChannelError: return "An error occurred in the secure channel support";
    case kErrorWinHttpSecureInvalidCert: return "The certificate is invalid";
    case kErrorWinHttpSecureCertRevoked: return "The certificate has been revoked";
    // The general code for a failed secure connection. WinHTTP gives the particular reason through
    // its status callback, so this text alone cannot say which check failed.
    case kErrorWinHttpSecureFailure: return "A security error occurred";
    // A code without a text keeps its number, in decimal: 4 becomes "winapi error #4". An HRESULT
    // prints as a large unsigned number, so 0x80070005 appears as 2147942405 and has to be turned
    // back into hexadecimal to be looked up.
    default: return fmt::format("winapi error #{}", code);
  }
}

}  // namespace tolvar::platform
