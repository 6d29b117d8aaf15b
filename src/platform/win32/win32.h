// Helpers of the Win32 backend: UTF-8 inside, UTF-16 at every call, Windows error codes as
// the platform's errors, and handles closed by their owners. Internal.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf16.h"

namespace tolvar::platform::win32 {

inline std::wstring Wide(std::string_view text) {
  std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string Narrow(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The path as the file functions take it whatever its length: an absolute path in the form
// that reaches the file system unchanged ("\\?\C:\x", "\\?\UNC\server\share\x"), made
// from the path with "/" written "\" and its "." and ".." resolved first, since that form
// resolves nothing; a relative path, or one already in that form, as it is.
std::wstring LongPath(std::string_view path);

// Error::OS with the platform's own text of the code.
Error OsError(DWORD code);
inline Error LastOsError() { return OsError(::GetLastError()); }
// Error::PathError(op, path, OsError(code)).
Error PathFailure(std::string_view op, std::string_view path, DWORD code);
inline Error LastPathFailure(std::string_view op, std::string_view path) {
  return PathFailure(op, path, ::GetLastError());
}

// Appends one argument to a command line as the C runtime's parser reads it back.
void AppendQuoted(std::wstring& line, std::wstring_view argument);

// A kernel handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace tolvar::platform::win32
