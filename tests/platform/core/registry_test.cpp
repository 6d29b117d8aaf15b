/*
 * Checks the registry functions by writing through one handle or view and reading back through
 * another. Each test starts with its own TempMachine, which must be alive before the first key is
 * created. Create supplies writable handles, and CodeOf turns a failed call into its system error
 * code so that failures can be compared like values. Where Wine is known to differ from Windows,
 * the test prints a note and follows Wine's location.
 */
#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "test_machine.h"

namespace tolvar::platform {
namespace {

using ::testing::ElementsAre;
using testing::TempMachine;

// A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty handle, and its own checks fail in turn.
HKEY Create(HKEY_ROOT root, std::string_view path, RegView view = RegView::Native) {
  auto key = RegCreateKeyExW(root, path, RegAccess::AllAccess, view);
  EXPECT_TRUE(key.has_value()) << key.error().message();
  return key.value_or(HKEY{});
}

// Success gives nullopt, so a call that should have failed but did not shows up as a mismatch, and
// error() is never asked of a success.
std::optional<uint32_t> CodeOf(const Status& s) { return s ? std::nullopt : s.error().OSCode(); }
template <typename T>
std::optional<uint32_t> CodeOf(const Result<T>& r) {
  return r ? std::nullopt : r.error().OSCode();
}

TEST(Registry, ValuesOfEveryTypeRoundTrip) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Tests");
  // The edge cases matter most: a name-less default value, an empty text, the largest 32-bit
  // number, a list with an empty string in the middle, and a value that has a type but no data.
  // The expandable text must come back with %SystemRoot% unexpanded.
  const std::vector<std::pair<std::string, RegValue>> cases = {
      {"", RegValue::Sz("default text")},
      {"sz", RegValue::Sz("héllo wörld")},
      {"empty", RegValue::Sz("")},
      {"expand", RegValue::ExpandSz("%SystemRoot%\\x")},
      {"dword", RegValue::Dword(0xFFFFFFFFu)},
      {"qword", RegValue::Qword(0x1234567890ABCDEFull)},
      {"multi", RegValue::MultiSz({"a", "", "c"})},
      {"binary", RegValue::Binary({0, 1, 2, 255})},
      {"none", RegValue{kRegNone}},
  };
  for (const auto& [name, value] : cases) {
    ASSERT_TRUE(RegSetValueExW(key, name, value)) << name;
  }
  // A separate loop, so each value is read only after all the others were written and a mix-up
  // between names would show. Every field is compared, including those the type does not use,
  // which must keep their defaults.
  for (const auto& [name, value] : cases) {
    auto got = RegQueryValueExW(key, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->type, value.type) << name;
    EXPECT_EQ(got->text, value.text) << name;
    EXPECT_EQ(got->number, value.number) << name;
    EXPECT_EQ(got->strings, value.strings) << name;
    EXPECT_EQ(got->bytes, value.bytes) << name;
  }
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\MixedCase");
  ASSERT_TRUE(RegSetValueExW(key, "InstallDir", RegValue::Sz("one")));
  // Replaces the data of InstallDir and adds no second value. The enumeration below shows that the
  // first spelling stays.
  ASSERT_TRUE(RegSetValueExW(key, "INSTALLDIR", RegValue::Sz("two")));
  ASSERT_TRUE(RegSetValueExW(key, "Élan", RegValue::Dword(1)));

  // The key is opened in another spelling than it was created with, so the path is matched without
  // case in every part.
  auto reopened = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "software\\NORVANE\\mixedcase",
                                RegAccess::Read, RegView::Native);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(RegQueryValueExW(*reopened, "installdir")->text, "two");
  EXPECT_EQ(RegQueryValueExW(*reopened, "éLAN")->number, 1u);  // Unicode simple case folding
  EXPECT_THAT(*RegEnumValueW(*reopened), ElementsAre("InstallDir", "Élan"));
  auto parent = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\norvane", RegAccess::Read,
                              RegView::Native);
  EXPECT_THAT(*RegEnumKeyExW(*parent), ElementsAre("MixedCase"));
}

TEST(Registry, EnumerationOrders) {
  TempMachine machine;
  for (auto name : {"beta", "Alpha", "_under", "gamma", "Zulu"}) {
    Create(HKEY_ROOT::CURRENT_USER, std::string("Software\\Norvane\\Order\\") + name);
  }
  HKEY key = Create(HKEY_ROOT::CURRENT_USER, "Software\\Norvane\\Order");
  // Keys are sorted without case, and the place of _under shows that letters are compared as
  // capitals: the underscore (0x5F) comes after Z (0x5A) but would come before a small a (0x61).
  EXPECT_THAT(*RegEnumKeyExW(key), ElementsAre("Alpha", "beta", "gamma", "Zulu", "_under"));

  for (auto name : {"z", "a", "m"}) ASSERT_TRUE(RegSetValueExW(key, name, RegValue::Dword(1)));
  ASSERT_TRUE(RegSetValueExW(key, "A", RegValue::Dword(2)));  // overwrite keeps its place
  ASSERT_TRUE(RegDeleteValueW(key, "z"));
  ASSERT_TRUE(RegSetValueExW(key, "z", RegValue::Dword(3)));  // re-created goes last
  // Values are not sorted but keep their order of creation. From z, a, m, the overwrite through A
  // changes nothing, and deleting and adding z moves it from first to last: a, m, z.
  EXPECT_THAT(*RegEnumValueW(key), ElementsAre("a", "m", "z"));
}

// Writes through the 32-bit view and looks for the data through the native one. Below
// HKLM\SOFTWARE it must lie under WOW6432Node and be absent from the plain path, while file types
// and the user's Software key are the same in both views.
TEST(Registry, ThirtyTwoBitViewRedirectsSoftwareButNotClasses) {
  TempMachine machine;
  HKEY wow = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Vendor", RegView::Wow32);
  ASSERT_TRUE(RegSetValueExW(wow, "v", RegValue::Sz("32")));

  auto native = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Norvane\\Vendor",
                              RegAccess::Read, RegView::Native);
  ASSERT_TRUE(native);
  EXPECT_EQ(RegQueryValueExW(*native, "v")->text, "32");
  EXPECT_EQ(CodeOf(RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Vendor", RegAccess::Read,
                                 RegView::Native)),
            kErrorFileNotFound);

  HKEY classes = Create(HKEY_ROOT::CLASSES_ROOT, ".tlv", RegView::Wow32);
  ASSERT_TRUE(RegSetValueExW(classes, "", RegValue::Sz("Tolvar.File")));
  // HKEY_CLASSES_ROOT has no store of its own here: what was written to it is read back below
  // SOFTWARE\Classes of the machine.
  auto shared = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Classes\\.tlv", RegAccess::Read,
                              RegView::Native);
  if (!shared && tolvar::testing::RunningUnderWine()) {
    std::printf("[ WINE     ] HKCR in the 32-bit view is redirected to "
                "SOFTWARE\\WOW6432Node\\Classes; Windows shares file types between the views\n");
    shared = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Classes\\.tlv",
                           RegAccess::Read, RegView::Native);
  }
  ASSERT_TRUE(shared);
  EXPECT_EQ(RegQueryValueExW(*shared, "")->text, "Tolvar.File");

  // HKCU\Software is shared between the views.
  HKEY user = Create(HKEY_ROOT::CURRENT_USER, "Software\\Norvane\\Vendor", RegView::Wow32);
  ASSERT_TRUE(RegSetValueExW(user, "u", RegValue::Dword(7)));
  // The current user's root is the same data as the branch of HKEY_USERS named by the user's SID,
  // so this reads the value by a second route.
  auto viaUsers = RegOpenKeyExW(HKEY_ROOT::USERS, CurrentUserSid() + "\\Software\\Norvane\\Vendor",
                                RegAccess::Read, RegView::Native);
  ASSERT_TRUE(viaUsers);
  EXPECT_EQ(RegQueryValueExW(*viaUsers, "u")->number, 7u);
}

TEST(Registry, ErrorCodes) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Errors\\Child");
  // Opened for reading only, which the refused write below depends on. Creating Child has already
  // created this parent.
  auto parent = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Errors", RegAccess::Read,
                              RegView::Native);
  ASSERT_TRUE(parent);

  EXPECT_EQ(CodeOf(RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Missing", RegAccess::Read,
                                 RegView::Native)),
            kErrorFileNotFound);
  auto missing = RegQueryValueExW(key, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().OSCode(), kErrorFileNotFound);
  EXPECT_EQ(missing.error().message(), "The system cannot find the file specified.");
  EXPECT_EQ(CodeOf(RegDeleteValueW(key, "nothing")), kErrorFileNotFound);
  // The access asked for at opening counts: the key exists, but a handle opened with Read cannot
  // write to it.
  EXPECT_EQ(CodeOf(RegSetValueExW(*parent, "x", RegValue::Dword(1))), kErrorAccessDenied);
  // A key that still has a subkey is not deleted; Child has to go first.
  EXPECT_EQ(CodeOf(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Errors", RegView::Native)),
            kErrorAccessDenied);
  EXPECT_EQ(CodeOf(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "", RegView::Native)),
            kErrorAccessDenied);
  EXPECT_EQ(CodeOf(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Nope", RegView::Native)),
            kErrorFileNotFound);

  ASSERT_TRUE(RegSetValueExW(key, "kept", RegValue::Dword(1)));
  // The key is deleted while the handle is still open, which is allowed. From then on the handle
  // reports a missing key for reading and writing alike, and a write does not bring the key back.
  ASSERT_TRUE(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Errors\\Child", RegView::Native));
  // The handle names a deleted key now.
  EXPECT_EQ(CodeOf(RegQueryValueExW(key, "kept")), kErrorFileNotFound);
  EXPECT_EQ(CodeOf(RegSetValueExW(key, "kept", RegValue::Dword(1))), kErrorFileNotFound);
  // Re-created, the key has no values left over.
  HKEY again = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Errors\\Child");
  EXPECT_TRUE(RegEnumValueW(again)->empty());

  EXPECT_EQ(*ParseRootName("hklm"), HKEY_ROOT::LOCAL_MACHINE);
  EXPECT_EQ(*ParseRootName("Hkey_Current_User"), HKEY_ROOT::CURRENT_USER);
  // Short and long root names are accepted in any case, but only whole: the beginning of a valid
  // name is an error.
  EXPECT_EQ(CodeOf(ParseRootName("HKEY_LOCAL")), kErrorInvalidParameter);
}

}  // namespace
}  // namespace tolvar::platform
