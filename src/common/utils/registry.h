// Registry access by root name, in the native or the 32-bit view, with writes that can be
// undone: the first change of a value stores its previous content (or the fact that it did not
// exist) beside it under "<name>.stratock.backup", and removal with restore puts it back.
//
// Every operation opens and closes the keys it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/utils/logger.h"
#include "platform/registry.h"

namespace tolvar::utils {

// Suffix of a backup value's name.
inline constexpr std::string_view kRegistryBackupSuffix = ".stratock.backup";
// Backup text of a value that did not exist before the first change.
inline constexpr std::string_view kRegistryUndefinedMarker = "<stratock-undefined>";
// Text of the error for a value of a type that the reader does not accept.
inline constexpr std::string_view kUnexpectedValueTypeText = "unexpected key value type";

// "HKLM", "LOCAL_MACHINE", "HKEY_LOCAL_MACHINE", ... (any case); "unknown registry root %s".
Result<platform::HKEY_ROOT> RootToKey(std::string_view root);

// The four readers: a missing key or value is not an error (nullopt / empty list).
// Integers accept DWORD and QWORD values, texts SZ and EXPAND_SZ (unexpanded); another stored
// type fails with kUnexpectedValueTypeText.
Result<std::optional<uint64_t>> GetRegistryIntegerValue(std::string_view root, std::string_view key,
                                                        std::string_view name, bool use32);
Result<std::optional<std::string>> GetRegistryStringValue(std::string_view root,
                                                          std::string_view key,
                                                          std::string_view name, bool use32);
Result<std::vector<std::string>> GetRegistrySubKeyNames(std::string_view root, std::string_view key,
                                                        bool use32);
Result<std::vector<std::string>> GetRegistryValueNames(std::string_view root, std::string_view key,
                                                       bool use32);

// Writes `value` (decimal text for type "DWORD", any case; text otherwise), creating the key.
// With `overwrite` false an existing value is kept; with `backup` the state before the first
// change is stored once in the backup value.
Status SetRegistryValue(std::string_view root, std::string_view key, std::string_view name,
                        std::string_view type, bool overwrite, std::string_view value, bool backup,
                        bool use32, const Logger& logger);

// What one SetRegistryValue did, for callers that must later take back exactly that.
struct RegistryWrite {
  bool keyCreated = false;    // the key did not exist before
  bool valueExisted = false;  // the value existed before
  bool valueWritten = false;  // the value was written (it did not exist or held another content)
};
Result<RegistryWrite> WriteRegistryValue(std::string_view root, std::string_view key,
                                         std::string_view name, std::string_view type,
                                         bool overwrite, std::string_view value, bool backup,
                                         bool use32, const Logger& logger);

// The backup value beside `name` as stored (a number, a text or the marker text); nullopt
// when there is none or the key does not exist.
Result<std::optional<platform::RegValue>> GetRegistryBackup(std::string_view root,
                                                            std::string_view key,
                                                            std::string_view name, bool use32);

// Whether the key holds neither values nor sub-keys (a missing key counts as not empty: there
// is nothing to remove).
Result<bool> IsRegistryKeyEmpty(std::string_view root, std::string_view key, bool use32);

// Deletes the value (restoring its backup when `restore` is set), then removes the key when it
// holds neither values nor sub-keys any more. A missing key is an error (code 2).
Status DeleteRegistryValue(std::string_view root, std::string_view key, std::string_view name,
                           std::string_view type, bool restore, bool use32, const Logger& logger);

// The value-level step of DeleteRegistryValue, leaving the key in place.
Status deleteRegistryValue(std::string_view root, std::string_view key, std::string_view name,
                           std::string_view type, bool restore, bool use32, const Logger& logger);

// Deletes the key and everything below it, depth first; a missing key counts as deleted.
Status DeleteRegistryKey(std::string_view root, std::string_view key, bool use32,
                         const Logger& logger);

}  // namespace tolvar::utils
