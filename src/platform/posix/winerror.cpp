// The Windows texts of the system error codes that the emulation reports.
#include <fmt/format.h>

#include "platform/files.h"

namespace tolvar::platform {

// Maps a code to fixed English text, independent of the locale. The texts end without the line
// break that Windows appends to its own, so they can be placed inside a longer message. Each code
// may appear once: two constants with the same value would not compile as cases of one switch.
std::string FormatMessageW(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    // Sharing and lock violations are separate codes: the first concerns opening a file that
    // another process holds, the second a locked range within it. Their texts differ to keep the
    // two apart.
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    // This code and ERROR_ALREADY_EXISTS further down are different numbers with different texts,
    // so neither can stand in for the other.
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    // The %1 stays in the text as it is, here and in the next case. This function takes no
    // insertion arguments, so a caller that wants the program's name shown must put it in.
    case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
    case ERROR_INVALID_EXE_SIGNATURE: return "Cannot run %1 in Win32 mode.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    // The wording is about data, but Windows uses this code to end an enumeration, so it often
    // marks a normal finish.
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_OLD_WIN_VERSION: return "The specified program requires a newer version of Windows.";
    case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_NOT_ENOUGH_QUOTA: return "Not enough quota is available to process this command.";
    // The text speaks of the RPC server while the constant speaks of a service; search for both
    // when tracing this message.
    case ERROR_SERVICE_UNAVAILABLE: return "The RPC server is unavailable.";
    case ERROR_NOT_A_REPARSE_POINT: return "The file or directory is not a reparse point.";
    // A code without a case keeps its number, so it can still be looked up: 1234 gives "winapi
    // error #1234". The number is printed as unsigned decimal, so an HRESULT such as 0x80070002
    // appears as 2147942402.
    default: return fmt::format("winapi error #{}", code);
  }
}

}  // namespace tolvar::platform
