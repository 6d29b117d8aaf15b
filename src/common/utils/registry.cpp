#include "common/utils/registry.h"

#include <array>
#include <charconv>
#include <utility>

#include "base/format.h"

namespace tolvar::utils {

namespace {

using platform::HKEY;
using platform::HKEY_ROOT;
using platform::RegAccess;
using platform::RegValue;
using platform::RegView;

// One path can name different keys in the two views, so opening, creating and deleting a key must
// all use the same one.
RegView ViewOf(bool use32) { return use32 ? RegView::Wow32 : RegView::Native; }

// " (WOW6432Node)" in messages about the 32-bit view.
std::string_view ViewMarker(bool use32) { return use32 ? " (WOW6432Node)" : ""; }

// For messages only: the platform calls get the empty name itself, which Windows takes as the
// key's default value.
std::string_view DisplayName(std::string_view name) { return name.empty() ? "(Default)" : name; }

// This one code separates "nothing there" from real failures such as denied access, which callers
// still pass on.
bool IsNotFound(const Error& error) {
  return error.OSCode() == platform::kErrorFileNotFound;
}

// Changes a to z only, so the result does not depend on the locale and bytes of non-ASCII text
// pass through untouched.
std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "dword" matches, "REG_DWORD" does not; callers treat every text that fails this test as a string
// type.
bool IsDword(std::string_view type) { return UpperAscii(type) == "DWORD"; }

Error UnexpectedType() { return Error(std::string(kUnexpectedValueTypeText)); }

// The stored value, or nullopt when it does not exist.
Result<std::optional<RegValue>> QueryRaw(const HKEY& key, std::string_view name) {
  auto value = platform::RegQueryValueExW(key, name);
  if (!value) {
    // If other errors became an empty optional too, a write would take an unreadable value for a
    // missing one and back up the undefined marker in its place.
    if (IsNotFound(value.error())) return std::optional<RegValue>();
    return value.error();
  }
  return std::optional<RegValue>(std::move(*value));
}

Result<std::optional<uint64_t>> QueryInteger(const HKEY& key, std::string_view name) {
  ASSIGN_OR_RETURN(auto raw, QueryRaw(key, name));
  // The macro above removed only the error layer; `raw` is still an optional and must be tested
  // before its type is read.
  if (!raw) return std::optional<uint64_t>();
  if (raw->type != platform::kRegDword && raw->type != platform::kRegQword) {
    return UnexpectedType();
  }
  return std::optional<uint64_t>(raw->number);
}

Result<std::optional<std::string>> QueryString(const HKEY& key, std::string_view name) {
  ASSIGN_OR_RETURN(auto raw, QueryRaw(key, name));
  if (!raw) return std::optional<std::string>();
  if (raw->type != platform::kRegSz && raw->type != platform::kRegExpandSz) {
    return UnexpectedType();
  }
  return std::optional<std::string>(std::move(raw->text));
}

// Opens the key for reading; nullopt when it does not exist.
Result<std::optional<HKEY>> OpenForRead(std::string_view root, std::string_view key, bool use32) {
  // An unknown root fails before anything is opened and, unlike a missing key, is reported as an
  // error.
  ASSIGN_OR_RETURN(HKEY_ROOT rootKey, RootToKey(root));
  auto opened = platform::RegOpenKeyExW(rootKey, key, RegAccess::Read, ViewOf(use32));
  if (!opened) {
    if (IsNotFound(opened.error())) return std::optional<HKEY>();
    return opened.error();
  }
  return std::optional<HKEY>(std::move(*opened));
}

// Decimal digits only, at most 32 bits; the error names the text as a parser would.
Result<uint32_t> ParseDword(std::string_view text) {
  uint32_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  bool digitsOnly = !text.empty();
  for (char c : text) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  // Must come before the range test: from_chars stops at the "a" of "12a" without an error, and
  // the end check below would then call the text out of range. Empty text and signs such as "-5"
  // end here as well.
  if (!digitsOnly) return Errorf("parsing {}: invalid syntax", Quote(text));
  // "4294967295" passes and "4294967296" fails here; leading zeros are accepted, so "007" gives 7.
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size()) {
    return Errorf("parsing {}: value out of range", Quote(text));
  }
  return number;
}

// "Port" becomes "Port.stratock.backup"; the default value, whose name is empty, is backed up
// under the bare suffix.
std::string BackupName(std::string_view name) {
  return std::string(name) + std::string(kRegistryBackupSuffix);
}

// Whether the value was written.
Result<bool> SetIntegerValue(std::string_view key, std::string_view name, bool overwrite,
                             std::string_view value, bool backup, bool use32, const HKEY& handle,
                             const Logger& logger) {
  const std::string_view w = ViewMarker(use32);
  const std::string_view d = DisplayName(name);
  auto current = QueryInteger(handle, name);
  if (!current) {
    return Wrapf(current.error(), "cannot get registry integer value{} {}\\{}: {}", w, key, d,
                 current.error());
  }
  if (current->has_value() && !overwrite) {
    logger.Log("Skipping overwrite of registry integer value{} {}\\{} with {}", w, key, d, value);
    return false;
  }
  auto number = ParseDword(value);
  if (!number) {
    return Wrapf(number.error(), "cannot parse registry value{} {}\\{} to integer from value {}: {}",
                 w, key, d, value, number.error());
  }
  if (current->has_value() && **current == *number) return false;
  if (backup) {
    const std::string backupName = BackupName(name);
    // A backup of any type, the marker text included, is the state before the first change.
    auto existing = QueryRaw(handle, backupName);
    if (!existing) {
      return Wrapf(existing.error(), "cannot get registry backup integer value{} {}\\{}: {}", w,
                   key, d, existing.error());
    }
    if (!existing->has_value()) {
      if (current->has_value()) {
        logger.Log("Backuping registry integer value{} {}\\{}", w, key, d);
        RETURN_IF_ERROR(platform::RegSetValueExW(
            handle, backupName, RegValue::Dword(static_cast<uint32_t>(**current))));
      } else {
        logger.Log("Backuping non existent registry integer value{} {}\\{}", w, key, d);
        RETURN_IF_ERROR(platform::RegSetValueExW(
            handle, backupName, RegValue::Sz(std::string(kRegistryUndefinedMarker))));
      }
    }
  }
  logger.Log("Setting registry integer value{} {}\\{} with {}", w, key, d, value);
  RETURN_IF_ERROR(platform::RegSetValueExW(handle, name, RegValue::Dword(*number)));
  return true;
}

Result<bool> SetStringValue(std::string_view key, std::string_view name, bool overwrite,
                            std::string_view value, bool backup, bool use32, const HKEY& handle,
                            const Logger& logger) {
  const std::string_view w = ViewMarker(use32);
  const std::string_view d = DisplayName(name);
  auto current = QueryString(handle, name);
  if (!current) {
    return Wrapf(current.error(), "cannot get registry string value{} {}\\{}: {}", w, key, d,
                 current.error());
  }
  if (current->has_value() && !overwrite) {
    logger.Log("Skipping overwrite of registry string value{} {}\\{} with {}", w, key, d, value);
    return false;
  }
  if (current->has_value() && **current == value) return false;
  if (backup) {
    const std::string backupName = BackupName(name);
    auto existing = QueryString(handle, backupName);
    if (!existing) {
      return Wrapf(existing.error(), "cannot get registry backup string value{} {}\\{}: {}", w, key,
                   d, existing.error());
    }
    if (!existing->has_value()) {
      if (current->has_value()) {
        logger.Log("Backuping registry string value{} {}\\{}", w, key, d);
        RETURN_IF_ERROR(platform::RegSetValueExW(handle, backupName, RegValue::Sz(**current)));
      } else {
        logger.Log("Backuping non existent registry string value{} {}\\{}", w, key, d);
        RETURN_IF_ERROR(platform::RegSetValueExW(
            handle, backupName, RegValue::Sz(std::string(kRegistryUndefinedMarker))));
      }
    }
  }
  logger.Log("Setting registry string value{} {}\\{} with {}", w, key, d, value);
  RETURN_IF_ERROR(platform::RegSetValueExW(handle, name, RegValue::Sz(std::string(value))));
  return true;
}

}  // namespace

// Names in the table must be upper case, because `root` is converted before the comparison: "hklm"
// finds "HKLM". The array size must match the number of entries, since a larger one would leave an
// empty name that an empty `root` matches.
Result<HKEY_ROOT> RootToKey(std::string_view root) {
  static constexpr std::array<std::pair<std::string_view, HKEY_ROOT>, 15> kRoots{{
      {"HKCR", HKEY_ROOT::CLASSES_ROOT},
      {"CLASSES_ROOT", HKEY_ROOT::CLASSES_ROOT},
      {"HKEY_CLASSES_ROOT", HKEY_ROOT::CLASSES_ROOT},
      {"HKCU", HKEY_ROOT::CURRENT_USER},
      {"CURRENT_USER", HKEY_ROOT::CURRENT_USER},
      {"HKEY_CURRENT_USER", HKEY_ROOT::CURRENT_USER},
      {"HKLM", HKEY_ROOT::LOCAL_MACHINE},
      {"LOCAL_MACHINE", HKEY_ROOT::LOCAL_MACHINE},
      {"HKEY_LOCAL_MACHINE", HKEY_ROOT::LOCAL_MACHINE},
      {"HKU", HKEY_ROOT::USERS},
      {"USERS", HKEY_ROOT::USERS},
      {"HKEY_USERS", HKEY_ROOT::USERS},
      {"HKCC", HKEY_ROOT::CURRENT_CONFIG},
      {"CURRENT_CONFIG", HKEY_ROOT::CURRENT_CONFIG},
      {"HKEY_CURRENT_CONFIG", HKEY_ROOT::CURRENT_CONFIG},
  }};
  const std::string upper = UpperAscii(root);
  for (const auto& [name, key] : kRoots) {
    if (upper == name) return key;
  }
  return Errorf("unknown registry root {}", root);
}

Result<std::optional<uint64_t>> GetRegistryIntegerValue(std::string_view root, std::string_view key,
                                                        std::string_view name, bool use32) {
  ASSIGN_OR_RETURN(auto handle, OpenForRead(root, key, use32));
  // The caller gets the same answer for a missing key as for a missing value.
  if (!handle) return std::optional<uint64_t>();
  return QueryInteger(*handle, name);
}

Result<std::optional<std::string>> GetRegistryStringValue(std::string_view root,
                                                          std::string_view key,
                                                          std::string_view name, bool use32) {
  ASSIGN_OR_RETURN(auto handle, OpenForRead(root, key, use32));
  if (!handle) return std::optional<std::string>();
  return QueryString(*handle, name);
}

Result<std::vector<std::string>> GetRegistrySubKeyNames(std::string_view root, std::string_view key,
                                                        bool use32) {
  ASSIGN_OR_RETURN(auto handle, OpenForRead(root, key, use32));
  if (!handle) return std::vector<std::string>();
  auto names = platform::RegEnumKeyExW(*handle);
  // A not-found answer from the enumeration itself is treated like a missing key.
  if (!names && IsNotFound(names.error())) return std::vector<std::string>();
  return names;
}

Result<std::vector<std::string>> GetRegistryValueNames(std::string_view root, std::string_view key,
                                                       bool use32) {
  ASSIGN_OR_RETURN(auto handle, OpenForRead(root, key, use32));
  if (!handle) return std::vector<std::string>();
  auto names = platform::RegEnumValueW(*handle);
  if (!names && IsNotFound(names.error())) return std::vector<std::string>();
  return names;
}

Status SetRegistryValue(std::string_view root, std::string_view key, std::string_view name,
                        std::string_view type, bool overwrite, std::string_view value, bool backup,
                        bool use32, const Logger& logger) {
  RETURN_IF_ERROR(
      WriteRegistryValue(root, key, name, type, overwrite, value, backup, use32, logger));
  return Ok();
}

Result<RegistryWrite> WriteRegistryValue(std::string_view root, std::string_view key,
                                         std::string_view name, std::string_view type,
                                         bool overwrite, std::string_view value, bool backup,
                                         bool use32, const Logger& logger) {
  ASSIGN_OR_RETURN(HKEY_ROOT rootKey, RootToKey(root));
  RegistryWrite write;
  ASSIGN_OR_RETURN(auto existing, OpenForRead(root, key, use32));
  write.keyCreated = !existing.has_value();
  ASSIGN_OR_RETURN(HKEY handle,
                   platform::RegCreateKeyExW(rootKey, key, RegAccess::AllAccess, ViewOf(use32)));
  ASSIGN_OR_RETURN(auto current, QueryRaw(handle, name));
  write.valueExisted = current.has_value();
  if (IsDword(type)) {
    ASSIGN_OR_RETURN(write.valueWritten,
                     SetIntegerValue(key, name, overwrite, value, backup, use32, handle, logger));
  } else {
    ASSIGN_OR_RETURN(write.valueWritten,
                     SetStringValue(key, name, overwrite, value, backup, use32, handle, logger));
  }
  return write;
}

Result<std::optional<RegValue>> GetRegistryBackup(std::string_view root, std::string_view key,
                                                  std::string_view name, bool use32) {
  ASSIGN_OR_RETURN(auto handle, OpenForRead(root, key, use32));
  if (!handle) return std::optional<RegValue>();
  return QueryRaw(*handle, BackupName(name));
}

Result<bool> IsRegistryKeyEmpty(std::string_view root, std::string_view key, bool use32) {
  ASSIGN_OR_RETURN(auto handle, OpenForRead(root, key, use32));
  if (!handle) return false;
  ASSIGN_OR_RETURN(auto values, GetRegistryValueNames(root, key, use32));
  if (!values.empty()) return false;
  ASSIGN_OR_RETURN(auto subKeys, GetRegistrySubKeyNames(root, key, use32));
  return subKeys.empty();
}

// Deletes the value, writes the backup back when there is one to restore, and drops the backup
// last.
Status deleteRegistryValue(std::string_view root, std::string_view key, std::string_view name,
                           std::string_view type, bool restore, bool use32, const Logger& logger) {
  const std::string_view w = ViewMarker(use32);
  const std::string_view d = DisplayName(name);
  ASSIGN_OR_RETURN(HKEY_ROOT rootKey, RootToKey(root));
  // Does not go through OpenForRead, so a missing key stays an error and also stops
  // DeleteRegistryValue before its key removal.
  ASSIGN_OR_RETURN(HKEY handle,
                   platform::RegOpenKeyExW(rootKey, key, RegAccess::AllAccess, ViewOf(use32)));
  logger.Log("Deleting registry value{} {}\\{}", w, key, d);
  // A value that is already gone counts as deleted, so its backup can still be restored.
  if (auto deleted = platform::RegDeleteValueW(handle, name);
      !deleted && !IsNotFound(deleted.error())) {
    return deleted.error();
  }
  if (!restore) return Ok();

  const std::string backupName = BackupName(name);
  if (IsDword(type)) {
    ASSIGN_OR_RETURN(auto stored, QueryRaw(handle, backupName));
    if (!stored) return Ok();
    // A number is the previous value; anything else (the marker) restores nothing.
    if (stored->type == platform::kRegDword || stored->type == platform::kRegQword) {
      logger.Log("Restoring registry integer value{} {}\\{} with {}", w, key, d, backupName);
      RETURN_IF_ERROR(platform::RegSetValueExW(
          handle, name, RegValue::Dword(static_cast<uint32_t>(stored->number))));
    }
  } else {
    ASSIGN_OR_RETURN(auto stored, QueryString(handle, backupName));
    if (!stored) return Ok();
    if (!stored->empty() && *stored != kRegistryUndefinedMarker) {
      logger.Log("Restoring registry string value{} {}\\{} with {}", w, key, d, backupName);
      RETURN_IF_ERROR(platform::RegSetValueExW(handle, name, RegValue::Sz(*stored)));
    }
  }
  // Reached only once any restoring write has succeeded, so a failed one keeps its backup.
  // Removing it lets the next write with `backup` record a fresh state, and lets the key become
  // empty.
  if (auto deleted = platform::RegDeleteValueW(handle, backupName);
      !deleted && !IsNotFound(deleted.error())) {
    return deleted.error();
  }
  return Ok();
}

Status DeleteRegistryValue(std::string_view root, std::string_view key, std::string_view name,
                           std::string_view type, bool restore, bool use32, const Logger& logger) {
  RETURN_IF_ERROR(deleteRegistryValue(root, key, name, type, restore, use32, logger));
  ASSIGN_OR_RETURN(bool empty, IsRegistryKeyEmpty(root, key, use32));
  if (!empty) return Ok();
  logger.Log("Registry key {} is empty", key);
  return DeleteRegistryKey(root, key, use32, logger);
}

// Sub-keys go first because Windows refuses to delete a key that still has some. Their names are
// collected before the first deletion, so the loop does not depend on an enumeration that changes
// under it.
Status DeleteRegistryKey(std::string_view root, std::string_view key, bool use32,
                         const Logger& logger) {
  ASSIGN_OR_RETURN(HKEY_ROOT rootKey, RootToKey(root));
  ASSIGN_OR_RETURN(auto subKeys, GetRegistrySubKeyNames(root, key, use32));
  for (const auto& subKey : subKeys) {
    // For key "A" with sub-key "B" the recursion gets "A\B", still relative to the same root and
    // view.
    auto deleted = DeleteRegistryKey(root, std::string(key) + "\\" + subKey, use32, logger);
    if (!deleted && !IsNotFound(deleted.error())) return deleted.error();
  }
  logger.Log("Deleting registry key{} {}", ViewMarker(use32), key);
  if (auto deleted = platform::RegDeleteKeyExW(rootKey, key, ViewOf(use32));
      !deleted && !IsNotFound(deleted.error())) {
    return deleted.error();
  }
  return Ok();
}

}  // namespace tolvar::utils
