// The suite's registry environment written and removed on a fresh machine, read back with our
// registry API and, as a user would, with the built tolvar-reg.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/module/config.h"
#include "common/module/environment.h"
#include "common/utils/registry.h"
#include "support/machine_test.h"

// Each test seeds a registry, runs the set or unset call on a small package and then reads the
// result back. Reads go two ways: through the registry API, and through a spawned tool whose text
// is parsed into a map, so a bug shared by writer and reader in the library can still show. The
// fixture resets process-wide state before a test and supplies the seeding, reading and progress
// helpers. Order matters in the uninstall tests: values of other programs are seeded first, then
// the environment is set, then unset, and the end state is compared with the seed.
extern char** environ;

namespace tolvar::module {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using legacy::LegacyModule;

// The key constants carry no root. The registry API takes the root as its own argument, while
// RegQuery needs it in front, as in "HKLM\\" plus the key.
constexpr std::string_view kSuiteSetupKey = "SOFTWARE\\Norvane\\Tolvar Stratock\\Setup";
constexpr std::string_view kSuiteUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar Stratock";
// Package() passes this through data() to a std::string parameter, which works because the view
// covers a whole literal and so ends in a null character.
constexpr std::string_view kLedgerKey = "SOFTWARE\\Norvane\\Tolvar Stratock\\Modules\\Ledger";

// One value as tolvar-reg lists it.
struct Listed {
  // Both parts are kept as the tool's text, so a number is compared in its printed form, such as
  // "0x1400", and not as an integer.
  std::string type, data;
  bool operator==(const Listed&) const = default;
};
// GoogleTest uses this operator to print a Listed when a comparison fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Listed& v) {
  return out << v.type << " " << v.data;
}

// The tool's name serves as both directory and file name: with TOLVAR_BUILD_DIR=/b, "tolvar-reg"
// gives /b/tools/tolvar-reg/tolvar-reg. An unset variable counts as empty, as a null pointer must
// not reach the formatter.
std::string ToolPath(std::string_view tool) {
  const char* build = std::getenv("TOLVAR_BUILD_DIR");
  return fmt::format("{}/tools/{}/{}", build ? build : "", tool, tool);
}

// `tolvar-reg query KEY [extra...]`: the values of the key, name -> (type, data); nullopt when
// the tool fails (a missing key).
std::optional<std::map<std::string, Listed>> RegQuery(const std::string& key,
                                                      std::vector<std::string> extra = {}) {
  // A key that exists but holds no values gives an empty map, not nullopt. Tests depend on the
  // difference: nullopt says the key is gone, an empty map says it stayed behind.
  std::vector<std::string> args = {ToolPath("tolvar-reg"), "query", key};
  for (auto& e : extra) args.push_back(std::move(e));
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so this loop starts only once args is complete.
  // A later push_back could move the strings and leave the pointers dangling.
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; the tool's error output still reaches the test's own.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading. While any write end is open, read would
  // wait for more data instead of reporting the end.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // The output is drained before waitpid. In the other order, a tool that filled the pipe would
  // block on writing while the test waited for its exit.
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(out[0]);
  // A failed spawn is reported only here, after both pipe ends are closed, so that this path leaks
  // no descriptor. It must return before waitpid, since there is no child and pid is still -1.
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool ended by a signal counts as failed too; the exit code has a meaning only after a normal
  // exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::map<std::string, Listed> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text, and start moves past
    // the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Value lines are indented by four spaces; other lines, such as headings and blank ones, are
    // passed over.
    if (!line.starts_with("    ")) continue;
    line = line.substr(4);
    // Four spaces separate the columns. "Home    REG_SZ    C:\\x" gives first = 4 and second = 14,
    // so the name is the first 4 characters, the type is the 6 from position 8 and the data starts
    // at 18. Single spaces inside the data do no harm, and empty data gives an empty string.
    size_t first = line.find("    ");
    size_t second = line.find("    ", first + 4);
    if (first == std::string::npos || second == std::string::npos) continue;
    values[line.substr(0, first)] = {line.substr(first + 4, second - first - 4),
                                     line.substr(second + 4)};
  }
  return values;
}

// The defaults describe a plain entry: no type, which reads back as REG_SZ, no backup, removed on
// uninstall, and written over an existing value. The three flags are adjacent bools in the order
// backup, remove, overwrite, so a swapped pair compiles without complaint.
model::RegistryEntry Entry(std::string root, std::string key, std::string name,
                           std::string value, std::string type = "", bool backup = false,
                           bool remove = true, bool overwrite = true) {
  model::RegistryEntry e;
  e.Root = std::move(root);
  e.KeyName = std::move(key);
  e.ValueName = std::move(name);
  e.Type = std::move(type);
  e.Overwrite = overwrite;
  e.Remove = remove;
  e.Backup = backup;
  e.Value = std::move(value);
  return e;
}

// Empty lists leave the fields unassigned, so a module without entries or dependencies is not the
// same as one with an empty list. The fixed version is what %MODULE_VERSION% is expected to
// become.
model::Module Module(std::string name, std::vector<model::RegistryEntry> entries,
                     std::vector<std::string> dependencies = {}) {
  model::Module m;
  m.Name = std::move(name);
  m.Version = "3.2.1";
  if (!entries.empty()) m.Registry = std::move(entries);
  if (!dependencies.empty()) m.TerminationDependencies = std::move(dependencies);
  return m;
}

class ModuleEnvironmentTest : public testing::MachineTest {
 protected:
  // The base class sets up first, since machine_ is used further down. The caches and the custom
  // installation folder outlast a single test in the process, so they are cleared here to keep one
  // test's folders out of the next.
  void SetUp() override {
    MachineTest::SetUp();
    environment::ResetEnvironmentCachesForTests();
    deployment::SetCustomInstallationFolder("");
    debugOutput_ = machine_->path("debug-output.txt");
    // The variable belongs to the whole process, which is why TearDown removes it again. Tests
    // read this file to see the shell notification.
    setenv("TOLVAR_DEBUG_OUTPUT", debugOutput_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TOLVAR_DEBUG_OUTPUT");
    MachineTest::TearDown();
  }

  // Seeds a value as another program would: it overwrites and makes no backup, so a backup found
  // later comes from the code under test. A failed ASSERT here leaves only this helper; the
  // calling test goes on, marked as failed.
  static void Put(std::string_view root, std::string_view key, std::string_view name,
                  std::string_view value, bool use32 = false, std::string_view type = "") {
    ASSERT_TRUE(utils::SetRegistryValue(root, key, name, type, true, value, false, use32, Logger()));
  }
  // A missing value is a successful read that holds nullopt. A failed read is recorded as a test
  // failure and then also returned as nullopt, so the caller need not tell them apart.
  static std::optional<std::string> Text(std::string_view root, std::string_view key,
                                         std::string_view name, bool use32 = false) {
    auto value = utils::GetRegistryStringValue(root, key, name, use32);
    EXPECT_TRUE(value) << value.error().message();
    return value ? *value : std::nullopt;
  }
  // The root is fixed to HKLM. The view has no default, because its callers check the 32-bit and
  // the native view against each other.
  static std::optional<uint64_t> Number(std::string_view key, std::string_view name, bool use32) {
    auto value = utils::GetRegistryIntegerValue("HKLM", key, name, use32);
    EXPECT_TRUE(value) << value.error().message();
    return value ? *value : std::nullopt;
  }

  // A package: a global entry over a value another program wrote, a legacy module and a
  // module of the suite's own, and the built-in small-office module.
  model::InstallationConfig Package() const {
    model::InstallationConfig config;
    // The plain value stays empty and the text comes from the locale map, so "de-ch" must yield
    // "Hallo". No backup is asked for, so an uninstall should leave no trace of it.
    model::RegistryEntry greeting =
        Entry("HKLM", "SOFTWARE\\Norvane\\Shared", "Greeting", "", "", false);
    greeting.LocalizedValue = model::Word{{"fr-ch", "Bonjour"}, {"de-ch", "Hallo"}};
    // Home asks for a backup and Greeting does not, which puts both kinds of entry in one key.
    config.Registry = {
        Entry("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "%INSTALL_DIR%\\latest", "", true),
        greeting,
    };
    // The .tvl entry has an empty name and so sets the key's default value, listed by the tool as
    // "(Default)". Only tv.ledger has a WorkingDir entry; tv.home uses %WORKING_DIR% without one
    // and shows the fallback.
    config.Modules = {
        Module("tv.ledger",
               {Entry("HKLM", kLedgerKey.data(), "WorkingDir", "%WORKING_DIR%"),
                Entry("HKLM", kLedgerKey.data(), "Version", "%MODULE_VERSION%"),
                Entry("HKCR", ".tvl", "", "Tolvar.Ledger", "", true)}),
        Module("tv.home", {Entry("HKLM", "SOFTWARE\\Norvane\\Home", "Documents", "%WORKING_DIR%"),
                           Entry("HKLM", "SOFTWARE\\Norvane\\Home", "Size", "%ESTIMATED_SIZE%",
                                 "DWORD")}),
    };
    for (auto& module : getAdditionalDefaultModules()) config.Modules->push_back(module);
    return config;
  }
  static model::Manifest PackageManifest() {
    model::Manifest manifest;
    manifest.PackageVersion = "2026.12.1";
    // The extra 1023 bytes are one short of another KiB. The expected 5120, or 0x1400, thus also
    // checks that the size is rounded down and not up.
    manifest.SizeOnDisk = 5 * 1024 * 1024 + 1023;
    return manifest;
  }

  // The legacy ledger as its installer left it, decided, with its uninstall entry.
  static std::vector<LegacyModule> LegacyLedger(std::string workingDir = "D:\\Ledger data") {
    // Calling this changes the registry as well as returning the record. The entry goes into the
    // 32-bit view, where the hiding code is expected to find it.
    Put("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar", "DisplayName",
        "Tolvar Ledger", true);
    // The licence state "Migrated" marks the module as decided; a state of "Detected" holds a
    // module back when that check is on.
    return {{.ModuleID = "tv.ledger",
             .InstallDir = "C:\\Program Files (x86)\\Tolvar",
             .WorkingDir = std::move(workingDir),
             .Licenses = {{"L-1", "Migrated"}}}};
  }

  // Values are appended and never cleared. A test therefore passes Recorder() to a single call,
  // since a second run would start low again and break the ascending order.
  std::vector<float> progress_;
  utils::Progression Recorder() {
    // The callback keeps a pointer to the fixture, so it must not be called after the test has
    // ended.
    return [this](float value) { progress_.push_back(value); };
  }

  std::string debugOutput_;
};

TEST_F(ModuleEnvironmentTest, SetWritesTheSuiteEnvironmentAsTolvarRegShowsIt) {
  // With this default value present before the install, the backup must hold "OtherApp" and not
  // the marker for a value that was missing.
  Put("HKCR", ".tvl", "", "OtherApp");
  // The small office left an entry without values: nothing to hide there.
  ASSERT_TRUE(utils::SetRegistryValue("HKLM",
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                      "TolvarSO\\Sub",
                                      "x", "", true, "1", false, true, Logger()));
  auto legacy = LegacyLedger();

  // After the legacy list, the first flag turns on the holding back of undecided modules. Behind
  // the manifest come the server flag and the flag for the global part, which is needed here for
  // the Setup and uninstall keys.
  auto status = SetModulesEnvironment(Recorder(), "de-ch", legacy, false, Package(),
                                      PackageManifest(), false, true, logger_);
  ASSERT_TRUE(status) << status.error().message();

  const std::string product = deployment::ProductFolder();
  auto setup = RegQuery("HKLM\\" + std::string(kSuiteSetupKey));
  ASSERT_TRUE(setup);
  // The whole map is compared, so an additional value under Setup fails the test as well.
  EXPECT_EQ(*setup, (std::map<std::string, Listed>{{"InstallDir", {"REG_SZ", product}},
                                                   {"Language", {"REG_SZ", "DE"}}}));

  auto uninstall = RegQuery("HKLM\\" + std::string(kSuiteUninstallKey));
  ASSERT_TRUE(uninstall);
  // The count is checked before the lookups below, because operator[] adds an empty item for a
  // missing name and would change the size. A value added to the uninstall entry has to be counted
  // here.
  EXPECT_EQ(uninstall->size(), 12u);
  EXPECT_EQ((*uninstall)["EstimatedSize"], (Listed{"REG_DWORD", "0x1400"}));  // 5120 KiB
  EXPECT_EQ((*uninstall)["DisplayVersion"], (Listed{"REG_SZ", "2026.12.1"}));
  EXPECT_EQ((*uninstall)["InstallLocation"], (Listed{"REG_SZ", product}));
  EXPECT_THAT((*uninstall)["UninstallString"].data, ::testing::StartsWith("\"" + product));
  EXPECT_THAT((*uninstall)["UninstallString"].data, HasSubstr("tolvar-boot.exe\" --uninstall"));

  auto shared = RegQuery("HKLM\\SOFTWARE\\Norvane\\Shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["Home"], (Listed{"REG_SZ", product + "\\latest"}));
  EXPECT_EQ((*shared)["Greeting"], (Listed{"REG_SZ", "Hallo"}));
  // A value that did not exist is backed up as such.
  EXPECT_EQ((*shared)["Home.stratock.backup"], (Listed{"REG_SZ", "<stratock-undefined>"}));

  // The legacy working folder wins over the default; the module's own version is used.
  auto ledger = RegQuery("HKLM\\" + std::string(kLedgerKey));
  ASSERT_TRUE(ledger);
  EXPECT_EQ((*ledger)["WorkingDir"], (Listed{"REG_SZ", "D:\\Ledger data"}));
  EXPECT_EQ((*ledger)["Version"], (Listed{"REG_SZ", "3.2.1"}));
  auto association = RegQuery("HKCR\\.tvl");
  ASSERT_TRUE(association);
  EXPECT_EQ((*association)["(Default)"], (Listed{"REG_SZ", "Tolvar.Ledger"}));
  // The backup's name is the value's name plus a suffix. The default value has an empty name, so
  // only the suffix remains.
  EXPECT_EQ((*association)[".stratock.backup"], (Listed{"REG_SZ", "OtherApp"}));

  // A module without a WorkingDir entry gets the shared working folder.
  auto home = RegQuery("HKLM\\SOFTWARE\\Norvane\\Home");
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)["Documents"], (Listed{"REG_SZ", environment::WorkingFolder()}));
  EXPECT_EQ((*home)["Size"], (Listed{"REG_DWORD", "0x1400"}));

  auto backupType = RegQuery("HKCR\\NorvaneTolvarSOBackup");
  ASSERT_TRUE(backupType);
  EXPECT_EQ((*backupType)["(Default)"], (Listed{"REG_SZ", "Backup Tolvar Small Office"}));

  // The legacy ledger's uninstall entry is hidden (32-bit view); the small office's keyless
  // entry is left alone.
  auto hidden = RegQuery("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar",
                         {"/reg:32"});
  ASSERT_TRUE(hidden);
  // Windows leaves an uninstall entry whose SystemComponent is 1 out of its list of installed
  // programs.
  EXPECT_EQ((*hidden)["SystemComponent"], (Listed{"REG_DWORD", "0x1"}));
  auto smallOffice =
      RegQuery("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvarSO", {"/reg:32"});
  ASSERT_TRUE(smallOffice);
  // The key exists only as the parent of Sub, where the seeded value lives. An empty map therefore
  // shows that no SystemComponent mark was added to it.
  EXPECT_THAT(*smallOffice, IsEmpty());

  ASSERT_FALSE(progress_.empty());
  EXPECT_FLOAT_EQ(progress_.front(), 0.3f);
  EXPECT_FLOAT_EQ(progress_.back(), 1.0f);
  // Equal neighbours are allowed; the check is that progress never runs backwards.
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_THAT(LogLines(), Contains("setting global environment"));
  EXPECT_THAT(LogLines(), Contains("Setting environment for module tv.smalloffice"));
  EXPECT_THAT(LogLines(), Contains("hiding uninstall entry for legacy module tv.ledger"));
  EXPECT_THAT(ReadAll(debugOutput_), HasSubstr("SHChangeNotify event=0x8000000 flags=0x0"));
}

TEST_F(ModuleEnvironmentTest, LanguageFollowsTheLocale) {
  // Locales are matched exactly, including case: "DE-CH" falls back to "FR" just as an empty or
  // unlisted locale does.
  struct Case {
    std::string locale, language;
  } cases[] = {{"de-ch", "DE"}, {"en-us", "EN"}, {"fr-ch", "FR"},
               {"it-ch", "FR"}, {"DE-CH", "FR"}, {"", "FR"}};
  // The runs share one machine, so each also shows that Language is overwritten when the suite is
  // set again.
  for (const auto& c : cases) {
    ASSERT_TRUE(SetModulesEnvironment({}, c.locale, {}, false, {}, {}, false, true, logger_));
    EXPECT_EQ(Text("HKLM", kSuiteSetupKey, "Language"), c.language) << c.locale;
  }
}

TEST_F(ModuleEnvironmentTest, WorkingFolderPrecedence) {
  const std::string key = "SOFTWARE\\Norvane\\Wages";
  auto wages = [&] {
    // WorkingDir does not overwrite, so a folder already stored survives. Reports is built from
    // %WORKING_DIR% and so reveals which folder was chosen.
    return Module("tv.wages", {Entry("HKLM", key, "WorkingDir", "%INSTALL_DIR%\\Data", "", false,
                                     true, /*overwrite=*/false),
                               Entry("HKLM", key, "Reports", "%WORKING_DIR%\\Reports")});
  };
  const std::string product = deployment::ProductFolder();
  struct Case {
    // A stored empty text counts as a choice and gives "\\Reports", while nullopt lets the
    // module's own default apply.
    std::optional<std::string> stored;  // WorkingDir already in the registry
    // Here nullopt means no legacy record at all, and an empty text means a record without a
    // folder. Only a folder that is not empty beats the stored one.
    std::optional<std::string> legacyWorkingDir;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, product + "\\Data"},
      {"", std::nullopt, ""},
      {"E:\\Mine", std::nullopt, "E:\\Mine"},
      {"E:\\Mine", "F:\\Legacy", "F:\\Legacy"},
      {std::nullopt, "F:\\Legacy", "F:\\Legacy"},
      // A legacy installation that recorded no folder leaves the module's folder as it is.
      {"E:\\Mine", "", "E:\\Mine"},
  };
  for (const auto& c : cases) {
    (void)utils::DeleteRegistryKey("HKLM", key, false, Logger());
    // The key was deleted just before, so a case without a stored folder really starts without one
    // and does not inherit the previous case's.
    if (c.stored) Put("HKLM", key, "WorkingDir", *c.stored);
    std::vector<LegacyModule> legacy;
    if (c.legacyWorkingDir) {
      legacy.push_back({.ModuleID = "tv.wages", .WorkingDir = *c.legacyWorkingDir});
    }
    model::InstallationConfig config;
    config.Modules = {wages()};
    ASSERT_TRUE(SetModulesEnvironment({}, "fr-ch", legacy, false, config, {}, false, false, logger_));
    // With "E:\\Mine" stored and "F:\\Legacy" recorded, Reports must be "F:\\Legacy\\Reports",
    // although the WorkingDir entry does not overwrite.
    EXPECT_EQ(Text("HKLM", key, "Reports"), c.expected + "\\Reports")
        << c.stored.value_or("(none)") << " / " << c.legacyWorkingDir.value_or("(none)");
  }
}

TEST_F(ModuleEnvironmentTest, UndecidedLegacyModulesAndTheirDependentsAreSkipped) {
  model::InstallationConfig config;
  // One module is undecided itself, one depends on it and one is independent; only the last may be
  // written.
  config.Modules = {
      Module("tv.ledger", {Entry("HKLM", "SOFTWARE\\Norvane\\L", "v", "1")}),
      Module("tv.home", {Entry("HKLM", "SOFTWARE\\Norvane\\H", "v", "1")}, {"tv.ledger"}),
      Module("tv.plain", {Entry("HKLM", "SOFTWARE\\Norvane\\P", "v", "1")}),
  };
  std::vector<LegacyModule> legacy = {{.ModuleID = "tv.ledger", .Licenses = {{"L-1", "Detected"}}}};

  // The true after the legacy list switches the holding back on. The last flag leaves out the
  // global part.
  ASSERT_TRUE(SetModulesEnvironment(Recorder(), "fr-ch", legacy, true, config, PackageManifest(),
                                    false, false, logger_));
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\L", "v"), std::nullopt);
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\H", "v"), std::nullopt);
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\P", "v"), "1");
  // Without the global part nothing of the suite's own is written.
  EXPECT_EQ(Text("HKLM", kSuiteSetupKey, "InstallDir"), std::nullopt);
  EXPECT_EQ(Text("HKLM", kSuiteUninstallKey, "DisplayName"), std::nullopt);
  // One report follows the global step and one each of the three modules: 0.3, about 0.533, about
  // 0.767 and 1.0. Skipped modules count as steps too, otherwise the bar would stop short of the
  // end.
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_FLOAT_EQ(progress_[0], 0.3f);
  EXPECT_NEAR(progress_[1], 0.3f + 0.7f / 3, 1e-6);
  EXPECT_NEAR(progress_[2], 0.3f + 1.4f / 3, 1e-6);
  EXPECT_FLOAT_EQ(progress_[3], 1.0f);
  EXPECT_THAT(LogLines(),
              Contains("Skip setting of module tv.home environment because it has not been "
                       "migrated or ignored"));

  // A server installation is never held back.
  ASSERT_TRUE(SetModulesEnvironment({}, "fr-ch", legacy, true, config, {}, true, false, logger_));
  // This run writes all three modules, which also gives the removal below something to leave in
  // place.
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\H", "v"), "1");

  // Removal is held back the same way.
  ClearLog();
  ASSERT_TRUE(UnsetModulesEnvironment({}, "fr-ch", legacy, true, config, false, false, logger_));
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\L", "v"), "1");
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\P", "v"), std::nullopt);
  EXPECT_THAT(LogLines(),
              Contains("Skip unsetting of module tv.ledger environment because it has not been "
                       "migrated or ignored"));
}

TEST_F(ModuleEnvironmentTest, UnsetWithoutRestoreLeavesNothingOfTheSuite) {
  Put("HKCR", ".tvl", "", "OtherApp");
  Put("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "C:\\Elsewhere");
  auto legacy = LegacyLedger();
  // The legacy record is stored under the suite's own key first, so the later check that this key
  // is gone covers more than what the set call writes.
  ASSERT_TRUE(legacy::UpdateLegacyModules("SOFTWARE\\Norvane\\Tolvar Stratock", legacy, logger_));
  ASSERT_TRUE(SetModulesEnvironment({}, "en-us", legacy, false, Package(), PackageManifest(), false,
                                    true, logger_));

  // The last flag is the restore switch, off here.
  ASSERT_TRUE(UnsetModulesEnvironment(Recorder(), "en-us", legacy, false, Package(), false, false,
                                      logger_));
  EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Tolvar Stratock"), std::nullopt);
  EXPECT_EQ(RegQuery("HKLM\\" + std::string(kSuiteUninstallKey)), std::nullopt);
  EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Home"), std::nullopt);
  // What the suite backed up is put back, without its backup, also without restore.
  auto shared = RegQuery("HKLM\\SOFTWARE\\Norvane\\Shared");
  ASSERT_TRUE(shared);
  // Comparing the whole map also proves that Greeting and the backup of Home are gone.
  EXPECT_EQ(*shared, (std::map<std::string, Listed>{{"Home", {"REG_SZ", "C:\\Elsewhere"}}}));
  EXPECT_EQ(Text("HKCR", ".tvl", ""), "OtherApp");
  EXPECT_EQ(Text("HKCR", ".tvl", ".stratock.backup"), std::nullopt);
  // The built-in file-type link is never removed.
  EXPECT_EQ(Text("HKCR", ".so-backup", ""), "NorvaneTolvarSOBackup");
  EXPECT_THAT(LogLines(), Contains("Skipping remove of registry key .so-backup\\"));
  // The legacy ledger stays hidden.
  EXPECT_EQ(Number("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar",
                   "SystemComponent", true),
            1u);
  ASSERT_FALSE(progress_.empty());
  EXPECT_FLOAT_EQ(progress_.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
}

// Every way an entry meets the machine: what was there before the install is there after the
// uninstall, and what the suite brought is gone, its keys with it unless something else
// lives in them.
TEST_F(ModuleEnvironmentTest, UninstallTakesBackOnlyWhatTheSuiteWrote) {
  struct Case {
    std::string root, key;
    bool overwrite, backup;
    std::optional<std::string> before;  // the user's value, in a key of the user's
  };
  std::vector<Case> cases;
  for (const char* root : {"HKLM", "HKCR"}) {
    for (bool overwrite : {true, false}) {
      for (bool backup : {true, false}) {
        for (bool existed : {true, false}) {
          // The key spells out its case: HKLM with overwrite off, backup off and an existing value
          // gives "SOFTWARE\\Case-false-false-true". Two choices in four places make 16 keys, and
          // a key of its own for each case lets the removal of keys be checked as well.
          const std::string key =
              fmt::format("{}Case-{}-{}-{}", std::string_view(root) == "HKLM" ? "SOFTWARE\\" : ".",
                          overwrite, backup, existed);
          cases.push_back({root, key, overwrite, backup,
                           existed ? std::optional<std::string>("user") : std::nullopt});
        }
      }
    }
  }
  model::InstallationConfig config;
  config.Registry.emplace();
  for (const Case& c : cases) {
    if (c.before) Put(c.root, c.key, "V", *c.before);
    config.Registry->push_back(Entry(c.root, c.key, "V", "suite", "", c.backup, true, c.overwrite));
  }
  // A key the suite creates, where the user then keeps a value of their own.
  config.Registry->push_back(Entry("HKLM", "SOFTWARE\\Shared By Use", "V", "suite"));

  ASSERT_TRUE(SetModulesEnvironment({}, "en-us", {}, false, config, {}, false, true, logger_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The user's value survives the install only if it was there and the entry does not overwrite.
    EXPECT_EQ(Text(c.root, c.key, "V"), c.before && !c.overwrite ? "user" : "suite");
  }
  // Written after the install, so the suite has no part in it. It must keep the key alive while V
  // is removed.
  Put("HKLM", "SOFTWARE\\Shared By Use", "Mine", "user");

  ASSERT_TRUE(UnsetModulesEnvironment({}, "en-us", {}, false, config, false, false, logger_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto values = RegQuery(std::string(c.root) + "\\" + c.key);
    // Overwritten without a backup, the user's value cannot come back; its key stays.
    const bool lost = c.before && c.overwrite && !c.backup;
    // Of the 16 cases, 8 had no value before and lose their key. Two were overwritten without a
    // backup and keep an empty key. The other 6 end with the user's value alone, with no backup
    // beside it.
    if (!c.before) {
      EXPECT_EQ(values, std::nullopt);
    } else if (lost) {
      ASSERT_TRUE(values);
      EXPECT_THAT(*values, IsEmpty());
    } else {
      EXPECT_EQ(values, (std::map<std::string, Listed>{{"V", {"REG_SZ", "user"}}}));
    }
  }
  EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Shared By Use"),
            (std::map<std::string, Listed>{{"Mine", {"REG_SZ", "user"}}}));
  EXPECT_THAT(LogLines(), Contains("Skipping remove of registry value SOFTWARE\\Case-false-false-true\\V "
                                   "because the suite did not write it"));
}

// An uninstall cut after some values were taken back and run again, also after the suite's
// key went: a value put back is never deleted afterwards.
TEST_F(ModuleEnvironmentTest, UninstallRunAgainLeavesWhatItPutBack) {
  // Home is overwritten with a backup and Kept is not overwritten, so both values belong to the
  // user but are protected in different ways.
  Put("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "C:\\Elsewhere");
  Put("HKLM", "SOFTWARE\\Norvane\\Shared", "Kept", "mine");
  model::InstallationConfig config;
  config.Registry = {
      Entry("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "suite", "", /*backup=*/true),
      Entry("HKLM", "SOFTWARE\\Norvane\\Shared", "Kept", "suite", "", false, true,
            /*overwrite=*/false),
      Entry("HKLM", "SOFTWARE\\Norvane\\Added", "V", "suite"),
  };
  ASSERT_TRUE(SetModulesEnvironment({}, "en-us", {}, false, config, {}, false, true, logger_));

  // The first entry taken back, then the run cut.
  ASSERT_TRUE(removeRegistryEntry(config.Registry->front(), RemovalMode::Recorded, logger_));
  ASSERT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\Shared", "Home"), "C:\\Elsewhere");
  // Run 0 finishes the interrupted uninstall and removes the suite's key. Run 1 starts without any
  // records, and must not take the restored values for the suite's.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(UnsetModulesEnvironment({}, "en-us", {}, false, config, false, false, logger_));
    EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Shared"),
              (std::map<std::string, Listed>{{"Home", {"REG_SZ", "C:\\Elsewhere"}},
                                             {"Kept", {"REG_SZ", "mine"}}}))
        << run;
    EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Added"), std::nullopt);
  }
}

// A machine whose environment an engine without records wrote (backups beside backed-up
// values, nothing else): an uninstall takes it back as that engine did, backed-up values put
// back; and an update that takes it over records it all, so that its uninstall ends the same.
TEST_F(ModuleEnvironmentTest, EnvironmentWrittenWithoutRecordsIsTakenBackAsBefore) {
  model::InstallationConfig config;
  config.Registry = {
      Entry("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "suite", "", /*backup=*/true),
      Entry("HKLM", "SOFTWARE\\Norvane\\Old", "Plain", "suite"),
      Entry("HKLM", "SOFTWARE\\Norvane\\Old", "Choice", "suite", "", false, true,
            /*overwrite=*/false),
  };
  for (bool updated : {false, true}) {
    SCOPED_TRACE(updated ? "after an update" : "as the earlier engine left it");
    (void)utils::DeleteRegistryKey("HKLM", "SOFTWARE\\Norvane", false, Logger());
    Put("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "C:\\Elsewhere");
    // What the earlier engine wrote: the values, one backup, the Setup values.
    for (const auto& entry : *config.Registry) {
      // Writing through the registry API directly leaves values and a backup but no records. Home
      // gets a backup beside it; Choice is written despite its overwrite flag being off, because
      // nothing was there.
      ASSERT_TRUE(utils::SetRegistryValue(entry.Root, entry.KeyName, entry.ValueName, "",
                                          entry.Overwrite, entry.Value, entry.Backup, false,
                                          Logger()));
    }
    Put("HKLM", kSuiteSetupKey, "InstallDir", deployment::ProductFolder());
    if (updated) {
      // This run finds "suite" in Home together with the older backup. The backup must not be
      // replaced by the current value, or the uninstall would restore "suite" in place of
      // "C:\\Elsewhere".
      ASSERT_TRUE(SetModulesEnvironment({}, "en-us", {}, false, config, {}, false, true, logger_));
      EXPECT_TRUE(RegQuery("HKLM\\" + std::string(kRegistryRecordsKey)));
    }

    ASSERT_TRUE(UnsetModulesEnvironment({}, "en-us", {}, false, config, false, false, logger_));
    EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Shared"),
              (std::map<std::string, Listed>{{"Home", {"REG_SZ", "C:\\Elsewhere"}}}));
    EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Old"), std::nullopt);
    EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Tolvar Stratock"), std::nullopt);
  }
}

TEST_F(ModuleEnvironmentTest, UnsetWithRestorePutsBackupsAndLegacyEntriesBack) {
  Put("HKCR", ".tvl", "", "OtherApp");
  Put("HKLM", "SOFTWARE\\Norvane\\Shared", "Home", "C:\\Elsewhere");
  auto legacy = LegacyLedger();
  ASSERT_TRUE(SetModulesEnvironment({}, "fr-ch", legacy, false, Package(), PackageManifest(), false,
                                    true, logger_));
  // Confirms that the install really replaced the value; otherwise the check for "OtherApp" after
  // the uninstall would prove nothing.
  ASSERT_EQ(Text("HKCR", ".tvl", ""), "Tolvar.Ledger");

  ASSERT_TRUE(UnsetModulesEnvironment({}, "fr-ch", legacy, false, Package(), false, true, logger_));
  EXPECT_EQ(Text("HKCR", ".tvl", ""), "OtherApp");
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\Shared", "Home"), "C:\\Elsewhere");
  EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\Shared", "Home.stratock.backup"), std::nullopt);
  // A value that did not exist before is gone with its backup.
  auto backupType = RegQuery("HKCR\\NorvaneTolvarSOBackup");
  // The key itself stays, so the query succeeds with an empty map instead of nullopt.
  ASSERT_TRUE(backupType);
  EXPECT_THAT(*backupType, IsEmpty());
  auto ledgerEntry = RegQuery(
      "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar", {"/reg:32"});
  ASSERT_TRUE(ledgerEntry);
  // With restore on, the SystemComponent mark is taken off, so only the seeded name remains and
  // the legacy program is listed again.
  EXPECT_EQ(*ledgerEntry,
            (std::map<std::string, Listed>{{"DisplayName", {"REG_SZ", "Tolvar Ledger"}}}));
  EXPECT_EQ(RegQuery("HKLM\\SOFTWARE\\Norvane\\Tolvar Stratock"), std::nullopt);
}

TEST_F(ModuleEnvironmentTest, UnsetOnAMachineWithoutTheSuiteSucceeds) {
  // Restore is on although there are no backups to put back; finding nothing is a success and
  // progress still reaches 1.0.
  ASSERT_TRUE(UnsetModulesEnvironment(Recorder(), "fr-ch", {}, false, Package(), false, true,
                                      logger_));
  ASSERT_FALSE(progress_.empty());
  EXPECT_FLOAT_EQ(progress_.back(), 1.0f);
  const auto lines = LogLines();
  EXPECT_THAT(lines, Contains("Deleting registry key SOFTWARE\\Norvane\\Tolvar Stratock"));
  // Nothing proves that the suite wrote any of its values here: none is touched.
  EXPECT_THAT(lines, Contains("Skipping remove of registry value SOFTWARE\\Norvane\\Home\\Documents "
                              "because the suite did not write it"));
  EXPECT_THAT(lines, Contains("Unsetting global environment"));
  EXPECT_THAT(ReadAll(debugOutput_), HasSubstr("SHChangeNotify"));
}

TEST_F(ModuleEnvironmentTest, BadEntriesFailNamingTheKeyAndKeepWhatWasWritten) {
  struct Case {
    model::RegistryEntry entry;
    std::string message;
  } cases[] = {
      {Entry("HKEY_NOWHERE", "SOFTWARE\\Norvane\\X", "Value", "1"),
       "cannot set registry key SOFTWARE\\Norvane\\X\\Value: unknown registry root HKEY_NOWHERE"},
      {Entry("HKLM", "SOFTWARE\\Norvane\\X", "Count", "many", "dword"),
       "cannot set registry key SOFTWARE\\Norvane\\X\\Count: cannot parse registry value "
       "SOFTWARE\\Norvane\\X\\Count to integer from value many: "},
  };
  for (const auto& c : cases) {
    model::InstallationConfig config;
    // The bad entry stands between two good ones. Before is written and stays, After is never
    // reached: entries are handled in order, the first failure stops the run, and nothing is
    // rolled back.
    config.Registry = {Entry("HKLM", "SOFTWARE\\Norvane\\X", "Before", "%GLOBAL_VERSION%"),
                       c.entry, Entry("HKLM", "SOFTWARE\\Norvane\\X", "After", "1")};
    auto status = SetModulesEnvironment({}, "fr-ch", {}, false, config, PackageManifest(), false,
                                        true, logger_);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), ::testing::StartsWith(c.message));
    // The Setup values are written ahead of the package's entries, so they are present even though
    // the call failed.
    EXPECT_EQ(Text("HKLM", kSuiteSetupKey, "Language"), "FR");
    EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\X", "Before"), "2026.12.1");
    EXPECT_EQ(Text("HKLM", "SOFTWARE\\Norvane\\X", "After"), std::nullopt);
  }

  // A type outside DWORD writes a text value.
  model::InstallationConfig config;
  config.Registry = {Entry("HKLM", "SOFTWARE\\Norvane\\X", "Raw", "00ff", "REG_BINARY")};
  ASSERT_TRUE(SetModulesEnvironment({}, "fr-ch", {}, false, config, {}, false, true, logger_));
  // The extra arguments limit the listing to one value, as the key still holds Before from the
  // cases above.
  auto raw = RegQuery("HKLM\\SOFTWARE\\Norvane\\X", {"/v", "Raw"});
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["Raw"], (Listed{"REG_SZ", "00ff"}));

  // A working-folder entry under an unknown root names the module.
  config.Registry.reset();
  // The working folder is worked out before the module's entries are written, so the error speaks
  // of the working dir and not of setting a key.
  config.Modules = {Module("tv.wages", {Entry("HKXX", "SOFTWARE\\W", "WorkingDir", "C:\\W")})};
  auto status = SetModulesEnvironment({}, "fr-ch", {}, false, config, {}, false, true, logger_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "cannot get working dir for module tv.wages: unknown registry root HKXX");
}

TEST_F(ModuleEnvironmentTest, LegacyUninstallEntries) {
  struct Case {
    std::string module, key;
  } cases[] = {{"tv.ledger", "Tolvar"},       {"tv.invoicing", "Tolvar Invoicing"},
               {"tv.wages", "Tolvar Wages"},  {"tv.ledgerpublic", "TolvarPub"},
               {"tv.smalloffice", "TolvarSO"}};
  for (const auto& c : cases) EXPECT_EQ(*LegacyUninstallRegistryKeyName(c.module), c.key);
  // tv.home is a module of the suite without a legacy installer, so there is no uninstall key name
  // to return.
  auto unknown = LegacyUninstallRegistryKeyName("tv.home");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unsupported registry uninstall key name for legacy module tv.home");

  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvarPub";
  // Missing key: nothing to hide, nothing to show.
  ASSERT_TRUE(hideUninstallEntry("TolvarPub", true, logger_));
  ASSERT_TRUE(restoreUninstallEntry("TolvarPub", true, logger_));
  EXPECT_EQ(RegQuery("HKLM\\" + key, {"/reg:32"}), std::nullopt);

  Put("HKLM", key, "DisplayName", "Tolvar Pub", true);
  ASSERT_TRUE(hideUninstallEntry("TolvarPub", true, logger_));
  // The second argument of the hide and restore calls selects the 32-bit view, so the mark shows
  // up here and not in the native view.
  EXPECT_EQ(Number(key, "SystemComponent", true), 1u);
  EXPECT_EQ(Number(key, "SystemComponent", false), std::nullopt);  // the native view is untouched
  // A mark with another number is removed all the same.
  Put("HKLM", key, "SystemComponent", "7", true, "DWORD");
  // Restoring goes by the presence of SystemComponent and not by its number: 7 is removed just as
  // 1 would be, and the other values stay.
  ASSERT_TRUE(restoreUninstallEntry("TolvarPub", true, logger_));
  EXPECT_EQ(Number(key, "SystemComponent", true), std::nullopt);
  EXPECT_EQ(Text("HKLM", key, "DisplayName", true), "Tolvar Pub");
}

}  // namespace
}  // namespace tolvar::module
