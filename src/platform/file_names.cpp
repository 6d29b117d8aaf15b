// The names Windows cannot give a file or folder (its documented naming rules), shared by
// both backends: the emulated machine stands for Windows.
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/files.h"

namespace tolvar::platform {

namespace {

// Device names that a name may not be, whatever its extension; the superscript digits count
// as digits there.
bool IsReservedDeviceName(std::string_view name) {
  // The part before the first period, without the spaces that end it.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view device : kDevices) {
    if (upper == device) return true;
  }
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

Status CheckFileName(std::string_view name) {
  if (name.empty()) return Errorf("it has no name");
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20) return Errorf("its name holds the control character U+{:04X}", c);
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return Errorf("its name holds the character '{}', which Windows does not allow in a name",
                    static_cast<char>(c));
    }
  }
  if (name.back() == ' ' || name.back() == '.') {
    return Errorf("its name ends with a {}, which Windows removes from a name",
                  name.back() == ' ' ? "space" : "period");
  }
  if (IsReservedDeviceName(name)) {
    return Errorf("its name is that of the device {}, which Windows reserves",
                  name.substr(0, name.find('.')));
  }
  if (const size_t units = Utf8ToUtf16(name).size(); units > 255) {
    return Errorf("its name is {} UTF-16 code units long, more than the 255 Windows allows", units);
  }
  return Ok();
}

}  // namespace tolvar::platform
