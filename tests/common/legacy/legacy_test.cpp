// Legacy installations written into the emulated registry (32-bit view) of a fresh machine,
// their migration records, the gate on TerminationDependencies and the settings files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/environment/environment.h"
#include "common/legacy/legacy.h"
#include "common/utils/registry.h"
#include "support/machine_test.h"

namespace tolvar::legacy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Migration records go below this key, under `LegacyLicenses` and the module's ID, apart from the
// Setup keys of the legacy products.
constexpr std::string_view kSuiteKey = "SOFTWARE\\Norvane\\Tolvar Stratock";

// "Tolvar Wages" gives `SOFTWARE\Norvane\Tolvar Wages\Setup`.
std::string SetupKeyOf(std::string_view productKeyName) {
  return fmt::format("SOFTWARE\\Norvane\\{}\\Setup", productKeyName);
}

// The write helpers check with ASSERT_TRUE, which leaves only the helper: after a failed write the
// test itself goes on, so the first failure reported is the one to look at.
class LegacyTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Comes after the base class has set up the machine, so that the folders a test asks for are
    // looked up on that machine and not taken from an earlier one.
    environment::ResetEnvironmentCachesForTests();
  }

  // A value of a legacy Setup key, as the legacy installers wrote it (32-bit view).
  void SetLegacyValue(std::string_view productKeyName, std::string_view name,
                      std::string_view value, std::string_view type = "") {
    // The last flag before the logger picks the 32-bit view. StoreRecord passes false there, so
    // legacy values and migration records are written to different views.
    ASSERT_TRUE(utils::SetRegistryValue("HKLM", SetupKeyOf(productKeyName), name, type, true,
                                        value, false, true, Logger()));
  }
  // The same over a value of another type.
  void ReplaceLegacyValue(std::string_view productKeyName, std::string_view name,
                          std::string_view value) {
    // The old value is deleted first, so that the new one is created as text instead of meeting
    // the old type: InstallID goes from a DWORD 7 to the text "W-1" this way.
    ASSERT_TRUE(utils::deleteRegistryValue("HKLM", SetupKeyOf(productKeyName), name, "", false,
                                           true, Logger()));
    SetLegacyValue(productKeyName, name, value);
  }
  // Writes the least that counts as an installation, InstallID and InstallDir. A second call for
  // the same product overwrites both, which tests use to change the installed ID, but an empty
  // `workingDir` leaves a WorkingDir from an earlier call in place.
  void InstallLegacy(std::string_view productKeyName, std::string_view installID,
                     std::string_view installDir, std::string_view workingDir = "") {
    SetLegacyValue(productKeyName, "InstallID", installID);
    SetLegacyValue(productKeyName, "InstallDir", installDir);
    if (!workingDir.empty()) SetLegacyValue(productKeyName, "WorkingDir", workingDir);
  }
  // One record is one registry value: its name is the licence ID and its text the state. The state
  // is written as given, so a test can store a spelling such as "IGNORED".
  void StoreRecord(std::string_view moduleID, std::string_view id, std::string_view state) {
    ASSERT_TRUE(utils::SetRegistryValue("HKLM", LegacyLicensesKey(kSuiteKey, moduleID), id, "",
                                        true, state, false, false, Logger()));
  }

  // Keeps two outcomes apart: a failed read fails the test here, while "no installation" comes
  // back as nullopt. A test that expects nullopt therefore also checks that nothing went wrong.
  // The message is evaluated only when the expectation fails, so error() is not asked of a
  // success.
  std::optional<LegacyModule> Detect(std::string_view moduleID, std::string_view productKeyName) {
    auto module = getLegacyModule(moduleID, productKeyName, kSuiteKey, logger_);
    EXPECT_TRUE(module) << module.error().message();
    return module ? *module : std::nullopt;
  }

  // Binary mode keeps the text byte for byte, and the temporary stream is closed at the end of its
  // statement, so the content is there for whatever reads it next.
  static void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

// InstallID and InstallDir are both needed: the first product has only the folder, the second has
// an ID and a working folder but no InstallDir.
TEST_F(LegacyTest, SetupKeyWithoutInstallIdOrInstallDirIsNoInstallation) {
  SetLegacyValue("Tolvar", "InstallDir", "C:\\Tolvar");
  SetLegacyValue("Tolvar Wages", "InstallID", "W-1");
  SetLegacyValue("Tolvar Wages", "WorkingDir", "C:\\Data");
  EXPECT_EQ(Detect("tv.ledger", "Tolvar"), std::nullopt);
  EXPECT_EQ(Detect("tv.wages", "Tolvar Wages"), std::nullopt);
  EXPECT_EQ(Detect("tv.invoicing", "Tolvar Invoicing"), std::nullopt);  // no key at all
  // The legacy keys are looked for in the 32-bit view only.
  ASSERT_TRUE(utils::SetRegistryValue("HKLM", SetupKeyOf("TolvarPub"), "InstallID", "", true, "P",
                                      false, false, Logger()));
  ASSERT_TRUE(utils::SetRegistryValue("HKLM", SetupKeyOf("TolvarPub"), "InstallDir", "", true,
                                      "C:\\Pub", false, false, Logger()));
  // Both required values exist this time, so only the view they were written to can make the
  // answer empty.
  EXPECT_EQ(Detect("tv.ledgerpublic", "TolvarPub"), std::nullopt);
}

// Exactly one character is cut, not the whole run: two separators at the end leave one. Both '\'
// and '/' count, whatever the platform's own separator is.
TEST_F(LegacyTest, FoldersLoseOneTrailingSeparator) {
  struct Case {
    std::string stored, expected;
  } cases[] = {
      {"C:\\Program Files (x86)\\Tolvar\\", "C:\\Program Files (x86)\\Tolvar"},
      {"C:\\Tolvar\\\\", "C:\\Tolvar\\"},
      {"/opt/legacy/ledger/", "/opt/legacy/ledger"},
      {"/opt/legacy//", "/opt/legacy/"},
      {"C:\\Tolvar", "C:\\Tolvar"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same product's values, with one text for both folders, so
    // InstallDir and WorkingDir are held to the same rule.
    InstallLegacy("Tolvar", "L-1", c.stored, c.stored);
    auto module = Detect("tv.ledger", "Tolvar");
    ASSERT_TRUE(module) << c.stored;
    EXPECT_EQ(module->InstallDir, c.expected) << c.stored;
    EXPECT_EQ(module->WorkingDir, c.expected) << c.stored;
  }
}

// A value counts as an extension only if its name is exactly three digits and its text has the
// form of an identifier. "001" and "002" pass; "003" and "006" fail on their text, "0004", "05"
// and "abc" on their names. Refused values are passed over without an error.
TEST_F(LegacyTest, DetectedInstallationCarriesExtensionsAndIsLogged) {
  InstallLegacy("Tolvar Invoicing", "I-42", "C:\\Invoicing\\");
  SetLegacyValue("Tolvar Invoicing", "001", "tv.invoicing.reminders");
  SetLegacyValue("Tolvar Invoicing", "002", "tv.invoicing.qr-bill");
  SetLegacyValue("Tolvar Invoicing", "003", "not an extension");
  SetLegacyValue("Tolvar Invoicing", "0004", "tv.invoicing.four-digits");
  SetLegacyValue("Tolvar Invoicing", "05", "tv.invoicing.two-digits");
  SetLegacyValue("Tolvar Invoicing", "abc", "tv.invoicing.letters");
  SetLegacyValue("Tolvar Invoicing", "006", ".leading.dot");

  auto module = Detect("tv.invoicing", "Tolvar Invoicing");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->ModuleID, "tv.invoicing");
  EXPECT_EQ(module->InstallDir, "C:\\Invoicing");
  EXPECT_EQ(module->WorkingDir, "");
  EXPECT_THAT(module->ExtensionsLicenses,
              ElementsAre("tv.invoicing.reminders", "tv.invoicing.qr-bill"));
  // No record is stored yet, so the installation's own ID becomes the one licence, in the state
  // that means no decision was taken.
  EXPECT_THAT(module->Licenses, ElementsAre(LegacyLicense{"I-42", "Detected"}));
  // The folder keeps its stored backslash and the file name is joined with '/'. Since the trailing
  // separator was cut, there is no doubled one.
  EXPECT_EQ(*module->ExePath(), "C:\\Invoicing/invoicing.exe");

  const std::string key = SetupKeyOf("Tolvar Invoicing");
  // ElementsAre matches the whole log, so another line logged during detection breaks this test.
  // The ID itself is not logged, only whether there is one, and the extension count covers the two
  // accepted values, not the seven written.
  EXPECT_THAT(LogLines(), ElementsAre("Found legacy installation of tv.invoicing under registry key " + key,
                                      "  has install id: true", "  working dir: ",
                                      "  install dir: C:\\Invoicing", "  extensions: 2"));
}

// At least two non-empty parts joined by dots, the first beginning with a letter. A later part may
// begin with a digit ("x1.2024_q"), and '-' and '_' are allowed. "tv.x\n" checks that the whole
// text has to match, not just the text up to a line end.
TEST(LegacyIdentifiers, ExtensionForm) {
  for (std::string_view good : {"tv.ledger.vat", "a.b", "Tv.Wages.Remit-2", "x1.2024_q"}) {
    EXPECT_TRUE(IsExtensionIdentifier(good)) << good;
  }
  for (std::string_view bad : {"", "tvledger", "tv.", ".tv.x", "tv..x", "1tv.x", "tv.x y",
                               "tv.x\n", "tv/x.y"}) {
    EXPECT_FALSE(IsExtensionIdentifier(bad)) << bad;
  }
}

// A value of any length is an identifier or not, without a stack that grows with it (a
// legacy installation may hold anything under a three-digit name).
TEST_F(LegacyTest, LongExtensionValuesAreRead) {
  const std::string segment(1'000'000, 'a');
  EXPECT_TRUE(IsExtensionIdentifier("tv." + segment));
  EXPECT_TRUE(IsExtensionIdentifier(segment + "." + segment));
  // The mismatch is the very last character, so the long text has to be gone through before it can
  // be refused.
  EXPECT_FALSE(IsExtensionIdentifier(segment + " "));
  EXPECT_FALSE(IsExtensionIdentifier("tv." + segment + "."));

  InstallLegacy("Tolvar", "L-1", "C:\\Ledger");
  // Has a valid name but no dot in its text, so it is left out; the next value is kept whole, 10
  // characters of "tv.ledger." and 60,000 more making 60,010.
  SetLegacyValue("Tolvar", "001", std::string(60'000, 'x'));
  SetLegacyValue("Tolvar", "002", "tv.ledger." + std::string(60'000, 'v'));
  auto module = Detect("tv.ledger", "Tolvar");
  ASSERT_TRUE(module);
  ASSERT_EQ(module->ExtensionsLicenses.size(), 1u);
  EXPECT_EQ(module->ExtensionsLicenses[0].size(), 60'010u);
}

TEST(LegacyIdentifiers, NamesAndStates) {
  EXPECT_EQ(*LegacyModuleName("tv.wages"), "wages8.exe");
  EXPECT_EQ(*LegacyModuleName("tv.smalloffice"), "SmallOffice.exe");
  auto unknown = LegacyModuleName("tv.unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported name for legacy module tv.unknown");
  // Without a known file name there is no path either: the result is empty, whatever the folder.
  EXPECT_FALSE(LegacyModule{.ModuleID = "tv.other"}.ExePath());

  // Letter case is ignored and the result has the one fixed spelling. Anything unknown, the empty
  // text included, becomes "Detected", so an unreadable record counts as undecided and not as
  // settled.
  EXPECT_EQ(ParseLicenseState("MIGRATED"), "Migrated");
  EXPECT_EQ(ParseLicenseState("Ignored"), "Ignored");
  EXPECT_EQ(ParseLicenseState("done"), "Detected");
  EXPECT_EQ(ParseLicenseState(""), "Detected");
}

// Decided records stay for good, whatever is installed now. An undecided record stays only while
// its ID is the installed one.
TEST_F(LegacyTest, StoredRecordsMergeWithTheInstallation) {
  StoreRecord("tv.wages", "A", "Migrated");
  StoreRecord("tv.wages", "B", "Detected");
  StoreRecord("tv.wages", "D", "IGNORED");

  InstallLegacy("Tolvar Wages", "C", "C:\\Wages");
  auto fresh = Detect("tv.wages", "Tolvar Wages");
  ASSERT_TRUE(fresh);
  // B is gone: it was never decided and the installed ID is now C, which is added at the end. D's
  // "IGNORED" comes back in the fixed spelling.
  EXPECT_THAT(fresh->Licenses, ElementsAre(LegacyLicense{"A", "Migrated"},
                                           LegacyLicense{"D", "Ignored"},
                                           LegacyLicense{"C", "Detected"}));

  // Now the installed ID has a record already: B keeps its place among the records and is not
  // added a second time.
  InstallLegacy("Tolvar Wages", "B", "C:\\Wages");
  auto known = Detect("tv.wages", "Tolvar Wages");
  ASSERT_TRUE(known);
  EXPECT_THAT(known->Licenses, ElementsAre(LegacyLicense{"A", "Migrated"},
                                           LegacyLicense{"B", "Detected"},
                                           LegacyLicense{"D", "Ignored"}));
}

TEST_F(LegacyTest, GetLegacyModulesStopsAtTheFirstFailure) {
  InstallLegacy("Tolvar", "L-1", "C:\\Ledger");
  InstallLegacy("Tolvar Invoicing", "I-1", "C:\\Invoicing");
  InstallLegacy("Tolvar Small Office", "S-1", "C:\\SO");

  // The result holds a status and a list side by side, so modules found before a failure are still
  // handed over. A caller has to check the status before taking the list as complete.
  auto all = GetLegacyModules(kSuiteKey, logger_);
  ASSERT_TRUE(all.status) << all.status.error().message();
  std::vector<std::string> ids;
  for (const auto& module : all.modules) ids.push_back(module.ModuleID);
  EXPECT_THAT(ids, ElementsAre("tv.ledger", "tv.invoicing", "tv.smalloffice"));

  // A number where the wages installer should have written a text.
  SetLegacyValue("Tolvar Wages", "InstallID", "7", "DWORD");
  auto broken = GetLegacyModules(kSuiteKey, logger_);
  ASSERT_FALSE(broken.status);
  EXPECT_EQ(broken.status.error().message(),
            "cannot get registry key SOFTWARE\\Norvane\\Tolvar Wages\\Setup/InstallID: "
            "unexpected key value type");
  // Wages is read after invoicing and before small office: the two modules before it are kept, and
  // small office, though installed, is never reached.
  ASSERT_EQ(broken.modules.size(), 2u);
  EXPECT_EQ(broken.modules[1].ModuleID, "tv.invoicing");

  // The same for an extension value and for a stored record.
  ReplaceLegacyValue("Tolvar Wages", "InstallID", "W-1");
  // With an ID and a folder the wages installation is whole again, which leaves the extension
  // value 010 as the only wrong one.
  SetLegacyValue("Tolvar Wages", "InstallDir", "C:\\Wages");
  SetLegacyValue("Tolvar Wages", "010", "3", "DWORD");
  EXPECT_EQ(GetLegacyModules(kSuiteKey, logger_).status.error().message(),
            "cannot get registry key SOFTWARE\\Norvane\\Tolvar Wages\\Setup/010: "
            "unexpected key value type");
  ReplaceLegacyValue("Tolvar Wages", "010", "tv.wages.remit");
  // The Setup key is in order by now, so the failure comes from the records; the message names the
  // records' key and the value X.
  ASSERT_TRUE(utils::SetRegistryValue("HKLM", LegacyLicensesKey(kSuiteKey, "tv.wages"), "X", "DWORD",
                                      true, "1", false, false, Logger()));
  EXPECT_EQ(GetLegacyModules(kSuiteKey, logger_).status.error().message(),
            "cannot get registry key SOFTWARE\\Norvane\\Tolvar Stratock\\LegacyLicenses\\"
            "tv.wages/X: unexpected key value type");
}

TEST_F(LegacyTest, RecordsStoredAfterADecisionAreReadBack) {
  std::vector<LegacyModule> modules = {
      {.ModuleID = "tv.ledger", .Licenses = {{"L-1", "Detected"}, {"L-0", "Ignored"}}},
      {.ModuleID = "tv.wages", .Licenses = {{"W-1", "Detected"}}},
  };
  // A decision is given per module and covers all its licences, even one decided before: L-0 goes
  // from "Ignored" to "Migrated". A module without a decision is returned unchanged.
  auto decided = ChangeLegacyLicensesState(modules, {{"tv.ledger", "Migrated"}});
  EXPECT_THAT(decided[0].Licenses,
              ElementsAre(LegacyLicense{"L-1", "Migrated"}, LegacyLicense{"L-0", "Migrated"}));
  EXPECT_EQ(decided[1], modules[1]);
  EXPECT_EQ(modules[0].Licenses[0].State, "Detected");  // the argument is left as it was

  // Undecided licences are written too: W-1 is found below as "Detected".
  ASSERT_TRUE(UpdateLegacyModules(kSuiteKey, decided, logger_));
  auto ledger = gatherHandledLegacyModuleLicenses("tv.ledger", kSuiteKey, logger_);
  ASSERT_TRUE(ledger);
  EXPECT_THAT(*ledger,
              ElementsAre(LegacyLicense{"L-1", "Migrated"}, LegacyLicense{"L-0", "Migrated"}));
  // Read directly, without the module's own functions, to pin where a record lies and how it
  // looks: the value name is the licence ID, the view is not the 32-bit one.
  auto raw = utils::GetRegistryStringValue(
      "HKLM", "SOFTWARE\\Norvane\\Tolvar Stratock\\LegacyLicenses\\tv.wages", "W-1", false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "Detected");
  // No backup values beside the records.
  EXPECT_THAT(*utils::GetRegistryValueNames(
                  "HKLM", "SOFTWARE\\Norvane\\Tolvar Stratock\\LegacyLicenses\\tv.ledger", false),
              ElementsAre("L-1", "L-0"));
}

// The gate holds a module back only in an incomplete installation that is not a server, and only
// while the module itself, or one it reaches through TerminationDependencies, has a licence still
// "Detected".
TEST(LegacyGate, TerminationDependenciesAndRecords) {
  // Without dependencies the member is left at its default, so modules that never had a list are
  // covered as well.
  auto module = [](std::string name, std::vector<std::string> dependencies = {}) {
    model::Module m;
    m.Name = std::move(name);
    if (!dependencies.empty()) m.TerminationDependencies = std::move(dependencies);
    return m;
  };
  const std::vector<model::Module> modules = {
      module("tv.ledger"),
      module("tv.wages"),
      module("tv.invoicing"),
      module("tv.home", {"tv.invoicing", "tv.ledger"}),
      module("tv.sender", {"tv.wages"}),
      module("tv.orphan", {"tv.ledgerpublic"}),  // not a module of this package
      module("tv.loop.a", {"tv.loop.b"}),
      module("tv.loop.b", {"tv.loop.a", "tv.ledger"}),
      module("tv.plain"),
  };
  // Wages has an open entry with an empty ID, which does not hold it back. Invoicing has no
  // licences at all and passes too. The open P-1 has no effect on tv.orphan, because its module is
  // not in the list above.
  const std::vector<LegacyModule> legacy = {
      {.ModuleID = "tv.ledger", .Licenses = {{"L-0", "Ignored"}, {"L-1", "Detected"}}},
      {.ModuleID = "tv.wages", .Licenses = {{"W-1", "Migrated"}, {"", "Detected"}}},
      {.ModuleID = "tv.invoicing"},
      {.ModuleID = "tv.ledgerpublic", .Licenses = {{"P-1", "Detected"}}},
  };
  struct Case {
    std::string name;
    bool incomplete, server, expected;
  } cases[] = {
      {"tv.ledger", false, false, true},  {"tv.ledger", true, true, true},
      {"tv.ledger", true, false, false},  {"tv.wages", true, false, true},
      {"tv.invoicing", true, false, true}, {"tv.home", true, false, false},
      {"tv.sender", true, false, true},   {"tv.orphan", true, false, true},
      {"tv.loop.a", true, false, false},  {"tv.plain", true, false, true},
      {"tv.absent", true, false, true},   {"tv.home", false, false, true},
  };
  // tv.home waits for the ledger's L-1 directly. tv.loop.a reaches it through tv.loop.b, which
  // points back to tv.loop.a: the walk has to end in spite of the circle and still find the
  // ledger. A name that is in neither list, tv.absent, may go on.
  for (const auto& c : cases) {
    EXPECT_EQ(HasModuleBeenMigratedOrIgnored(c.incomplete, c.server, c.name, modules, legacy),
              c.expected)
        << c.name << " incomplete=" << c.incomplete << " server=" << c.server;
  }
  // Once the ledger's open record is decided, everything that waited for it may go on.
  auto decided = ChangeLegacyLicensesState(legacy, {{"tv.ledger", "Migrated"}});
  // The two loop modules still depend on each other; a circle without an open licence holds nobody
  // back.
  for (std::string_view name : {"tv.ledger", "tv.home", "tv.loop.a", "tv.loop.b"}) {
    EXPECT_TRUE(HasModuleBeenMigratedOrIgnored(true, false, name, modules, decided)) << name;
  }
  // Matched by the module's name against ModuleID. The licences come back unfiltered, so the one
  // with the empty ID is counted here.
  EXPECT_EQ(MatchLegacyModule(legacy, module("tv.wages"))->Licenses.size(), 2u);
  EXPECT_FALSE(MatchLegacyModule(legacy, module("tv.smalloffice")));
}

// The destination name is set per module and can differ from the source: ledger.exe.json becomes
// books.exe.json, and wages8.exe.json gets a capital letter, which matters where file names are
// case-sensitive.
TEST_F(LegacyTest, SettingsFilesAreMigratedAndReplaceWhatIsThere) {
  const fs::path legacy = root_ + "/Program Files (x86)/Legacy";
  const fs::path data = environment::CommonDataFolder();
  WriteFile(legacy / "Ledger" / "ledger.exe.json", "{\"ledger\":1}");
  WriteFile(legacy / "Invoicing" / "invoicing.exe.json", "{\"invoicing\":1}");
  WriteFile(legacy / "Wages" / "wages8.exe.json", "{\"wages\":1}");
  WriteFile(data / "Norvane" / "Ledger" / "books.exe.json", "older settings");
  fs::create_directories(legacy / "Pub" / "ledgerpub.exe.json");  // a folder is no file

  std::vector<LegacyModule> modules = {
      {.ModuleID = "tv.ledger", .InstallDir = (legacy / "Ledger").string()},
      {.ModuleID = "tv.invoicing", .InstallDir = (legacy / "Invoicing").string()},
      {.ModuleID = "tv.wages", .InstallDir = (legacy / "Wages").string()},
      {.ModuleID = "tv.ledgerpublic", .InstallDir = (legacy / "Pub").string()},
      {.ModuleID = "tv.smalloffice", .InstallDir = (legacy / "SO").string()},
  };
  // Succeeds although the Pub source is a folder and the SO folder does not exist: a settings file
  // that is not there is passed over, not an error.
  ASSERT_TRUE(MigrateLegacyFiles(modules, logger_));
  EXPECT_EQ(ReadAll(data / "Norvane" / "Ledger" / "books.exe.json"), "{\"ledger\":1}");
  EXPECT_EQ(ReadAll(data / "Norvane" / "Invoicing" / "invoicing.exe.json"), "{\"invoicing\":1}");
  EXPECT_EQ(ReadAll(data / "Norvane" / "Wages" / "Wages8.exe.json"), "{\"wages\":1}");
  // The wages module's second file does not exist: nothing is made for it but its folder.
  EXPECT_TRUE(fs::is_directory(data / "Norvane" / "Wages" / "Remit"));
  EXPECT_FALSE(fs::exists(data / "Norvane" / "Wages" / "Remit" / "RemitConverter.exe.user.config"));
  // A copy may go through a temporary file, but none may be left beside the finished ones.
  for (const auto& entry : fs::recursive_directory_iterator(data / "Norvane")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_TRUE(fs::exists(legacy / "Ledger" / "ledger.exe.json"));  // copied, not moved

  // A later migration brings the second file and replaces the first one again.
  WriteFile(legacy / "Wages" / "Remit" / "RemitConverter.exe.user.config", "<remit/>");
  WriteFile(legacy / "Wages" / "wages8.exe.json", "{\"wages\":2}");
  // Only the wages module is passed, so the other destinations are not touched again.
  ASSERT_TRUE(MigrateLegacyFiles({modules[2]}, logger_));
  EXPECT_EQ(ReadAll(data / "Norvane" / "Wages" / "Wages8.exe.json"), "{\"wages\":2}");
  EXPECT_EQ(ReadAll(data / "Norvane" / "Wages" / "Remit" / "RemitConverter.exe.user.config"),
            "<remit/>");
  // Contains, not ElementsAre, because the log still holds the lines of the first migration.
  EXPECT_THAT(LogLines(), ::testing::Contains(fmt::format(
                              "Migrating legacy file from {} to {}",
                              (legacy / "Wages" / "Remit" / "RemitConverter.exe.user.config").string(),
                              (data / "Norvane" / "Wages" / "Remit" / "RemitConverter.exe.user.config")
                                  .string())));

  // Unlike a missing file, an unknown module is an error, since there is no list of files to go
  // by.
  auto unsupported = MigrateLegacyFiles({{.ModuleID = "tv.other"}}, logger_);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "cannot migrate files for unsupported legacy module tv.other");
}

TEST_F(LegacyTest, MigrationFailureIsReturned) {
  const fs::path data = environment::CommonDataFolder();
  // A file where the destination's folder should be.
  WriteFile(data / "Norvane" / "Invoicing", "in the way");
  const fs::path legacy = root_ + "/Legacy/Invoicing";
  WriteFile(legacy / "invoicing.exe.json", "{}");
  auto status = MigrateLegacyFiles({{.ModuleID = "tv.invoicing", .InstallDir = legacy.string()}},
                                   logger_);
  // The destination's folder cannot be made while a file has its name, and that failure has to
  // reach the caller instead of being passed over like a missing source.
  ASSERT_FALSE(status);
  // The line about a file is logged only once its destination folder is ready, so the log does not
  // announce a copy that was never begun.
  EXPECT_THAT(LogLines(), ::testing::Not(::testing::Contains(HasSubstr("Migrating legacy file"))));
}

}  // namespace
}  // namespace tolvar::legacy
