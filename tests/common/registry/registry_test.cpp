/*
 * Checks writing, backing up, restoring and deleting registry values against an emulated registry.
 * A backup sits beside its value under the same name plus ".stratock.backup", and a fixed marker
 * text records that there was no value before. Tests change the registry through the functions
 * under test and mostly inspect the outcome through the platform layer, so an error in the readers
 * cannot hide one in the writers. Several tests also compare the log lines, whose wording and
 * order are part of what is checked.
 */
#include "common/utils/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/machine_test.h"

namespace tolvar::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using platform::HKEY_ROOT;
using platform::RegValue;
using platform::RegView;

constexpr std::string_view kKey = "SOFTWARE\\Norvane\\Test";

// Adds short forms of the calls under test, bound to HKLM, kKey and the logger of the fixture,
// whose lines LogLines() returns.
class RegistryTest : public tolvar::testing::MachineTest {
 protected:
  // The raw stored value, or nullopt when missing.
  std::optional<RegValue> Raw(std::string_view key, std::string_view name,
                              RegView view = RegView::Native) {
    // Opens the key for reading only, so looking at it does not create it. A key that cannot be
    // opened gives the same nullopt as a missing value.
    auto handle = platform::RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, key, platform::RegAccess::Read, view);
    if (!handle) return std::nullopt;
    auto value = platform::RegQueryValueExW(*handle, name);
    if (!value) return std::nullopt;
    return *value;
  }
  bool KeyExists(std::string_view key, RegView view = RegView::Native) {
    return platform::RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, key, platform::RegAccess::Read, view)
        .has_value();
  }
  // An empty type means text. The backup flag comes before the 32-bit flag, and as both are bool
  // the compiler does not notice if they are swapped.
  Status Set(std::string_view name, std::string_view type, bool overwrite, std::string_view value,
             bool backup, bool use32 = false) {
    return SetRegistryValue("HKLM", kKey, name, type, overwrite, value, backup, use32, logger_);
  }
  // restore decides whether the backup is put back and used up, or left where it is.
  Status Remove(std::string_view name, std::string_view type, bool restore, bool use32 = false) {
    return DeleteRegistryValue("HKLM", kKey, name, type, restore, use32, logger_);
  }
};

TEST_F(RegistryTest, NewDwordBacksUpTheMarkerAndRemovalRestoresNothing) {
  ASSERT_TRUE(Set("Flag", "DWORD", true, "5", true));
  EXPECT_EQ(Raw(kKey, "Flag")->type, platform::kRegDword);
  EXPECT_EQ(Raw(kKey, "Flag")->number, 5u);
  auto marker = Raw(kKey, "Flag.stratock.backup");
  ASSERT_TRUE(marker);
  // The marker is a text even though the value is a number, so a reader of backups has to expect
  // text beside a DWORD.
  EXPECT_EQ(marker->type, platform::kRegSz);
  EXPECT_EQ(marker->text, "<stratock-undefined>");

  ASSERT_TRUE(Remove("Flag", "DWORD", true));
  // Value and marker are both gone, which left the key empty, so the key went too. Its parent
  // stays although it is now empty: the clean-up goes up no further than the key itself.
  EXPECT_FALSE(KeyExists(kKey));
  EXPECT_TRUE(KeyExists("SOFTWARE\\Norvane"));
  EXPECT_THAT(LogLines(),
              ElementsAre("Backuping non existent registry integer value SOFTWARE\\Norvane\\Test\\Flag",
                          "Setting registry integer value SOFTWARE\\Norvane\\Test\\Flag with 5",
                          "Deleting registry value SOFTWARE\\Norvane\\Test\\Flag",
                          "Registry key SOFTWARE\\Norvane\\Test is empty",
                          "Deleting registry key SOFTWARE\\Norvane\\Test"));
}

TEST_F(RegistryTest, BackupKeepsTheStateBeforeTheFirstChange) {
  // Written without a backup, so 1 counts as the original state. Writing 2 saves that 1; writing 3
  // finds a backup and leaves it, so the removal brings back 1 and not 2.
  ASSERT_TRUE(Set("Level", "dword", true, "1", false));
  ASSERT_TRUE(Set("Level", "DWORD", true, "2", true));
  ASSERT_TRUE(Set("Level", "DWORD", true, "3", true));
  EXPECT_EQ(Raw(kKey, "Level.stratock.backup")->number, 1u);
  EXPECT_EQ(Raw(kKey, "Level")->number, 3u);

  ClearLog();
  ASSERT_TRUE(Remove("Level", "DWORD", true));
  EXPECT_EQ(Raw(kKey, "Level")->number, 1u);
  // Restoring uses up the backup, so a later change can save a new one.
  EXPECT_FALSE(Raw(kKey, "Level.stratock.backup"));
  EXPECT_TRUE(KeyExists(kKey));  // the restored value keeps the key
  EXPECT_THAT(LogLines(),
              ElementsAre("Deleting registry value SOFTWARE\\Norvane\\Test\\Level",
                          "Restoring registry integer value SOFTWARE\\Norvane\\Test\\Level with "
                          "Level.stratock.backup"));

  // The same for texts.
  ASSERT_TRUE(Set("Name", "", true, "first", false));
  // "REG_SZ" and an empty type name the same kind of value, so the two can be mixed for one name.
  ASSERT_TRUE(Set("Name", "REG_SZ", true, "second", true));
  ASSERT_TRUE(Set("Name", "", true, "third", true));
  EXPECT_EQ(Raw(kKey, "Name.stratock.backup")->text, "first");
  ASSERT_TRUE(Remove("Name", "", true));
  EXPECT_EQ(Raw(kKey, "Name")->text, "first");
  EXPECT_FALSE(Raw(kKey, "Name.stratock.backup"));
}

TEST_F(RegistryTest, MarkerBackupIsKeptWhenSetAgain) {
  ASSERT_TRUE(Set("Flag", "DWORD", true, "1", true));
  // The marker counts as an existing backup. If the 1 were saved over it, removal would restore a
  // value that was not there originally.
  ASSERT_TRUE(Set("Flag", "DWORD", true, "2", true));
  EXPECT_EQ(Raw(kKey, "Flag.stratock.backup")->text, "<stratock-undefined>");
  EXPECT_EQ(Raw(kKey, "Flag")->number, 2u);
  ASSERT_TRUE(Set("Text", "", true, "a", true));
  ASSERT_TRUE(Set("Text", "", true, "b", true));
  EXPECT_EQ(Raw(kKey, "Text.stratock.backup")->text, "<stratock-undefined>");
  // The marker means that there is nothing to put back, so both the value and its backup
  // disappear.
  ASSERT_TRUE(Remove("Text", "", true));
  EXPECT_FALSE(Raw(kKey, "Text"));
  EXPECT_FALSE(Raw(kKey, "Text.stratock.backup"));
}

TEST_F(RegistryTest, UnchangedValuesAreNotWrittenNorBackedUp) {
  ASSERT_TRUE(Set("Text", "", true, "same", false));
  ASSERT_TRUE(Set("Number", "DWORD", true, "7", false));
  ClearLog();
  // A backup is requested, yet none appears: an equal value ends the call before the backup and
  // the write.
  ASSERT_TRUE(Set("Text", "", true, "same", true));
  // Numbers are compared after parsing, so "07" equals the stored 7 although the texts differ.
  ASSERT_TRUE(Set("Number", "DWORD", true, "07", true));
  EXPECT_FALSE(Raw(kKey, "Text.stratock.backup"));
  EXPECT_FALSE(Raw(kKey, "Number.stratock.backup"));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RegistryTest, OverwriteOffSkipsExistingValuesWithoutParsing) {
  ASSERT_TRUE(Set("Number", "DWORD", true, "1", false));
  ASSERT_TRUE(Set("Text", "", true, "old", false));
  ClearLog();
  // Succeeds although the text is not a number, because an existing value is skipped before the
  // new one is parsed. No backup is made either.
  ASSERT_TRUE(Set("Number", "Dword", false, "not a number", true));
  ASSERT_TRUE(Set("Text", "", false, "new", true));
  EXPECT_EQ(Raw(kKey, "Number")->number, 1u);
  EXPECT_EQ(Raw(kKey, "Text")->text, "old");
  EXPECT_FALSE(Raw(kKey, "Number.stratock.backup"));
  EXPECT_THAT(LogLines(),
              ElementsAre("Skipping overwrite of registry integer value SOFTWARE\\Norvane\\Test\\Number "
                          "with not a number",
                          "Skipping overwrite of registry string value SOFTWARE\\Norvane\\Test\\Text with new"));
  // A missing value is written even with overwrite off.
  ASSERT_TRUE(Set("Fresh", "DWORD", false, "9", false));
  EXPECT_EQ(Raw(kKey, "Fresh")->number, 9u);
}

// Parsing accepts unsigned 32-bit numbers only. 4294967296 is one above the largest and is out of
// range, while the sign in -1 already breaks the syntax.
TEST_F(RegistryTest, WriteErrors) {
  struct Case {
    std::string_view type;
    std::string_view value;
    std::string message;
  };
  const Case cases[] = {
      {"dword", "abc",
       R"(cannot parse registry value SOFTWARE\Norvane\Test\V to integer from value abc: parsing "abc": invalid syntax)"},
      {"DWORD", "4294967296",
       R"(cannot parse registry value SOFTWARE\Norvane\Test\V to integer from value 4294967296: parsing "4294967296": value out of range)"},
      {"DWORD", "-1",
       R"(cannot parse registry value SOFTWARE\Norvane\Test\V to integer from value -1: parsing "-1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto status = Set("V", c.type, true, c.value, true);
    ASSERT_FALSE(status) << c.value;
    EXPECT_EQ(status.error().message(), c.message);
  }
  // The failed calls asked for a backup, but parsing comes first, so not even the marker was
  // written.
  EXPECT_FALSE(Raw(kKey, "V.stratock.backup"));
  // The largest number that fits has to be stored without loss.
  ASSERT_TRUE(Set("V", "DWORD", true, "4294967295", false));
  EXPECT_EQ(Raw(kKey, "V")->number, 4294967295u);

  // A text write over a number and a number write over a text cannot read the current value.
  auto text = Set("V", "", true, "x", false);
  // The current value is read first to compare it with the new one, so a value of the other kind
  // stops the write instead of being replaced.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            R"(cannot get registry string value SOFTWARE\Norvane\Test\V: unexpected key value type)");
  ASSERT_TRUE(Set("S", "", true, "x", false));
  auto number = Set("S", "DWORD", true, "1", false);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(),
            R"(cannot get registry integer value SOFTWARE\Norvane\Test\S: unexpected key value type)");
  // A text backup that is a number cannot be read as text.
  ASSERT_TRUE(Set("T.stratock.backup", "DWORD", true, "1", false));
  // T itself does not exist; the call fails on the backup already stored under its name, which is
  // a number where text is expected.
  auto backup = Set("T", "", true, "x", true);
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().message(),
            R"(cannot get registry backup string value SOFTWARE\Norvane\Test\T: unexpected key value type)");
}

TEST_F(RegistryTest, DefaultValueIsShownAsDefault) {
  ASSERT_TRUE(Set("", "", true, "old", false));
  ClearLog();
  ASSERT_TRUE(Set("", "", true, "new", true));
  // The default value has an empty name, so the name of its backup consists of the suffix alone.
  // Log lines and errors show "(Default)" instead.
  EXPECT_EQ(Raw(kKey, ".stratock.backup")->text, "old");
  // The stored text is read before "x" is parsed, so the error is about the type and not about the
  // syntax. The failed call adds no log line.
  auto bad = Set("", "DWORD", true, "x", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(cannot get registry integer value SOFTWARE\Norvane\Test\(Default): unexpected key value type)");
  ASSERT_TRUE(Remove("", "", true));
  EXPECT_EQ(Raw(kKey, "")->text, "old");
  EXPECT_THAT(LogLines(),
              ElementsAre(R"(Backuping registry string value SOFTWARE\Norvane\Test\(Default))",
                          R"(Setting registry string value SOFTWARE\Norvane\Test\(Default) with new)",
                          R"(Deleting registry value SOFTWARE\Norvane\Test\(Default))",
                          R"(Restoring registry string value SOFTWARE\Norvane\Test\(Default) with .stratock.backup)"));
}

TEST_F(RegistryTest, EmptyTextBackupRestoresNothing) {
  ASSERT_TRUE(Set("Empty", "", true, "", false));
  ASSERT_TRUE(Set("Empty", "", true, "filled", true));
  // The backup exists and is empty, unlike the marker used when there was no value.
  EXPECT_EQ(Raw(kKey, "Empty.stratock.backup")->text, "");
  ASSERT_TRUE(Remove("Empty", "", true));
  // An empty text backup is treated as nothing to restore, so the value that was empty at first is
  // missing afterwards, and the key goes with it.
  EXPECT_FALSE(Raw(kKey, "Empty"));
  EXPECT_FALSE(Raw(kKey, "Empty.stratock.backup"));
  EXPECT_FALSE(KeyExists(kKey));
}

TEST_F(RegistryTest, RemovalWithoutRestoreKeepsTheBackupAndTheKey) {
  ASSERT_TRUE(Set("Flag", "DWORD", true, "1", true));
  // Without restore the backup stays behind, and as a remaining value it also keeps the key from
  // being removed as empty.
  ASSERT_TRUE(Remove("Flag", "DWORD", false));
  EXPECT_FALSE(Raw(kKey, "Flag"));
  EXPECT_TRUE(Raw(kKey, "Flag.stratock.backup"));
  // Removing a missing value is fine; a key with a sub-key is not removed.
  ASSERT_TRUE(Set("V", "", true, "x", false));
  // The sub-key holds a value of its own and outlasts the removals below.
  ASSERT_TRUE(SetRegistryValue("HKLM", std::string(kKey) + "\\Sub", "W", "", true, "y", false, false, logger_));
  ASSERT_TRUE(Remove("Flag.stratock.backup", "", false));
  // This takes the last value of the key; only the sub-key is left, and that is enough to keep it.
  ASSERT_TRUE(Remove("V", "", false));
  ASSERT_TRUE(Remove("V", "", true));
  EXPECT_TRUE(KeyExists(kKey));
}

TEST_F(RegistryTest, MissingKeys) {
  // Deleting a value reports a missing key as an error, whereas deleting the key itself counts a
  // missing one as done.
  auto status = DeleteRegistryValue("HKLM", "SOFTWARE\\Nowhere", "V", "", true, false, logger_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().OSCode(), platform::kErrorFileNotFound);
  EXPECT_TRUE(DeleteRegistryKey("HKLM", "SOFTWARE\\Nowhere", false, logger_));
  // For readers a missing key is an ordinary answer: no value or an empty list, not an error.
  EXPECT_EQ(GetRegistryIntegerValue("HKLM", "SOFTWARE\\Nowhere", "V", false).value(), std::nullopt);
  EXPECT_EQ(GetRegistryStringValue("HKLM", "SOFTWARE\\Nowhere", "V", false).value(), std::nullopt);
  EXPECT_TRUE(GetRegistrySubKeyNames("HKLM", "SOFTWARE\\Nowhere", false).value().empty());
  EXPECT_TRUE(GetRegistryValueNames("HKLM", "SOFTWARE\\Nowhere", false).value().empty());
}

// A root may be given by its short form, by its full name or without the "HKEY_" prefix, in any of
// the letter cases listed here.
TEST_F(RegistryTest, Roots) {
  const std::pair<const char*, HKEY_ROOT> good[] = {
      {"hklm", HKEY_ROOT::LOCAL_MACHINE},       {"HKEY_LOCAL_MACHINE", HKEY_ROOT::LOCAL_MACHINE},
      {"Local_Machine", HKEY_ROOT::LOCAL_MACHINE}, {"HKCR", HKEY_ROOT::CLASSES_ROOT},
      {"classes_root", HKEY_ROOT::CLASSES_ROOT}, {"HKEY_CURRENT_USER", HKEY_ROOT::CURRENT_USER},
      {"hkcu", HKEY_ROOT::CURRENT_USER},        {"HKU", HKEY_ROOT::USERS},
      {"USERS", HKEY_ROOT::USERS},              {"HKCC", HKEY_ROOT::CURRENT_CONFIG},
      {"HKEY_CURRENT_CONFIG", HKEY_ROOT::CURRENT_CONFIG},
  };
  for (const auto& [text, root] : good) EXPECT_EQ(RootToKey(text).value(), root) << text;
  // The whole text has to be a root name: neither a beginning of one nor a root followed by a path
  // is accepted.
  for (const char* bad : {"HKEY_LOCAL", "", "HKLM\\SOFTWARE"}) {
    auto root = RootToKey(bad);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), std::string("unknown registry root ") + bad);
  }
  EXPECT_EQ(SetRegistryValue("HKEY_LOCAL", "K", "V", "", true, "x", false, false, logger_)
                .error()
                .message(),
            "unknown registry root HKEY_LOCAL");
}

TEST_F(RegistryTest, ThirtyTwoBitView) {
  ASSERT_TRUE(Set("Flag", "DWORD", true, "3", true, /*use32=*/true));
  // In the 32-bit view the same path leads below WOW6432Node, so the native key must not appear.
  EXPECT_FALSE(KeyExists(kKey));
  EXPECT_EQ(Raw("SOFTWARE\\WOW6432Node\\Norvane\\Test", "Flag")->number, 3u);
  EXPECT_EQ(GetRegistryIntegerValue("HKLM", kKey, "Flag", true).value(), 3u);
  // Readers must be given the same view as the writer; the native view finds nothing here.
  EXPECT_EQ(GetRegistryIntegerValue("HKLM", kKey, "Flag", false).value(), std::nullopt);
  // Windows does not define the order in which a key lists its values.
  EXPECT_THAT(GetRegistryValueNames("HKLM", kKey, true).value(),
              UnorderedElementsAre("Flag.stratock.backup", "Flag"));
  EXPECT_THAT(GetRegistrySubKeyNames("HKLM", "SOFTWARE\\Norvane", true).value(), ElementsAre("Test"));
  ASSERT_TRUE(Remove("Flag", "DWORD", true, /*use32=*/true));
  EXPECT_FALSE(KeyExists("SOFTWARE\\WOW6432Node\\Norvane\\Test"));
  // Paths are logged as the caller gave them, with the view as a mark in front. The line about the
  // empty key carries no mark.
  EXPECT_THAT(
      LogLines(),
      ElementsAre("Backuping non existent registry integer value (WOW6432Node) SOFTWARE\\Norvane\\Test\\Flag",
                  "Setting registry integer value (WOW6432Node) SOFTWARE\\Norvane\\Test\\Flag with 3",
                  "Deleting registry value (WOW6432Node) SOFTWARE\\Norvane\\Test\\Flag",
                  "Registry key SOFTWARE\\Norvane\\Test is empty",
                  "Deleting registry key (WOW6432Node) SOFTWARE\\Norvane\\Test"));
}

// Values are written through the platform layer to get types that the other tests do not store. A
// wrong type is an error, a missing value is not.
TEST_F(RegistryTest, ReadersAcceptTheirTypesOnly) {
  auto key = platform::RegCreateKeyExW(HKEY_ROOT::LOCAL_MACHINE, kKey, platform::RegAccess::AllAccess,
                                       RegView::Native);
  ASSERT_TRUE(key);
  // 2 to the power of 40 does not fit into 32 bits, so a reader that cut the number down would
  // return 0.
  ASSERT_TRUE(platform::RegSetValueExW(*key, "Q", RegValue::Qword(1ull << 40)));
  ASSERT_TRUE(platform::RegSetValueExW(*key, "E", RegValue::ExpandSz("%TEMP%\\x")));
  ASSERT_TRUE(platform::RegSetValueExW(*key, "B", RegValue::Binary({1, 2})));
  EXPECT_EQ(GetRegistryIntegerValue("HKLM", kKey, "Q", false).value(), 1ull << 40);
  // The text comes back as stored, with %TEMP% left unexpanded.
  EXPECT_EQ(GetRegistryStringValue("HKLM", kKey, "E", false).value(), "%TEMP%\\x");
  EXPECT_EQ(GetRegistryIntegerValue("HKLM", kKey, "B", false).error().message(),
            "unexpected key value type");
  EXPECT_FALSE(GetRegistryStringValue("HKLM", kKey, "Q", false));
  EXPECT_EQ(GetRegistryIntegerValue("HKLM", kKey, "Missing", false).value(), std::nullopt);
  EXPECT_THAT(GetRegistryValueNames("HKLM", kKey, false).value(), UnorderedElementsAre("Q", "E", "B"));
}

// Windows refuses to delete a key that still has sub-keys with its plain delete call, so the tree
// is removed from the bottom up: A\Deep before A, then B, and the key itself last.
TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTree) {
  for (const char* sub : {"\\A", "\\A\\Deep", "\\B"}) {
    // Writing a value creates the missing keys on its path, so kKey needs no step of its own.
    ASSERT_TRUE(SetRegistryValue("HKLM", std::string(kKey) + sub, "V", "", true, "x", false, false, logger_));
  }
  ClearLog();
  ASSERT_TRUE(DeleteRegistryKey("HKLM", kKey, false, logger_));
  EXPECT_FALSE(KeyExists(kKey));
  EXPECT_THAT(LogLines(), ElementsAre("Deleting registry key SOFTWARE\\Norvane\\Test\\A\\Deep",
                                      "Deleting registry key SOFTWARE\\Norvane\\Test\\A",
                                      "Deleting registry key SOFTWARE\\Norvane\\Test\\B",
                                      "Deleting registry key SOFTWARE\\Norvane\\Test"));
}

}  // namespace
}  // namespace tolvar::utils
