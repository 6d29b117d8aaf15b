/*
 * Checks how an installed package's descriptions are found, read and completed, and which data is
 * built in. The first tests work in memory: they merge the manifest's module summaries into the
 * configuration and examine the default module, the uninstall entries and the table of known
 * programs. LoadConfigTest then writes series folders on a test machine and loads them, through
 * the latest link if it leads to a description and otherwise from the highest series. Each series
 * carries its name in both of its files, so a test can tell which one was read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/module/config.h"
#include "common/module/known_software.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "support/machine_test.h"

namespace tolvar::module {
namespace {

using model::InstallationConfig;
using model::Manifest;
using model::Module;
using model::ModuleSummary;
using model::Word;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Leaving out displayName gives no value at all, which is not the same as an empty Word. The
// completion tests use both.
Module NamedModule(std::string name, std::string version = "",
                   std::optional<Word> displayName = std::nullopt) {
  Module module;
  module.Name = std::move(name);
  module.Version = std::move(version);
  module.DisplayName = std::move(displayName);
  return module;
}

std::vector<std::string> Names(const InstallationConfig& config) {
  std::vector<std::string> names;
  // value_or returns a copy that lives as long as the loop. A configuration without a module list
  // gives no names.
  for (const auto& module : config.Modules.value_or(std::vector<Module>{})) {
    names.push_back(module.Name);
  }
  return names;
}

TEST(CompleteInstallConfigTest, ModulesTakeWhatOnlyTheManifestSays) {
  const Word summaryName{{"fr-ch", "Comptabilité"}, {"en-us", "Ledger"}};
  const Word ownName{{"de-ch", "Eigener Name"}};
  Manifest manifest;
  manifest.PackageVersion = "2024.3.1";
  manifest.Modules = std::vector<ModuleSummary>{
      {"tv.ledger", summaryName, "5.2.0"},
      {"tv.noversion", summaryName, ""},
      {"tv.named", summaryName, "1.0"},
      {"tv.emptyname", summaryName, "2.0"},
      {"tv.ledger", Word{{"fr-ch", "second summary"}}, "9.9"},  // only the first counts
      {"", summaryName, "3.0"},
  };

  struct Case {
    const char* what;
    Module module;
    std::string version;
    std::optional<Word> displayName;
  };
  // What a module states itself is kept. An empty version is taken from its summary, and from the
  // package if the summary has none: "tv.noversion" gets "2024.3.1". Without a matching summary
  // even the package version is not used, so "tv.unknown" stays empty. A module without a name
  // matches nothing, although the manifest has a summary without one.
  const Case cases[] = {
      {"summary found", NamedModule("tv.ledger"), "5.2.0", summaryName},
      {"own version kept", NamedModule("tv.ledger", "4.0"), "4.0", summaryName},
      {"empty versions: the package's", NamedModule("tv.noversion"), "2024.3.1", summaryName},
      {"display name kept", NamedModule("tv.named", "", ownName), "1.0", ownName},
      {"empty display name replaced", NamedModule("tv.emptyname", "", Word{}), "2.0",
       summaryName},
      {"missing summary", NamedModule("tv.unknown"), "", std::nullopt},
      {"names compared exactly", NamedModule("TV.LEDGER"), "", std::nullopt},
      {"summary without a name", NamedModule(""), "", std::nullopt},
  };
  InstallationConfig config;
  config.Modules = std::vector<Module>{};
  for (const auto& c : cases) config.Modules->push_back(c.module);
  // Both inputs are copied before the call, to show afterwards that the completion changed
  // neither.
  const InstallationConfig configBefore = config;
  const Manifest manifestBefore = manifest;

  InstallationConfig completed = CompleteInstallConfig(config, manifest);

  // One more than was given: the built-in module is added behind the listed ones, which keep their
  // order and can be compared by index.
  ASSERT_EQ(completed.Modules->size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Module& module = (*completed.Modules)[i];
    EXPECT_EQ(module.Name, cases[i].module.Name);
    EXPECT_EQ(module.Version, cases[i].version);
    EXPECT_EQ(module.DisplayName, cases[i].displayName);
  }
  // The manifest has no summary for the built-in module, so it appears just as
  // getAdditionalDefaultModules returns it.
  EXPECT_EQ(completed.Modules->back(), getAdditionalDefaultModules().front());
  EXPECT_EQ(config, configBefore);
  EXPECT_EQ(manifest, manifestBefore);
}

TEST(CompleteInstallConfigTest, TheBuiltInModuleIsAlwaysAppended) {
  InstallationConfig noModules;
  noModules.Fonts = std::vector<model::Font>{{"Tolvar Sans", "fonts\\TolvarSans.ttf"}};
  noModules.Relocations = std::vector<model::Relocation>{{"docs", "%INSTALL_DIR%\\docs", ""}};
  noModules.AfterInstall.ExecutablePath = "after.exe";
  InstallationConfig completed = CompleteInstallConfig(noModules, Manifest{});
  // The configuration had no module list at all, so one was created for the built-in module.
  EXPECT_THAT(Names(completed), ElementsAre("tv.smalloffice"));
  // Everything else is the configuration's own.
  completed.Modules = std::nullopt;
  EXPECT_EQ(completed, noModules);

  InstallationConfig listed;
  listed.Modules = std::vector<Module>{NamedModule("tv.smalloffice", "1.0"), NamedModule("tv.x")};
  completed = CompleteInstallConfig(listed, Manifest{});
  // Modules are not merged by name. A package that lists "tv.smalloffice" itself keeps its own
  // entry and version, and the built-in one is added all the same.
  EXPECT_THAT(Names(completed), ElementsAre("tv.smalloffice", "tv.x", "tv.smalloffice"));
  EXPECT_EQ(completed.Modules->front().Version, "1.0");
  EXPECT_TRUE(completed.Modules->back().Version.empty());
}

TEST(BuiltInDataTest, TheSmallOfficeModuleRegistersTheBackupFileType) {
  auto modules = getAdditionalDefaultModules();
  ASSERT_EQ(modules.size(), 1u);
  const Module& module = modules.front();
  // Registry is compared with itself here, so this line checks the other fields only. The entries
  // are examined one by one below.
  EXPECT_EQ(module, (Module{"tv.smalloffice", std::nullopt, "", std::nullopt, "", false, false,
                            module.Registry}));
  ASSERT_TRUE(module.Registry);
  const auto& entries = *module.Registry;
  ASSERT_EQ(entries.size(), 4u);
  // What the four entries share comes first; their differences in removal and backup follow.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.Root, "HKEY_CLASSES_ROOT");
    EXPECT_EQ(entry.ValueName, "");
    EXPECT_EQ(entry.Type, "");
    EXPECT_TRUE(entry.Overwrite);
    EXPECT_FALSE(entry.Use32BitsKey);
  }
  EXPECT_EQ(entries[0].KeyName, ".so-backup");
  EXPECT_EQ(entries[0].Value, "NorvaneTolvarSOBackup");
  EXPECT_FALSE(entries[0].Remove);  // the extension is never removed
  EXPECT_FALSE(entries[0].Backup);
  // Unlike the extension, the other three entries are marked both for removal and for backup.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(entries[i].Remove && entries[i].Backup) << i;
  }
  // The description is stored as localized text, so it has to be resolved for a locale before
  // Value can be checked. Resolving keeps the order of the entries.
  auto german = model::ResolveLocalizedRegistryEntries(entries, "de-ch");
  EXPECT_EQ(german[1].Value, "Backup Tolvar Small Office");
  EXPECT_EQ(entries[2].Value, "\"%INSTALL_DIR%\\latest\\modules\\NvBackup.exe\",0");
  EXPECT_EQ(entries[3].KeyName, "NorvaneTolvarSOBackup\\shell\\open\\command");
  // "%1" is where Windows puts the file being opened. It has no closing percent sign, so it is not
  // a placeholder of the %INSTALL_DIR% kind and must stay in the command.
  EXPECT_EQ(entries[3].Value,
            "\"%INSTALL_DIR%\\latest\\shell\\norvane-tolvar-shell.exe\" --open=\"%1\"");

  // Callers may change what they receive.
  modules.front().Registry->clear();
  // Clearing the list received above must not show in the next call, so every caller gets data of
  // its own.
  EXPECT_EQ(getAdditionalDefaultModules().front().Registry->size(), 4u);
}

TEST(BuiltInDataTest, TheUninstallEntryIsResolvedPerLocale) {
  auto unlocalized = getUninstallUnlocalizedRegistryEntries();
  std::vector<std::string> names;
  for (const auto& entry : unlocalized) {
    names.push_back(entry.ValueName);
    EXPECT_EQ(entry.Root, "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(entry.KeyName, "%UNINSTALL_KEY%");
    EXPECT_TRUE(entry.Overwrite && entry.Remove);
    EXPECT_FALSE(entry.Backup || entry.Use32BitsKey);
  }
  // The order counts, because the checks below go by index: the first nine entries are the same in
  // every language, and the last three hold addresses that depend on it.
  EXPECT_THAT(names, ElementsAre("EstimatedSize", "NoModify", "NoRepair", "InstallLocation",
                                 "DisplayName", "DisplayVersion", "DisplayIcon", "Publisher",
                                 "UninstallString", "URLInfoAbout", "URLUpdateInfo", "HelpLink"));
  EXPECT_EQ(unlocalized[0].Type, "DWORD");
  // Even a number is held as text, so a placeholder can stand for the size until it is known.
  EXPECT_EQ(unlocalized[0].Value, "%ESTIMATED_SIZE%");
  EXPECT_EQ(unlocalized[6].Value, "%INSTALL_DIR%\\stratock\\tolvar-boot.exe");
  EXPECT_EQ(unlocalized[8].Value, "\"%INSTALL_DIR%\\stratock\\tolvar-boot.exe\" --uninstall");

  auto french = getUninstallRegistryEntries("fr-ch");
  auto english = getUninstallRegistryEntries("en-us");
  auto german = getUninstallRegistryEntries("de-ch");
  // "it-ch" has no texts of its own and shows what an unsupported locale gets.
  auto other = getUninstallRegistryEntries("it-ch");
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(unlocalized[i].ValueName);
    // Entries without localized text pass through unchanged, whichever locale is asked for.
    if (i < 9) {
      EXPECT_EQ(german[i], unlocalized[i]);
      EXPECT_EQ(other[i], unlocalized[i]);
      continue;
    }
    EXPECT_THAT(french[i].Value, HasSubstr("https://"));
    // English uses the French addresses and German has its own. For the unsupported locale the
    // value is empty, with no fallback to another language.
    EXPECT_EQ(english[i].Value, french[i].Value);
    EXPECT_THAT(german[i].Value, HasSubstr("/de/"));
    EXPECT_NE(german[i].Value, french[i].Value);
    EXPECT_EQ(other[i].Value, "");
  }
}

TEST(KnownSoftwareTest, TheTableNamesTheSuitesPrograms) {
  // The table is set up before it is read. Calling this a second time must leave it at the same
  // address, so references already handed out stay valid.
  tryInitializeKnownSoftwares();
  const auto& table = KnownSoftwares();
  tryInitializeKnownSoftwares();
  EXPECT_EQ(&KnownSoftwares(), &table);  // built once, never rebuilt
  ASSERT_EQ(table.size(), 14u);
  EXPECT_EQ(table[0].ID, "tv.invoicing");
  EXPECT_EQ(table[0].Name, "invoicing.exe");
  EXPECT_EQ(table[1].ID, "tv.ledger");
  EXPECT_EQ(table[1].Name, "ledger.exe");
  EXPECT_EQ(table[2].ID, "tv.wages");
  EXPECT_EQ(table[2].Name, "wages8.exe");
  EXPECT_EQ(table[3].ID, "tv.ledgerpublic");
  EXPECT_EQ(table[3].Name, "ledgerpub.exe");
  std::set<std::string> executables;
  for (const auto& row : table) {
    SCOPED_TRACE(row.ID);
    // The built-in module is added by CompleteInstallConfig and has no row in this table.
    EXPECT_NE(row.ID, "tv.smalloffice");
    // insert reports false for a name already seen, so two rows may not share an executable.
    EXPECT_TRUE(executables.insert(row.Name).second);
    // Exactly three languages, and the loop below needs a text in each of them.
    EXPECT_EQ(row.DisplayName.size(), 3u);
    for (const char* locale : {"fr-ch", "de-ch", "en-us"}) {
      EXPECT_FALSE(model::WordText(row.DisplayName, locale).empty()) << locale;
    }
  }
}

// Runs each test on a machine of its own. The environment caches are cleared both before and after
// the test, so nothing remembered from one machine reaches the next.
class LoadConfigTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    // The base class goes first, so the caches are emptied once the new machine is in place.
    // TearDown goes the other way round and empties them before the machine is taken down.
    MachineTest::SetUp();
    environment::ResetEnvironmentCachesForTests();
    deployment::SetCustomInstallationFolder("");
  }
  void TearDown() override {
    environment::ResetEnvironmentCachesForTests();
    MachineTest::TearDown();
  }

  // Writes both descriptions of a series, naming it in the package version and the module.
  static void WriteSeries(const std::string& name) {
    // WriteSeries("S1") gives a module "tv.fromS1" and the package version "version of S1", which
    // is what the tests look for after loading.
    InstallationConfig config;
    config.Modules = std::vector<Module>{NamedModule("tv.from" + name)};
    Manifest manifest;
    manifest.PackageVersion = "version of " + name;
    WriteText(deployment::MetaSerieFolder(name) + "/install.json",
              model::MarshalInstallationConfig(config));
    WriteText(deployment::MetaSerieFolder(name) + "/manifest.json",
              model::MarshalManifest(manifest));
  }
  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static void PointLatestAt(const std::string& name) {
    // The link comes first and its target second. Only the series folder is named, so the link can
    // be made whether or not that series has descriptions.
    auto linked =
        platform::CreateSymbolicLinkW(deployment::LatestFolder(), deployment::SerieFolder(name));
    ASSERT_TRUE(linked) << linked.error().message();
  }
};

TEST_F(LoadConfigTest, TheInstalledPackageIsReadThroughLatest) {
  WriteSeries("S1");
  WriteSeries("S3");
  // S3 is higher, so getting S1 back proves that the link decides when there is one.
  PointLatestAt("S1");

  std::string packageFolder;
  auto config = LoadLatestInstallationConfig(logger_, &packageFolder);
  auto manifest = LoadLatestManifest(logger_);
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_THAT(Names(*config), ElementsAre("tv.fromS1"));
  // The folder reported is the latest link, not the series it points at.
  EXPECT_EQ(packageFolder, deployment::LatestFolder());
  EXPECT_EQ(manifest->PackageVersion, "version of S1");
}

TEST_F(LoadConfigTest, WithoutLatestTheHighestSeriesIsRead) {
  WriteSeries("S1");
  WriteSeries("S3");
  // Written out of order, so that neither the first nor the last series written is the right
  // answer.
  WriteSeries("S2");

  // The series read is the package's folder: its scripts are found there.
  std::string packageFolder;
  auto config = LoadLatestInstallationConfig(logger_, &packageFolder);
  auto manifest = LoadLatestManifest(logger_);
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_THAT(Names(*config), ElementsAre("tv.fromS3"));
  EXPECT_EQ(packageFolder, deployment::SerieFolder("S3"));
  EXPECT_EQ(manifest->PackageVersion, "version of S3");
  // Each description falls back by itself and logs one line, in the order of the two calls above.
  // Nothing else may be logged.
  EXPECT_THAT(LogLines(), ElementsAre("install.json not found under latest, reading " +
                                          deployment::InstallConfigSeriePath("S3"),
                                      "manifest.json not found under latest, reading " +
                                          deployment::MetaSerieFolder("S3") + "/manifest.json"));

  // A link to a series that has no descriptions counts as missing too.
  std::filesystem::create_directories(deployment::SerieFolder("S0"));
  PointLatestAt("S0");
  // The folder argument may be left out by callers that do not need it. S3 is chosen again,
  // although the link now points at a folder that exists.
  config = LoadLatestInstallationConfig(logger_);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_THAT(Names(*config), ElementsAre("tv.fromS3"));
}

// Two stages of nothing: first no product folder has been made, then it exists but holds no
// series. Both have to give the same kind of error, so that callers can tell a machine without a
// package from a damaged one.
TEST_F(LoadConfigTest, NothingInstalledIsTheDoesNotExistError) {
  auto config = LoadLatestInstallationConfig(logger_);
  ASSERT_FALSE(config);
  EXPECT_TRUE(utils::IsNotExistError(config.error())) << config.error().message();

  std::filesystem::create_directories(deployment::ProductFolder());
  auto manifest = LoadLatestManifest(logger_);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(utils::IsNotExistError(manifest.error())) << manifest.error().message();
}

TEST_F(LoadConfigTest, BadDescriptionsGiveTheDecodersError) {
  const std::string path = root_ + "/given.json";
  struct Case {
    const char* what;
    const char* text;
    bool manifest;
  };
  // The last column chooses the loader: true reads the text as a manifest, false as an
  // installation configuration.
  const Case cases[] = {
      {"not JSON", "{\"Modules\": [", false},
      {"a text where a list belongs", "{\"Modules\": \"tv.ledger\"}", false},
      {"a number where a flag belongs", "{\"AfterInstall\": {\"RunAsync\": 1}}", false},
      {"a negative size", "{\"SizeOnDisk\": -1}", true},
      {"a fractional size", "{\"SizeOnDisk\": 1.5}", true},
      {"a list where a record belongs", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(path, c.text);
    // The expected message comes from decoding the same text directly, so reading from a file may
    // add nothing to it. error() is taken without a check, so each text in the table has to be one
    // that fails to load.
    Error expected = c.manifest ? model::LoadManifest(c.text).error()
                                : model::LoadInstallationConfig(c.text).error();
    Error got = c.manifest ? LoadManifestAtPath(path).error()
                           : LoadInstallationConfigAtPath(path).error();
    EXPECT_EQ(got.message(), expected.message());
  }

  // Keys in any case load the same.
  WriteText(path, "{\"modules\": [{\"NAME\": \"tv.ledger\", \"unknown\": 1}]}");
  auto config = LoadInstallationConfigAtPath(path);
  ASSERT_TRUE(config) << config.error().message();
  // The unknown key is skipped and "NAME" is accepted for Name, just as when decoding from memory.
  EXPECT_THAT(Names(*config), ElementsAre("tv.ledger"));

  auto missing = LoadManifestAtPath(root_ + "/missing.json");
  ASSERT_FALSE(missing);
  // A missing file stays recognisable as such. The loaders of the latest package need this to tell
  // it from a file they cannot decode.
  EXPECT_TRUE(utils::IsNotExistError(missing.error()));
}

// The fallback is for missing descriptions only. Reading another series in place of a damaged file
// would describe a package that latest does not point at.
TEST_F(LoadConfigTest, ABrokenDescriptionUnderLatestIsNotReplacedByASeries) {
  WriteSeries("S1");
  WriteSeries("S2");
  PointLatestAt("S1");
  // This replaces the description that latest leads to. S2 keeps a valid one, so a wrong fallback
  // would succeed and fail the test.
  WriteText(deployment::InstallConfigPath(), "not json");

  auto config = LoadLatestInstallationConfig(logger_);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), model::LoadInstallationConfig("not json").error().message());
}

}  // namespace
}  // namespace tolvar::module
