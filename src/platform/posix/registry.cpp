// The registry roots and views over the machine's one key tree.
//
// HKLM and HKU are the store's top keys; HKCU is HKU\<current user's SID>; HKCR is
// HKLM\SOFTWARE\Classes (the per-user classes are not merged in); HKCC is
// HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current. The 32-bit view redirects
// HKLM\SOFTWARE and everything below it to HKLM\SOFTWARE\WOW6432Node, except
// HKLM\SOFTWARE\Classes, which both views share; HKCU\Software is shared as well.
#include "platform/registry.h"

#include <array>

#include "platform/machine.h"
#include "platform/posix/registry_store.h"

namespace tolvar::platform {

namespace {

using posix::FoldName;
using posix::KeyPath;
using posix::WinError;

std::vector<std::string> SplitKey(std::string_view subKey) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= subKey.size()) {
    size_t j = subKey.find('\\', i);
    if (j == std::string_view::npos) j = subKey.size();
    if (j > i) parts.emplace_back(subKey.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

KeyPath Resolve(HKEY_ROOT root, std::string_view subKey, RegView view) {
  KeyPath path;
  switch (root) {
    case HKEY_ROOT::LOCAL_MACHINE: path = {"HKEY_LOCAL_MACHINE"}; break;
    case HKEY_ROOT::USERS: path = {"HKEY_USERS"}; break;
    case HKEY_ROOT::CURRENT_USER: path = {"HKEY_USERS", CurrentUserSid()}; break;
    case HKEY_ROOT::CLASSES_ROOT: path = {"HKEY_LOCAL_MACHINE", "SOFTWARE", "Classes"}; break;
    case HKEY_ROOT::CURRENT_CONFIG:
      path = {"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
      break;
  }
  for (auto& part : SplitKey(subKey)) path.push_back(std::move(part));
  if (view == RegView::Wow32 && path.size() >= 2 && path[0] == "HKEY_LOCAL_MACHINE" &&
      FoldName(path[1]) == "SOFTWARE") {
    if (path.size() == 2 ||
        (FoldName(path[2]) != "CLASSES" && FoldName(path[2]) != "WOW6432NODE")) {
      path.insert(path.begin() + 2, "WOW6432Node");
    }
  }
  return path;
}

std::string Db() { return posix::RegistryDatabasePath(MachineRoot()); }

KeyPath Resolve(const HKEY& key) { return Resolve(key.root, key.path, key.view); }

}  // namespace

Result<HKEY> RegOpenKeyExW(HKEY_ROOT root, std::string_view subKey, RegAccess access,
                           RegView view) {
  RETURN_IF_ERROR(posix::StoreOpenKey(Db(), Resolve(root, subKey, view)));
  return HKEY{root, std::string(subKey), view, access};
}

Result<HKEY> RegCreateKeyExW(HKEY_ROOT root, std::string_view subKey, RegAccess access,
                             RegView view) {
  RETURN_IF_ERROR(posix::StoreCreateKey(Db(), Resolve(root, subKey, view)));
  return HKEY{root, std::string(subKey), view, access};
}

Result<RegValue> RegQueryValueExW(const HKEY& key, std::string_view valueName) {
  return posix::StoreQueryValue(Db(), Resolve(key), valueName);
}

Status RegSetValueExW(const HKEY& key, std::string_view valueName, const RegValue& value) {
  if (key.access != RegAccess::AllAccess) return WinError(kErrorAccessDenied);
  return posix::StoreSetValue(Db(), Resolve(key), valueName, value);
}

Status RegDeleteValueW(const HKEY& key, std::string_view valueName) {
  if (key.access != RegAccess::AllAccess) return WinError(kErrorAccessDenied);
  return posix::StoreDeleteValue(Db(), Resolve(key), valueName);
}

Status RegDeleteKeyExW(HKEY_ROOT root, std::string_view subKey, RegView view) {
  // A predefined root itself cannot be deleted.
  if (SplitKey(subKey).empty()) return WinError(kErrorAccessDenied);
  return posix::StoreDeleteKey(Db(), Resolve(root, subKey, view));
}

Result<std::vector<std::string>> RegEnumKeyExW(const HKEY& key) {
  return posix::StoreEnumKeys(Db(), Resolve(key));
}

Result<std::vector<std::string>> RegEnumValueW(const HKEY& key) {
  return posix::StoreEnumValues(Db(), Resolve(key));
}

}  // namespace tolvar::platform
