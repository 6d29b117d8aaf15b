// Win32 scalar types and constants, in C++ types, as the engine's platform calls use them.
#pragma once

#include <cstdint>

namespace tolvar::platform {

using DWORD = uint32_t;
using UINT = uint32_t;
using HWND = uint32_t;  // a window handle: 32 bits, written in hexadecimal on command lines
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

// Windows system error codes that the engine and the emulation use.
inline constexpr DWORD kErrorSuccess = 0;
// The numbers are those of the Windows headers, so a code from GetLastError can be compared with
// them directly; a changed value would break that match and the text lookup in FormatMessageW.
inline constexpr DWORD kErrorInvalidFunction = 1;
inline constexpr DWORD kErrorFileNotFound = 2;
inline constexpr DWORD kErrorPathNotFound = 3;
inline constexpr DWORD kErrorAccessDenied = 5;
inline constexpr DWORD kErrorInvalidHandle = 6;
inline constexpr DWORD kErrorNotEnoughMemory = 8;
inline constexpr DWORD kErrorInvalidData = 13;
inline constexpr DWORD kErrorNotSameDevice = 17;
// Here another open handle does not share the access asked for; kErrorLockViolation is about a
// locked byte range inside a file that did open.
inline constexpr DWORD kErrorSharingViolation = 32;
inline constexpr DWORD kErrorLockViolation = 33;
inline constexpr DWORD kErrorHandleEof = 38;
inline constexpr DWORD kErrorNotSupported = 50;
inline constexpr DWORD kErrorBadNetpath = 53;
inline constexpr DWORD kErrorFileExists = 80;
inline constexpr DWORD kErrorInvalidParameter = 87;
inline constexpr DWORD kErrorDiskFull = 112;
inline constexpr DWORD kErrorInsufficientBuffer = 122;
inline constexpr DWORD kErrorInvalidName = 123;
inline constexpr DWORD kErrorDirNotEmpty = 145;
inline constexpr DWORD kErrorBusy = 170;
// Windows also reports this code for objects that are not files, such as a directory or a named
// mutex, while kErrorFileExists comes from creating a file that must be new.
inline constexpr DWORD kErrorAlreadyExists = 183;
inline constexpr DWORD kErrorBadExeFormat = 193;
// The list is not in strict numeric order, so search it for the number before adding a code: two
// equal values cannot both be case labels in FormatMessageW.
inline constexpr DWORD kErrorInvalidExeSignature = 191;
inline constexpr DWORD kErrorFilenameExcedRange = 206;
// Registry queries report a short buffer with this code, where many other calls use
// kErrorInsufficientBuffer; a retry with a larger buffer has to know which one its call gives.
inline constexpr DWORD kErrorMoreData = 234;
// This is how a Windows enumeration says that it has reached its end, so a loop treats it as the
// normal way out.
inline constexpr DWORD kErrorNoMoreItems = 259;
inline constexpr DWORD kErrorDirectory = 267;
inline constexpr DWORD kErrorTimeout = 1460;
inline constexpr DWORD kErrorCantopen = 1011;
inline constexpr DWORD kErrorKeyDeleted = 1018;
inline constexpr DWORD kErrorServiceRequestTimeout = 1053;
inline constexpr DWORD kErrorServiceDoesNotExist = 1060;
inline constexpr DWORD kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr DWORD kErrorServiceNotActive = 1062;
inline constexpr DWORD kErrorServiceExists = 1073;
inline constexpr DWORD kErrorServiceAlreadyRunning = 1056;
inline constexpr DWORD kErrorFailedServiceControllerConnect = 1063;
inline constexpr DWORD kErrorProcessAborted = 1067;
inline constexpr DWORD kErrorServiceMarkedForDelete = 1072;
inline constexpr DWORD kErrorOldWinVersion = 1150;
inline constexpr DWORD kErrorMessageSyncOnly = 1159;
inline constexpr DWORD kErrorInvalidWindowHandle = 1400;
inline constexpr DWORD kErrorNotEnoughQuota = 1816;
inline constexpr DWORD kErrorServiceUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
inline constexpr DWORD kErrorNotAReparsePoint = 4390;
// WinHTTP's own codes (the HTTP transport of the Windows build).
inline constexpr DWORD kErrorWinHttpTimeout = 12002;
inline constexpr DWORD kErrorWinHttpInternalError = 12004;
inline constexpr DWORD kErrorWinHttpInvalidUrl = 12005;
inline constexpr DWORD kErrorWinHttpUnrecognizedScheme = 12006;
inline constexpr DWORD kErrorWinHttpNameNotResolved = 12007;
inline constexpr DWORD kErrorWinHttpOperationCancelled = 12017;
inline constexpr DWORD kErrorWinHttpCannotConnect = 12029;
inline constexpr DWORD kErrorWinHttpConnectionError = 12030;
inline constexpr DWORD kErrorWinHttpSecureCertDateInvalid = 12037;
inline constexpr DWORD kErrorWinHttpSecureCertCnInvalid = 12038;
inline constexpr DWORD kErrorWinHttpSecureInvalidCa = 12045;
inline constexpr DWORD kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr DWORD kErrorWinHttpRedirectFailed = 12156;
inline constexpr DWORD kErrorWinHttpSecureChannelError = 12157;
inline constexpr DWORD kErrorWinHttpSecureInvalidCert = 12169;
inline constexpr DWORD kErrorWinHttpSecureCertRevoked = 12170;
inline constexpr DWORD kErrorWinHttpSecureFailure = 12175;

// Window messages.
inline constexpr UINT kWmFontChange = 0x001D;
// The message carries a pointer that is valid only while the send lasts, so Windows refuses to
// post it and answers with kErrorMessageSyncOnly.
inline constexpr UINT kWmCopyData = 0x004A;
inline constexpr HWND kHwndBroadcast = 0xFFFF;
// These are bits for SendMessageTimeout: normal is zero, the absence of the others, and block with
// abort-if-hung gives 3.
inline constexpr UINT kSmtoNormal = 0x0000;
inline constexpr UINT kSmtoBlock = 0x0001;
inline constexpr UINT kSmtoAbortIfHung = 0x0002;

// File attributes kept by the emulation.
inline constexpr DWORD kFileAttributeReadonly = 0x1;
inline constexpr DWORD kFileAttributeHidden = 0x2;
inline constexpr DWORD kFileAttributeDirectory = 0x10;
// Windows accepts this attribute only when it stands alone; the others combine, so a hidden,
// read-only directory is 0x13.
inline constexpr DWORD kFileAttributeNormal = 0x80;

}  // namespace tolvar::platform
