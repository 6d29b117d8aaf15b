// The registry on the Win32 API, in the native (64-bit) and the 32-bit view. Every call opens
// and closes the key it needs.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/registry.h"
#include "platform/win32/win32.h"

namespace {

// The predefined keys, named outside the platform's namespace, whose HKEY is a record.
::HKEY NativeRootKey(int index) {
  // The order is fixed by the indexes 0 to 4 that NativeRoot passes; there is no range check, so a
  // new root needs an entry here and a case there.
  static const ::HKEY kRoots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
                                  HKEY_USERS, HKEY_CURRENT_CONFIG};
  return kRoots[index];
}

}  // namespace

namespace tolvar::platform {

using win32::Narrow;
using win32::OsError;
using win32::Wide;

namespace {

::HKEY NativeRoot(HKEY_ROOT root) {
  switch (root) {
    case HKEY_ROOT::CLASSES_ROOT: return NativeRootKey(0);
    case HKEY_ROOT::CURRENT_USER: return NativeRootKey(1);
    case HKEY_ROOT::LOCAL_MACHINE: return NativeRootKey(2);
    case HKEY_ROOT::USERS: return NativeRootKey(3);
    case HKEY_ROOT::CURRENT_CONFIG: return NativeRootKey(4);
  }
  // A value outside the five enumerators ends up at the local machine root instead of failing.
  return NativeRootKey(2);
}

// One of the two flags is set in every case, so the view does not depend on whether the calling
// process is 32-bit or 64-bit.
REGSAM ViewFlag(RegView view) { return view == RegView::Wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// An open native key, closed when it goes out of scope.
class OpenKey {
 public:
  OpenKey() = default;
  // A copy would hold the same native key, and both destructors would close it.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_) ::RegCloseKey(key_);
  }
  ::HKEY* out() { return &key_; }
  ::HKEY get() const { return key_; }

 private:
  ::HKEY key_ = nullptr;
};

LSTATUS Open(HKEY_ROOT root, std::string_view path, RegView view, REGSAM rights, OpenKey& key) {
  return ::RegOpenKeyExW(NativeRoot(root), Wide(path).c_str(), 0, rights | ViewFlag(view), key.out());
}

// Writes the low byte first and drops what lies above the requested width: 0x01020304 in 4 bytes
// becomes 04 03 02 01.
void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Rounds down to whole UTF-16 units, so 5 bytes give 2 characters and the odd last byte is
// ignored.
std::wstring WideOfBytes(const std::vector<uint8_t>& data) {
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  return text;
}

}  // namespace

// The native key is opened only to prove that it exists and grants the rights, and is closed on
// return. The result is a record from which later calls open the key again, so they can still fail
// if it has been deleted meanwhile.
Result<HKEY> RegOpenKeyExW(HKEY_ROOT root, std::string_view subKey, RegAccess access, RegView view) {
  OpenKey key;
  REGSAM rights = access == RegAccess::AllAccess ? KEY_ALL_ACCESS : KEY_READ;
  if (LSTATUS rc = Open(root, subKey, view, rights, key); rc != ERROR_SUCCESS) return OsError(rc);
  return HKEY{root, std::string(subKey), view, access};
}

Result<HKEY> RegCreateKeyExW(HKEY_ROOT root, std::string_view subKey, RegAccess access, RegView view) {
  OpenKey key;
  REGSAM rights = access == RegAccess::AllAccess ? KEY_ALL_ACCESS : KEY_READ;
  // An existing key is opened rather than refused, and missing parents are created too. The
  // disposition is not requested, so the caller cannot tell the two outcomes apart.
  LSTATUS rc = ::RegCreateKeyExW(NativeRoot(root), Wide(subKey).c_str(), 0, nullptr, 0,
                                 rights | ViewFlag(view), nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return OsError(rc);
  return HKEY{root, std::string(subKey), view, access};
}

Result<RegValue> RegQueryValueExW(const HKEY& key, std::string_view valueName) {
  OpenKey open;
  if (LSTATUS rc = Open(key.root, key.path, key.view, KEY_QUERY_VALUE, open); rc != ERROR_SUCCESS) {
    return OsError(rc);
  }
  const std::wstring name = Wide(valueName);
  std::vector<uint8_t> data;
  ::DWORD type = 0;
  ::DWORD size = 0;
  // Without a buffer this call yields only the type and size; a missing value fails here and skips
  // the loop.
  LSTATUS rc = ::RegQueryValueExW(open.get(), name.c_str(), nullptr, &type, nullptr, &size);
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    // The value may grow between the two calls: asked again until it fits.
    data.resize(size);
    rc = ::RegQueryValueExW(open.get(), name.c_str(), nullptr, &type,
                            data.empty() ? nullptr : data.data(), &size);
    if (rc == ERROR_SUCCESS) {
      // The value may also have shrunk since its size was asked, so the buffer is cut to the bytes
      // really returned.
      data.resize(size);
      break;
    }
  }
  if (rc != ERROR_SUCCESS) return OsError(rc);
  RegValue value;
  value.type = static_cast<RegType>(type);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The registry does not enforce a terminator, so stored text may end in none, one or several
      // nulls; all trailing ones are removed, while inner ones stay.
      std::wstring text = WideOfBytes(data);
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      value.text = Narrow(text);
      break;
    }
    case REG_MULTI_SZ: {
      // With the end trimmed, "a\0b\0\0" becomes "a\0b": the first pass takes "a" and moves start
      // to 2, the second finds no null and takes "b" up to the end. An empty string between others
      // is kept, trailing ones are lost.
      std::wstring all = WideOfBytes(data);
      while (!all.empty() && all.back() == L'\0') all.pop_back();
      size_t start = 0;
      while (start < all.size()) {
        size_t end = all.find(L'\0', start);
        if (end == std::wstring::npos) end = all.size();
        value.strings.push_back(Narrow(std::wstring_view(all).substr(start, end - start)));
        start = end + 1;
      }
      break;
    }
    case REG_DWORD:
    case REG_QWORD:
      // Low byte first, so 10 01 00 00 reads as 0x110, or 272. Short data fills only the low
      // bytes, and bytes after the eighth are ignored.
      for (size_t i = 0; i < data.size() && i < 8; ++i) value.number |= uint64_t{data[i]} << (8 * i);
      break;
    default:
      value.bytes = std::move(data);
      break;
  }
  return value;
}

Status RegSetValueExW(const HKEY& key, std::string_view valueName, const RegValue& value) {
  // The record's access is checked here because the key is opened anew below with its own rights;
  // otherwise a key opened for reading could be written whenever the account may do so.
  if (key.access != RegAccess::AllAccess) return OsError(kErrorAccessDenied);
  OpenKey open;
  if (LSTATUS rc = Open(key.root, key.path, key.view, KEY_SET_VALUE, open); rc != ERROR_SUCCESS) {
    return OsError(rc);
  }
  std::vector<uint8_t> data;
  auto appendText = [&data](std::string_view text) {
    std::wstring wide = Wide(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(wide.c_str());
    // The extra unit is the terminator that c_str() guarantees: "ab" adds 6 bytes.
    data.insert(data.end(), bytes, bytes + (wide.size() + 1) * sizeof(wchar_t));
  };
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz: appendText(value.text); break;
    case kRegMultiSz:
      for (const auto& item : value.strings) appendText(item);
      // Two zero bytes make the one UTF-16 null that closes the list: "a" and "b" take 4 + 4 + 2 =
      // 10 bytes, an empty list 2.
      data.push_back(0);
      data.push_back(0);
      break;
    case kRegDword: AppendLittleEndian(data, value.number, 4); break;
    case kRegQword: AppendLittleEndian(data, value.number, 8); break;
    default: data = value.bytes; break;
  }
  LSTATUS rc = ::RegSetValueExW(open.get(), Wide(valueName).c_str(), 0, value.type,
                                data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return OsError(rc);
  return Ok();
}

Status RegDeleteValueW(const HKEY& key, std::string_view valueName) {
  if (key.access != RegAccess::AllAccess) return OsError(kErrorAccessDenied);
  OpenKey open;
  if (LSTATUS rc = Open(key.root, key.path, key.view, KEY_SET_VALUE, open); rc != ERROR_SUCCESS) {
    return OsError(rc);
  }
  if (LSTATUS rc = ::RegDeleteValueW(open.get(), Wide(valueName).c_str()); rc != ERROR_SUCCESS) {
    return OsError(rc);
  }
  return Ok();
}

Status RegDeleteKeyExW(HKEY_ROOT root, std::string_view subKey, RegView view) {
  // The system refuses to delete a key that still has subkeys, so a tree must be removed from its
  // leaves upwards.
  LSTATUS rc = ::RegDeleteKeyExW(NativeRoot(root), Wide(subKey).c_str(), ViewFlag(view), 0);
  if (rc != ERROR_SUCCESS) return OsError(rc);
  return Ok();
}

Result<std::vector<std::string>> RegEnumKeyExW(const HKEY& key) {
  OpenKey open;
  if (LSTATUS rc = Open(key.root, key.path, key.view, KEY_ENUMERATE_SUB_KEYS, open);
      rc != ERROR_SUCCESS) {
    return OsError(rc);
  }
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    // A key name has at most 255 characters, plus the terminator. The length is set anew on each
    // pass because the call replaces it with the name's length.
    wchar_t name[256];
    ::DWORD length = 256;
    LSTATUS rc = ::RegEnumKeyExW(open.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return OsError(rc);
    names.push_back(Narrow(std::wstring_view(name, length)));
  }
  // Ordinal comparison without regard to case keeps the order independent of the locale: "b", "A",
  // "C" become "A", "b", "C".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::CompareStringOrdinal(Wide(a).c_str(), -1, Wide(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  return names;
}

Result<std::vector<std::string>> RegEnumValueW(const HKEY& key) {
  OpenKey open;
  if (LSTATUS rc = Open(key.root, key.path, key.view, KEY_QUERY_VALUE, open); rc != ERROR_SUCCESS) {
    return OsError(rc);
  }
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    // Value names may reach 16383 characters, far more than key names, hence the heap buffer with
    // room for the terminator.
    std::wstring name(16384, L'\0');
    ::DWORD length = static_cast<::DWORD>(name.size());
    LSTATUS rc = ::RegEnumValueW(open.get(), index, name.data(), &length, nullptr, nullptr,
                                 nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return OsError(rc);
    names.push_back(Narrow(std::wstring_view(name.data(), length)));
  }
  // Unlike the subkey names, these stay in the order the system enumerates them.
  return names;
}

}  // namespace tolvar::platform
