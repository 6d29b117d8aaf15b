// Window handles as they are written on command lines: hexadecimal, at most 32 bits.
#include <charconv>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/messages.h"

namespace tolvar::platform {

Result<HWND> ParseWindowHandle(std::string_view text) {
  HWND value = 0;
  if (text.empty() || text.size() > 8) return Error::OS(kErrorInvalidWindowHandle, FormatMessageW(kErrorInvalidWindowHandle));
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Error::OS(kErrorInvalidWindowHandle, FormatMessageW(kErrorInvalidWindowHandle));
  return value;
}

std::string FormatWindowHandle(HWND window) { return fmt::format("{:x}", window); }

}  // namespace tolvar::platform
