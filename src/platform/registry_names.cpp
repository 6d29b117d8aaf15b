// Root key names as reg.exe reads and writes them.
#include <array>
#include <cctype>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"

namespace tolvar::platform {

// Translates registry root names to HKEY_ROOT values and back through fixed tables, with no shared
// state. Parsing takes a short, a bare and a full spelling of each root in any case, whereas
// RootName returns just the full one, so "hklm" parsed and named again becomes
// "HKEY_LOCAL_MACHINE".
Result<HKEY_ROOT> ParseRootName(std::string_view name) {
  struct Entry {
    std::array<std::string_view, 3> names;
    HKEY_ROOT root;
  };
  static constexpr Entry kRoots[] = {
      {{"HKCR", "CLASSES_ROOT", "HKEY_CLASSES_ROOT"}, HKEY_ROOT::CLASSES_ROOT},
      {{"HKCU", "CURRENT_USER", "HKEY_CURRENT_USER"}, HKEY_ROOT::CURRENT_USER},
      {{"HKLM", "LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"}, HKEY_ROOT::LOCAL_MACHINE},
      {{"HKU", "USERS", "HKEY_USERS"}, HKEY_ROOT::USERS},
      {{"HKCC", "CURRENT_CONFIG", "HKEY_CURRENT_CONFIG"}, HKEY_ROOT::CURRENT_CONFIG},
  };
  std::string folded(name);
  // toupper is undefined for negative values, which bytes of non-ASCII UTF-8 text have where char
  // is signed, hence the cast.
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& entry : kRoots) {
    for (auto candidate : entry.names) {
      if (folded == candidate) return entry.root;
    }
  }
  // The whole name has to match, so "HKLM\Software" ends here too: callers split off the sub-key
  // first.
  return Error::OS(kErrorInvalidParameter, FormatMessageW(kErrorInvalidParameter));
}

std::string_view RootName(HKEY_ROOT root) {
  switch (root) {
    case HKEY_ROOT::CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_ROOT::CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_ROOT::LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_ROOT::USERS: return "HKEY_USERS";
    case HKEY_ROOT::CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
  }
  return "";
}

}  // namespace tolvar::platform
