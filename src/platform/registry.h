// The registry of the emulated machine, in both views, as the Win32 registry calls offer it.
// Every call opens and closes what it needs; a key is a light value naming a key path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

enum class HKEY_ROOT { CLASSES_ROOT, CURRENT_USER, LOCAL_MACHINE, USERS, CURRENT_CONFIG };

// The registry view: Native is the 64-bit view (KEY_WOW64_64KEY), Wow32 the 32-bit view
// (KEY_WOW64_32KEY) that redirects HKLM\SOFTWARE to HKLM\SOFTWARE\WOW6432Node.
enum class RegView { Native, Wow32 };

enum class RegAccess { Read, AllAccess };

enum RegType : DWORD {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// A stored value. Text types use `text` (UTF-8), DWORD and QWORD use `number`, MULTI_SZ
// uses `strings`, BINARY and REG_NONE use `bytes`.
struct RegValue {
  RegType type = kRegNone;
  std::string text;
  uint64_t number = 0;
  std::vector<std::string> strings;
  std::vector<uint8_t> bytes;

  static RegValue Sz(std::string text) { return {kRegSz, std::move(text)}; }
  static RegValue ExpandSz(std::string text) { return {kRegExpandSz, std::move(text)}; }
  static RegValue Dword(uint32_t value) { return {kRegDword, {}, value}; }
  static RegValue Qword(uint64_t value) { return {kRegQword, {}, value}; }
  static RegValue MultiSz(std::vector<std::string> strings) {
    return {kRegMultiSz, {}, 0, std::move(strings)};
  }
  static RegValue Binary(std::vector<uint8_t> bytes) { return {kRegBinary, {}, 0, {}, std::move(bytes)}; }
};

// An open key: its root, its path below the root (backslash-separated, as given) and view.
struct HKEY {
  HKEY_ROOT root = HKEY_ROOT::LOCAL_MACHINE;
  std::string path;
  RegView view = RegView::Native;
  RegAccess access = RegAccess::Read;
};

// Missing key: error 2. An empty path opens the root itself.
Result<HKEY> RegOpenKeyExW(HKEY_ROOT root, std::string_view subKey, RegAccess access,
                           RegView view);
// Opens the key, creating it and every missing level.
Result<HKEY> RegCreateKeyExW(HKEY_ROOT root, std::string_view subKey, RegAccess access,
                             RegView view);
// Missing value (or key deleted meanwhile): error 2.
Result<RegValue> RegQueryValueExW(const HKEY& key, std::string_view valueName);
// Fails with error 5 on a key opened for reading.
Status RegSetValueExW(const HKEY& key, std::string_view valueName, const RegValue& value);
// Missing value: error 2.
Status RegDeleteValueW(const HKEY& key, std::string_view valueName);
// Deletes one key without sub-keys (error 5 when it has some, error 2 when missing).
Status RegDeleteKeyExW(HKEY_ROOT root, std::string_view subKey, RegView view);
// Sub-key names in case-insensitive name order.
Result<std::vector<std::string>> RegEnumKeyExW(const HKEY& key);
// Value names in creation order.
Result<std::vector<std::string>> RegEnumValueW(const HKEY& key);

// Parses "HKLM", "HKEY_LOCAL_MACHINE", ... (any case) as reg.exe does; error 87 otherwise.
Result<HKEY_ROOT> ParseRootName(std::string_view name);
// "HKEY_LOCAL_MACHINE", ...
std::string_view RootName(HKEY_ROOT root);

}  // namespace tolvar::platform
