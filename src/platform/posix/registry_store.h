// The registry's store: one SQLite database per machine, shared by every process of the
// machine. Keys form one tree whose top keys are "HKEY_LOCAL_MACHINE" and "HKEY_USERS";
// every other root is a view onto a place in that tree (see registry.cpp).
//
// Internal to the POSIX platform layer.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/registry.h"

namespace tolvar::platform::posix {

// A key path in the store: its top key first, then one name per level.
using KeyPath = std::vector<std::string>;

// The store of the machine at `root` (the database in the machine's store folder).
std::string RegistryDatabasePath(const std::string& root);

// Operations on the store at `dbPath`. Each call is one transaction; names compare
// case-insensitively (simple Unicode case folding) and keep the case they were created with.
// A missing key or value fails with error 2.
Status StoreOpenKey(const std::string& dbPath, const KeyPath& key);
Status StoreCreateKey(const std::string& dbPath, const KeyPath& key);
Result<RegValue> StoreQueryValue(const std::string& dbPath, const KeyPath& key,
                                 std::string_view name);
Status StoreSetValue(const std::string& dbPath, const KeyPath& key, std::string_view name,
                     const RegValue& value);
Status StoreDeleteValue(const std::string& dbPath, const KeyPath& key, std::string_view name);
// Error 5 for a top key or a key with sub-keys.
Status StoreDeleteKey(const std::string& dbPath, const KeyPath& key);
Result<std::vector<std::string>> StoreEnumKeys(const std::string& dbPath, const KeyPath& key);
Result<std::vector<std::string>> StoreEnumValues(const std::string& dbPath, const KeyPath& key);

// Closes this process's cached connections (tests that switch machines).
void StoreCloseAll();

// The case-folded form under which names compare.
std::string FoldName(std::string_view name);

// Error::OS(code, FormatMessageW(code)).
Error WinError(DWORD code);

}  // namespace tolvar::platform::posix
