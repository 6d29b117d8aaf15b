// tolvar-reg: the registry of the emulated machine, with the command syntax, output layout
// and exit codes of Windows' reg.exe (query, add, delete).
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/registry.h"

namespace {

using namespace tolvar;
using namespace tolvar::platform;

// A raw string literal, so the backslashes in the key syntax and in the "\0" separator reach the
// user exactly as typed here.
constexpr std::string_view kUsage = R"(Usage:
  tolvar-reg QUERY KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]
  tolvar-reg ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]
                 [/reg:32 | /reg:64]
  tolvar-reg DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]

  KeyName    ROOTKEY\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU, HKCC (or the full names)
  /v         the value to query, add or delete      /ve  the default (unnamed) value
  /va        every value of the key (delete)        /s   query all sub-keys and values
  /t         REG_SZ (default), REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD,
             REG_BINARY, REG_NONE
  /s         with ADD: the separator of REG_MULTI_SZ strings in /d (default "\0")
  /d         the data (DWORD and QWORD: decimal or 0x-prefixed hexadecimal; BINARY: hex digits)
  /f         no confirmation prompt
  /reg:32    the 32-bit registry view; /reg:64 the 64-bit view (default)

Works on the machine selected by TOLVAR_MACHINE_ROOT. Exit code 0 on success, 1 on failure.
)";

constexpr std::string_view kSuccess = "The operation completed successfully.\n";
constexpr std::string_view kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr std::string_view kCancelled = "The operation was canceled by the user.\n";

// With a command name the hint reads "REG QUERY /?"; with an empty one, for a missing or unknown
// command, it shrinks to "REG /?". It returns the exit code 1, so callers can end with `return
// SyntaxError(...)`.
int SyntaxError(std::string_view command) {
  fmt::print(stderr, "ERROR: Invalid syntax.\nType \"REG {}/?\" for usage.\n",
             command.empty() ? "" : fmt::format("{} ", command));
  return 1;
}

int KeyNameError(std::string_view command) {
  fmt::print(stderr, "ERROR: Invalid key name.\nType \"REG {} /?\" for usage.\n", command);
  return 1;
}

// The failure of a registry call, as reg.exe reports it.
int Failure(const Error& error) {
  // A missing key or value gets the fixed wording of reg.exe; other errors show their own message.
  // Both end in exit code 1.
  if (error.OSCode() == kErrorFileNotFound) {
    fmt::print(stderr, "{}", kNotFound);
  } else {
    fmt::print(stderr, "ERROR: {}\n", error.message());
  }
  return 1;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char holds for non-ASCII bytes where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The parsed command line, filled by Run and then only read by Query, Add and Delete. The
// optionals keep "not given" apart from "given but empty": `/d ""` sets data to an empty string,
// while no /d leaves it unset, and the commands refuse switches by that difference.
struct Command {
  std::string name;  // QUERY, ADD, DELETE
  HKEY_ROOT root{};
  std::string path;  // below the root, without trailing backslashes
  std::optional<std::string> value;  // /v
  bool defaultValue = false;         // /ve
  bool allValues = false;            // /va
  // DELETE also sets this when it meets /s, and Delete then refuses it as a syntax error.
  bool recurse = false;              // /s with QUERY
  std::optional<std::string> type;   // /t
  std::optional<std::string> separator;  // /s with ADD
  std::optional<std::string> data;   // /d
  bool force = false;
  RegView view = RegView::Native;
};

// Takes the path apart from the command because the recursive queries print sub-keys, not just
// c.path. An empty path gives the root name alone, without a trailing backslash.
std::string FullKeyName(const Command& c, std::string_view path) {
  std::string name(RootName(c.root));
  if (!path.empty()) name += "\\" + std::string(path);
  return name;
}

std::string DisplayName(std::string_view name) { return name.empty() ? "(Default)" : std::string(name); }

std::string_view TypeName(RegType type) {
  switch (type) {
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegQword: return "REG_QWORD";
    case kRegNone: return "REG_NONE";
  }
  // Reached for a type number outside the list; FormatData then shows such a value as hex bytes
  // through its default case.
  return "REG_UNKNOWN";
}

// Picks the member of RegValue that belongs to the type: text, number, strings or bytes. For
// example, the number 255 prints as 0xff, and the bytes 10 and 255 print as 0AFF.
std::string FormatData(const RegValue& v) {
  switch (v.type) {
    case kRegSz:
    case kRegExpandSz: return v.text;
    case kRegDword:
    case kRegQword: return fmt::format("0x{:x}", v.number);
    // Joins with a backslash and a zero as two visible characters, the same text BuildValue splits
    // on by default, so a printed list can be given back to /d.
    case kRegMultiSz: return fmt::format("{}", fmt::join(v.strings, "\\0"));
    default: {
      std::string hex;
      for (uint8_t b : v.bytes) hex += fmt::format("{:02X}", b);
      return hex;
    }
  }
}

void PrintValue(std::string_view name, const RegValue& v) {
  fmt::print("    {}    {}    {}\n", DisplayName(name), TypeName(v.type), FormatData(v));
}

// Asks on standard input until the answer is yes or no; the end of input counts as no.
bool Confirm(const std::string& prompt) {
  while (true) {
    fmt::print("{}", prompt);
    // The prompt has no newline, so without the flush it could stay in the buffer while the
    // program already waits for input.
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      fmt::print("\n");
      return false;
    }
    // Case does not matter; an answer other than these four words, an empty line included, asks
    // again.
    std::string a = Upper(answer);
    if (a == "Y" || a == "YES") return true;
    if (a == "N" || a == "NO") return false;
  }
}

// ---- QUERY ----------------------------------------------------------------------------------

int QueryAll(const Command& c, const std::string& path) {
  // Each level of the recursion opens its own key by its path below the root, prints its values,
  // then goes through its sub-keys. A failure to open or list a key ends the whole walk with exit
  // code 1; what was printed before stays.
  auto key = RegOpenKeyExW(c.root, path, RegAccess::Read, c.view);
  if (!key) return Failure(key.error());
  auto values = RegEnumValueW(*key);
  if (!values) return Failure(values.error());
  fmt::print("{}\n", FullKeyName(c, path));
  for (const auto& name : *values) {
    auto v = RegQueryValueExW(*key, name);
    // A value that cannot be read is left out and the listing goes on.
    if (v) PrintValue(name, *v);
  }
  if (!values->empty() || c.recurse) fmt::print("\n");
  auto subkeys = RegEnumKeyExW(*key);
  if (!subkeys) return Failure(subkeys.error());
  for (const auto& sub : *subkeys) {
    // Directly below a root the path is empty, and joining it would put a backslash in front of
    // the sub-key's name.
    std::string subPath = path.empty() ? sub : path + "\\" + sub;
    if (c.recurse) {
      if (int rc = QueryAll(c, subPath); rc != 0) return rc;
    } else {
      fmt::print("{}\n", FullKeyName(c, subPath));
    }
  }
  if (!subkeys->empty() && !c.recurse) fmt::print("\n");
  return 0;
}

// Looks for the value in the key and, with /s, in every key below it; counts the matches.
int QueryValueRecursive(const Command& c, const std::string& path, std::string_view name,
                        int& matches) {
  auto key = RegOpenKeyExW(c.root, path, RegAccess::Read, c.view);
  if (!key) return Failure(key.error());
  // Only keys that hold the value are printed, so an unset default value shows no "(value not
  // set)" line in a recursive search.
  if (auto v = RegQueryValueExW(*key, name)) {
    fmt::print("{}\n", FullKeyName(c, path));
    PrintValue(name, *v);
    fmt::print("\n");
    ++matches;
  }
  auto subkeys = RegEnumKeyExW(*key);
  if (!subkeys) return Failure(subkeys.error());
  for (const auto& sub : *subkeys) {
    if (int rc = QueryValueRecursive(c, path.empty() ? sub : path + "\\" + sub, name, matches);
        rc != 0) {
      return rc;
    }
  }
  return 0;
}

int Query(const Command& c) {
  if (c.type || c.data || c.force || c.allValues || c.separator) return SyntaxError("QUERY");
  // Opened before anything is printed, so a missing key yields the error alone, even when a
  // recursive search would follow.
  auto key = RegOpenKeyExW(c.root, c.path, RegAccess::Read, c.view);
  if (!key) return Failure(key.error());
  fmt::print("\n");
  if (!c.value && !c.defaultValue) return QueryAll(c, c.path);
  const std::string name = c.defaultValue ? "" : *c.value;
  if (c.recurse) {
    int matches = 0;
    if (int rc = QueryValueRecursive(c, c.path, name, matches); rc != 0) return rc;
    fmt::print("End of search: {} match(es) found.\n", matches);
    // A search that ran without errors but found nothing still exits with 1, so scripts can test
    // for the value.
    return matches > 0 ? 0 : 1;
  }
  auto v = RegQueryValueExW(*key, name);
  if (!v) {
    // Only an unset default value passes this test; a missing named value, or another error on the
    // default one, is a failure.
    if (v.error().OSCode() != kErrorFileNotFound || !name.empty()) return Failure(v.error());
    // An unset default value is shown, as Windows shows it.
    fmt::print("{}\n    (Default)    REG_SZ    (value not set)\n\n", FullKeyName(c, c.path));
    return 0;
  }
  fmt::print("{}\n", FullKeyName(c, c.path));
  PrintValue(name, *v);
  fmt::print("\n");
  return 0;
}

// ---- ADD ------------------------------------------------------------------------------------

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  // Empty text counts as zero, so ADD with /t REG_DWORD and no /d stores 0.
  if (text.empty()) return 0;
  int base = 10;
  // The prefix needs at least one digit after it: a bare "0x" stays decimal and is refused at the
  // "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t n = 0;
  for (char ch : text) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : 99;
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, as n * base + d could wrap around. With max
    // 4294967295, the text 4294967296 arrives at its last digit with n = 429496729 and d = 6; (max
    // - 6) / 10 is 429496728, so it is refused. With a last digit of 5 the limit is 429496729 and
    // the number fits.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

// Turns /t, /d and /s into a registry value, with REG_SZ and empty data as defaults. An empty
// result means an unknown type or data that does not fit it, which Add reports as a syntax error.
std::optional<RegValue> BuildValue(const Command& c) {
  const std::string type = c.type ? Upper(*c.type) : "REG_SZ";
  const std::string data = c.data.value_or("");
  if (type == "REG_SZ") return RegValue::Sz(data);
  if (type == "REG_EXPAND_SZ") return RegValue::ExpandSz(data);
  if (type == "REG_DWORD" || type == "REG_DWORD_LITTLE_ENDIAN") {
    auto n = ParseNumber(data, 0xFFFFFFFFull);
    if (!n) return std::nullopt;
    return RegValue::Dword(static_cast<uint32_t>(*n));
  }
  if (type == "REG_QWORD") {
    auto n = ParseNumber(data, ~0ull);
    if (!n) return std::nullopt;
    return RegValue::Qword(*n);
  }
  if (type == "REG_MULTI_SZ") {
    const std::string separator = c.separator.value_or("\\0");
    // An empty separator would match at the same position each time, and the loop below would
    // never advance.
    if (separator.empty()) return std::nullopt;
    std::vector<std::string> strings;
    if (!data.empty()) {
      size_t i = 0;
      while (true) {
        size_t j = data.find(separator, i);
        // Cuts from i up to the next separator, or to the end when none is left. `a\0b\0` gives
        // "a", "b" and "", whose last one is dropped below; `a\0\0b` gives an empty string in the
        // middle and is refused.
        strings.push_back(data.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + separator.size();
      }
      // A trailing empty string ends the list; an empty string inside it is refused.
      if (strings.back().empty()) strings.pop_back();
      for (const auto& s : strings) {
        if (s.empty()) return std::nullopt;
      }
    }
    return RegValue::MultiSz(std::move(strings));
  }
  if (type == "REG_BINARY" || type == "REG_NONE") {
    if (data.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < data.size(); i += 2) {
      // Each pair of digits goes through ParseNumber with a 0x prefix, which makes it hexadecimal
      // and refuses other characters: "0AFF" becomes the bytes 10 and 255.
      auto b = ParseNumber("0x" + data.substr(i, 2), 0xFF);
      if (!b) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(*b));
    }
    RegValue v = RegValue::Binary(std::move(bytes));
    // REG_NONE data is built as binary, then relabelled.
    if (type == "REG_NONE") v.type = kRegNone;
    return v;
  }
  return std::nullopt;
}

int Add(const Command& c) {
  if (c.allValues || c.recurse) return SyntaxError("ADD");
  // A separator has a meaning only for a list of strings, so /s needs an explicit /t REG_MULTI_SZ.
  if (c.separator && !(c.type && Upper(*c.type) == "REG_MULTI_SZ")) return SyntaxError("ADD");
  // Stays empty when none of /v, /ve, /t and /d is given; then only the key is created. The value
  // is built before the key is touched, so bad data leaves no new key behind.
  std::optional<RegValue> value;
  if (c.value || c.defaultValue) {
    value = BuildValue(c);
    if (!value) return SyntaxError("ADD");
  } else if (c.type || c.data) {
    value = BuildValue(c);  // the default value, as reg.exe does when only /t or /d is given
    if (!value) return SyntaxError("ADD");
  }
  auto key = RegCreateKeyExW(c.root, c.path, RegAccess::AllAccess, c.view);
  if (!key) return Failure(key.error());
  if (value) {
    const std::string name = c.value.value_or("");
    // Asks only when the value already exists. The key was created or opened above, and stays even
    // if the user declines.
    if (!c.force && RegQueryValueExW(*key, name)) {
      if (!Confirm(fmt::format("Value {} exists, overwrite(Yes/No)? ", DisplayName(name)))) {
        fmt::print("{}", kCancelled);
        // Declining is not an error: the exit code is 0, as after a successful run.
        return 0;
      }
    }
    if (auto s = RegSetValueExW(*key, name, *value); !s) return Failure(s.error());
  }
  fmt::print("{}", kSuccess);
  return 0;
}

// ---- DELETE ---------------------------------------------------------------------------------

Status DeleteTree(const Command& c, const std::string& path) {
  // Deletes depth first, since Windows does not delete a key that still has sub-keys: for A with
  // A\B\C below it, the order is A\B\C, A\B, A. The first error stops it, and keys already deleted
  // stay deleted.
  ASSIGN_OR_RETURN(HKEY key, RegOpenKeyExW(c.root, path, RegAccess::AllAccess, c.view));
  ASSIGN_OR_RETURN(auto subkeys, RegEnumKeyExW(key));
  for (const auto& sub : subkeys) {
    // The path can be joined without a check for empty, because Delete refuses a bare root before
    // it calls this.
    RETURN_IF_ERROR(DeleteTree(c, path + "\\" + sub));
  }
  return RegDeleteKeyExW(c.root, path, c.view);
}

int Delete(const Command& c) {
  if (c.type || c.data || c.recurse || c.separator) return SyntaxError("DELETE");
  // /v, /ve and /va each choose a different target, so at most one may be given; with none, the
  // whole key is deleted.
  if ((c.value ? 1 : 0) + (c.defaultValue ? 1 : 0) + (c.allValues ? 1 : 0) > 1) {
    return SyntaxError("DELETE");
  }
  auto key = RegOpenKeyExW(c.root, c.path, RegAccess::AllAccess, c.view);
  if (!key) return Failure(key.error());
  const std::string full = FullKeyName(c, c.path);

  if (c.value || c.defaultValue) {
    const std::string name = c.value.value_or("");
    // Looks the value up first, so the user is not asked to confirm the deletion of one that is
    // missing.
    if (auto v = RegQueryValueExW(*key, name); !v) return Failure(v.error());
    if (!c.force && !Confirm(fmt::format("Delete the registry value {} (Yes/No)? ", DisplayName(name)))) {
      fmt::print("{}", kCancelled);
      return 0;
    }
    if (auto s = RegDeleteValueW(*key, name); !s) return Failure(s.error());
  } else if (c.allValues) {
    if (!c.force && !Confirm(fmt::format("Delete all values under the registry key {} (Yes/No)? ", full))) {
      fmt::print("{}", kCancelled);
      return 0;
    }
    // All names are collected before the first deletion, so removing values does not disturb the
    // enumeration.
    auto names = RegEnumValueW(*key);
    if (!names) return Failure(names.error());
    for (const auto& name : *names) {
      if (auto s = RegDeleteValueW(*key, name); !s) return Failure(s.error());
    }
  } else {
    // Applies to this branch only: the values of a root key can still be deleted with /v, /ve or
    // /va.
    if (c.path.empty()) return KeyNameError("DELETE");  // a root cannot be deleted
    if (!c.force && !Confirm(fmt::format("Permanently delete the registry key {} (Yes/No)? ", full))) {
      fmt::print("{}", kCancelled);
      return 0;
    }
    if (auto s = DeleteTree(c, c.path); !s) return Failure(s.error());
  }
  fmt::print("{}", kSuccess);
  return 0;
}

// ---- Command line ---------------------------------------------------------------------------

bool IsHelp(std::string_view a) { return a == "/?" || a == "-?" || a == "--help" || a == "-h"; }

// Checks the command and the key name, collects the switches into a Command and hands it to the
// matching function, whose result is the exit code. Rules common to all commands are checked here;
// which switches a command accepts is left to that command.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return SyntaxError("");
  if (IsHelp(args[0])) {
    fmt::print("{}", kUsage);
    return 0;
  }
  Command c;
  c.name = Upper(args[0]);
  if (c.name != "QUERY" && c.name != "ADD" && c.name != "DELETE") return SyntaxError("");
  // Help wins over later errors: once the command is known, a help switch after it prints the
  // usage before the key name or other switches are checked.
  for (const auto& a : args) {
    if (IsHelp(a)) {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  if (args.size() < 2) return SyntaxError(c.name);

  std::string keyName = args[1];
  while (!keyName.empty() && keyName.back() == '\\') keyName.pop_back();
  // Splits at the first backslash: `HKLM\Software\X` gives the root HKLM and the path
  // `Software\X`. Without a backslash the whole text is the root and the path is empty.
  size_t slash = keyName.find('\\');
  auto root = ParseRootName(keyName.substr(0, slash));
  if (!root || keyName.starts_with("\\")) return KeyNameError(c.name);
  c.root = *root;
  c.path = slash == std::string::npos ? "" : keyName.substr(slash + 1);

  bool viewGiven = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return SyntaxError(c.name);
    const std::string sw = Upper(a.substr(1));
    // Stores the argument after the switch and moves i onto it, so the loop does not read it as a
    // switch and a value may itself start with "/" or "-". Fails when the switch was given before
    // or nothing follows it.
    auto take = [&](std::optional<std::string>& slot) {
      if (slot || i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    bool ok = true;
    if (sw == "V") {
      ok = take(c.value);
    } else if (sw == "VE") {
      // The flags without a value follow one pattern: ok turns false when the flag was already
      // set, so a repeated switch is a syntax error.
      ok = !c.defaultValue;
      c.defaultValue = true;
    } else if (sw == "VA") {
      ok = !c.allValues;
      c.allValues = true;
    } else if (sw == "T") {
      ok = take(c.type);
    } else if (sw == "D") {
      ok = take(c.data);
    } else if (sw == "F") {
      ok = !c.force;
      c.force = true;
    } else if (sw == "S") {
      // The same switch takes a value with ADD but is a plain flag with the other commands, so the
      // command name must be known before the switches are parsed.
      if (c.name == "ADD") {
        ok = take(c.separator);
      } else {
        ok = !c.recurse;
        c.recurse = true;
      }
    } else if (sw == "REG:32" || sw == "REG:64") {
      // One flag covers both spellings, so /reg:32 together with /reg:64 is refused just like a
      // repeated switch.
      ok = !viewGiven;
      viewGiven = true;
      c.view = sw == "REG:32" ? RegView::Wow32 : RegView::Native;
    } else {
      ok = false;
    }
    if (!ok) return SyntaxError(c.name);
  }
  if (c.value && c.defaultValue) return SyntaxError(c.name);

  if (c.name == "QUERY") return Query(c);
  if (c.name == "ADD") return Add(c);
  // The name was checked against the three commands above, so only DELETE is left here.
  return Delete(c);
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so that args[0] in Run is the command and args[1] the key name.
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
