/*
 * Checks the package descriptions and the helpers that work on their values: locales,
 * placeholders, localized registry values, platform file names and package paths. The two full
 * documents below are loaded, written again and compared byte for byte, so they fix both the key
 * order and the difference between null and empty. Loading either gives a whole record or an error
 * that names the record and field. The helpers return new values and leave their input as it was,
 * which several tests check by comparing it afterwards.
 */
#include "common/model/model.h"
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar::model {
namespace {

using ::testing::HasSubstr;

// A path written with slashes, in the platform's own separator.
std::string Native(std::string path) {
  // Where the separator already is a slash, this changes nothing, so the same expected paths serve
  // every platform.
  for (char& c : path) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return path;
}

// Every field of install.json set, in the written order.
constexpr std::string_view kFullInstallJson =
    R"({"Prerequisites":[{"InstallerPath":"prereq\\vc.exe","Type":"vcredist","InstallerArgs":["/q","/norestart"],)"
    R"("Conditions":[{"Root":"HKLM","KeyName":"SOFTWARE\\VC","ValueName":"Installed","Use32BitsKey":true,"MinValue":18446744073709551615}],)"
    R"("AdditionalInfo":"x64"}],)"
    R"("Fonts":[{"Name":"Tolvar Sans","FilePath":"%LATEST%\\fonts\\sans.ttf"}],)"
    R"("Modules":[{"Name":"tv.ledger","DisplayName":{"de-ch":"Buchhaltung","en-us":"Ledger","fr-ch":"Comptabilité"},)"
    R"("Version":"2.1.0","TerminationDependencies":["tv.wages"],"ExecutablePath":"ledger\\ledger.exe",)"
    R"("DesktopShortcut":true,"StartMenuShortcut":false,"Registry":[{"Root":"HKLM","KeyName":"%STRATOCK_KEY%\\Ledger",)"
    R"("ValueName":"","Type":"DWORD","Overwrite":true,"Remove":true,"Backup":true,"Use32BitsKey":false,"Value":"1",)"
    R"("LocalizedValue":null}]}],)"
    R"("Registry":[{"Root":"HKCR","KeyName":".tvb","ValueName":"Name","Type":"","Overwrite":false,"Remove":false,)"
    R"("Backup":false,"Use32BitsKey":true,"Value":"","LocalizedValue":{}}],)"
    R"("AfterInstall":{"ExecutablePath":"after.exe","ExecutableArgs":["-a"],"Environment":{"A":"1","B":"%X%"},)"
    R"("IsConsole":true,"RunAsUser":true,"RunAsync":true,"ForceRunSync":true},)"
    R"("AfterUpdate":{"ExecutablePath":"","ExecutableArgs":null,"Environment":null,"IsConsole":false,"RunAsUser":false,"RunAsync":false,"ForceRunSync":false},)"
    R"("PreSetEnvironment":{"ExecutablePath":"pre.exe","ExecutableArgs":[],"Environment":{},"IsConsole":false,"RunAsUser":false,"RunAsync":false,"ForceRunSync":false},)"
    R"("PostSetEnvironment":{"ExecutablePath":"","ExecutableArgs":null,"Environment":null,"IsConsole":false,"RunAsUser":false,"RunAsync":false,"ForceRunSync":false},)"
    R"("PreUnsetEnvironment":{"ExecutablePath":"","ExecutableArgs":null,"Environment":null,"IsConsole":false,"RunAsUser":false,"RunAsync":false,"ForceRunSync":false},)"
    R"("PostUnsetEnvironment":{"ExecutablePath":"","ExecutableArgs":null,"Environment":null,"IsConsole":false,"RunAsUser":false,"RunAsync":false,"ForceRunSync":true},)"
    R"("Relocations":[{"Src":"boot","Dest":"%PROGRAMFILES%\\Tolvar","Filter":"*.exe"}],)"
    R"("SpecialFolders":{"Stubs":"stubs"}})";

// The keys stand in the order they are written, since the text is compared whole. SizeOnDisk is
// too large for 32 bits, and Description is null to show that a missing text map is written as
// null.
constexpr std::string_view kFullManifestJson =
    R"({"PackageFormatVersion":"1.0.0","PackageVersion":"2026.1.3","PackageOsMinVersionGE":"6.1","PackageOsMaxVersionLT":"11.0",)"
    R"("Distribution":{"Name":"master","DisplayName":{"fr-ch":"Principal"},"Description":null,"FastForwardsFrom":"beta",)"
    R"("Available":true,"Public":true},"ReleaseDate":"20260101","SizeOnDisk":123456789012,)"
    R"("Modules":[{"Name":"tv.wages","DisplayName":{"en-us":"Wages"},"Version":"8.0"}]})";

TEST(ModelJsonTest, FullDocumentsRoundTripByteForByte) {
  auto config = LoadInstallationConfig(kFullInstallJson);
  ASSERT_TRUE(config) << config.error().message();
  // Equal text means that nothing was dropped, reordered or escaped differently: doubled
  // backslashes stay doubled, the accented letter stays unescaped, and null, [] and {} each come
  // back as they were.
  EXPECT_EQ(MarshalInstallationConfig(*config), kFullInstallJson);
  // The largest 64-bit value comes through exactly. Going through a double would round it up to
  // 2^64.
  EXPECT_EQ((*config->Prerequisites)[0].Conditions->at(0).MinValue, UINT64_MAX);
  EXPECT_EQ(GetModuleName(config->Modules->at(0), "fr-ch"), "Comptabilit\u00e9");
  // null leaves no value while {} gives an empty map. The difference matters to
  // ResolveLocalizedRegistryEntries, which keeps Value in the first case and clears it in the
  // second.
  EXPECT_FALSE(config->Modules->at(0).Registry->at(0).LocalizedValue.has_value());
  EXPECT_TRUE(config->Registry->at(0).LocalizedValue.has_value());
  // Lists keep the same difference: [] is a list without elements, null is no list.
  EXPECT_TRUE(config->PreSetEnvironment.ExecutableArgs.has_value());
  EXPECT_FALSE(config->AfterUpdate.ExecutableArgs.has_value());

  auto manifest = LoadManifest(kFullManifestJson);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(MarshalManifest(*manifest), kFullManifestJson);
  EXPECT_EQ(manifest->SizeOnDisk, 123456789012u);
}

TEST(ModelJsonTest, EmptyRecordsWriteEveryFieldWithNulls) {
  // No field is left out when it is empty: texts are written as "", flags as false, and lists and
  // maps without a value as null.
  EXPECT_EQ(json::Marshal(Module{}),
            R"({"Name":"","DisplayName":null,"Version":"","TerminationDependencies":null,)"
            R"("ExecutablePath":"","DesktopShortcut":false,"StartMenuShortcut":false,"Registry":null})");
  EXPECT_EQ(json::Marshal(MachineInfo{"win", "10.0.19045", "x86_64"}),
            R"({"OS":"win","Version":"10.0.19045","Architecture":"x86_64"})");
  // The values follow the order in which the fields are declared, so the two neighbouring flags
  // are given different values to reveal a swap.
  RequestContext context{"tolvar", "master", "public", "id", true, false, "tolvar-setup.exe",
                         "1.4.10.2414", "de-ch"};
  EXPECT_EQ(json::Marshal(context),
            R"({"Product":"tolvar","Distribution":"master","Channel":"public","InstallationID":"id",)"
            R"("IsServerInstallation":true,"IsManualOperation":false,"SoftwareName":"tolvar-setup.exe",)"
            R"("SoftwareVersion":"1.4.10.2414","SoftwareLocale":"de-ch"})");
  EXPECT_EQ(json::Unmarshal<RequestContext>(json::Marshal(context)).value(), context);
}

TEST(ModelJsonTest, KeysMatchRegardlessOfCaseAndUnknownKeysAreIgnored) {
  // Lower-case and upper-case keys are mixed at several depths, with unknown keys both inside a
  // module and at the top. The result must equal the record read from the exact keys.
  auto lower = LoadInstallationConfig(
      R"({"modules":[{"name":"tv.ledger","displayname":{"fr-ch":"Compta"},"REGISTRY":[{"keyname":"K","use32bitskey":true}],)"
      R"("unknown":{"deep":[1,2,{"x":null}]}}],"specialfolders":{"stubs":"s"},"Extra":42})");
  auto listed = LoadInstallationConfig(
      R"({"Modules":[{"Name":"tv.ledger","DisplayName":{"fr-ch":"Compta"},"Registry":[{"KeyName":"K","Use32BitsKey":true}]}],)"
      R"("SpecialFolders":{"Stubs":"s"}})");
  ASSERT_TRUE(lower) << lower.error().message();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*lower, *listed);
  EXPECT_EQ(lower->Modules->at(0).Registry->at(0).KeyName, "K");
  // Missing and null keys leave the empty value.
  auto nulls = LoadManifest(R"({"Modules":null,"SizeOnDisk":null,"Distribution":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Manifest{});
}

TEST(ModelJsonTest, MalformedDocumentsFailAsAWhole) {
  struct Case {
    const char* name;
    std::string_view json;
    const char* error;  // part of the expected message
  };
  // An empty error text is found in any message, so those cases only check that loading fails.
  // 18446744073709551616 is 2^64, one more than the size field can hold.
  const Case manifests[] = {
      {"not json", "{\"PackageVersion\":", ""},
      {"empty", "", ""},
      {"trailing garbage", "{} x", ""},
      {"negative size", R"({"PackageVersion":"1","SizeOnDisk":-1})", "number -1 into field Manifest.SizeOnDisk"},
      {"fractional size", R"({"SizeOnDisk":1.5})", "number 1.5"},
      {"size beyond 64 bits", R"({"SizeOnDisk":18446744073709551616})", "Manifest.SizeOnDisk"},
      {"text for a list", R"({"Modules":"tv.ledger"})", "string into field Manifest.Modules"},
      {"text for a bool", R"({"Distribution":{"Public":"true"}})", "DistributionMetadata.Public"},
      {"list for a record", R"({"Distribution":[]})", "array into field Manifest.Distribution"},
      {"number in a word", R"({"Distribution":{"DisplayName":{"fr-ch":1}}})", "DistributionMetadata.DisplayName"},
      {"document is a list", "[]", ""},
  };
  for (const auto& c : manifests) {
    auto result = LoadManifest(c.json);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(c.error), std::string::npos)
        << c.name << ": " << result.error().message();
  }
  // The fonts are valid and the fault comes later, yet no half-filled configuration is returned.
  // The message names the record type and field, not the full path from the top of the document.
  auto config = LoadInstallationConfig(
      R"({"Fonts":[{"Name":"ok"}],"Modules":[{"Name":"a","TerminationDependencies":[1]}]})");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message().find("Module.TerminationDependencies"), std::string::npos);
}

TEST(ModelJsonTest, HugeDocumentsStayWithinBounds) {
  // Deep nesting under an unknown key and a long list both load without trouble.
  std::string deep = R"({"Unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The 100000 levels sit under a key that is skipped. Skipping with one recursive call for each
  // level could use up the stack.
  EXPECT_TRUE(LoadManifest(deep));
  // The same depth under a known key, and never closed: this has to end in an error.
  std::string unclosed = R"({"Modules":)" + std::string(100000, '[');
  EXPECT_FALSE(LoadManifest(unclosed));
  std::string many = R"({"Modules":[)";
  // Each element brings its own comma, so one more without a comma has to close the list: 20000 +
  // 1 modules.
  for (int i = 0; i < 20000; ++i) many += R"({"Name":"m"},)";
  many += R"({"Name":"last"}]})";
  auto manifest = LoadManifest(many);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Modules->size(), 20001u);
}

TEST(LocaleTest, ParseLocale) {
  // The part before the dash decides, in any case, and the region is ignored: "en-gb" gives
  // "en-us". "1" stands for German and "0" for French. Anything else falls back to "fr-ch",
  // including "english", which merely begins like a known language.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "de-ch"},  {"0", "fr-ch"},     {"EN", "en-us"},    {"", "fr-ch"},
      {"de-", "de-ch"}, {"DE-AT", "de-ch"}, {"en-gb", "en-us"}, {"it-ch", "fr-ch"},
      {"fr", "fr-ch"}, {"De-CH", "de-ch"}, {"en-US", "en-us"}, {"2", "fr-ch"},
      {"english", "fr-ch"}, {"-de", "fr-ch"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ParseLocale(in), out) << in;
  EXPECT_EQ(LocaleToLanguage("de-ch"), "DE");
  EXPECT_EQ(LocaleToLanguage("en-us"), "EN");
  EXPECT_EQ(LocaleToLanguage("fr-ch"), "FR");
  EXPECT_EQ(LocaleToLanguage("xx"), "FR");
}

TEST(PlaceholderTest, ApplyPlaceholdersToValue) {
  // Names are matched exactly, so INSTALL_DIR and install_dir are two separate placeholders.
  Placeholders placeholders{{"INSTALL_DIR", "C:\\Tolvar"}, {"V", "2"}, {"install_dir", "lower"}};
  EXPECT_EQ(ApplyPlaceholdersToValue("%INSTALL_DIR%\\a;%INSTALL_DIR%\\b", placeholders),
            "C:\\Tolvar\\a;C:\\Tolvar\\b");
  // An unknown name stays, percent signs included. The single sign after 100 must not pair up with
  // the one that opens the next placeholder, or the first %V% would be lost; both become 2, giving
  // "22".
  EXPECT_EQ(ApplyPlaceholdersToValue("%MISSING% 100% %V%%V%", placeholders), "%MISSING% 100% 22");
  EXPECT_EQ(ApplyPlaceholdersToValue("%install_dir%", placeholders), "lower");
  EXPECT_EQ(ApplyPlaceholdersToValue("%INSTALL_DIR%", {}), "%INSTALL_DIR%");
}

TEST(PlaceholderTest, ApplyPlaceholdersCopiesTheEntry) {
  // Each text field holds a placeholder that has a value below, so a field that still shows its
  // placeholder afterwards was left alone on purpose.
  RegistryEntry entry{"%ROOT%", "%KEY%\\Setup", "%NAME%", "%TYPE%", true, true, true, true,
                      "%KEY%", Word{{"fr-ch", "%KEY%"}}};
  const RegistryEntry original = entry;
  Placeholders placeholders{{"ROOT", "HKLM"}, {"KEY", "SOFTWARE\\T"}, {"NAME", "N"}, {"TYPE", "DWORD"}};
  RegistryEntry out = ApplyPlaceholders(placeholders, entry);
  EXPECT_EQ(entry, original);
  EXPECT_EQ(out.Root, "HKLM");
  EXPECT_EQ(out.KeyName, "SOFTWARE\\T\\Setup");
  EXPECT_EQ(out.ValueName, "N");
  EXPECT_EQ(out.Value, "SOFTWARE\\T");
  // Type and the localized texts are not replaced. A placeholder inside a localized text is
  // therefore filled only if ResolveLocalizedRegistryEntries has moved that text into Value first.
  EXPECT_EQ(out.Type, "%TYPE%");
  EXPECT_EQ(out.LocalizedValue, original.LocalizedValue);
  EXPECT_TRUE(out.Overwrite && out.Remove && out.Backup && out.Use32BitsKey);
}

TEST(PlaceholderTest, ResolveLocalizedRegistryEntries) {
  auto config = LoadInstallationConfig(
      R"({"Registry":[{"ValueName":"a","Value":"keep"},{"ValueName":"b","Value":"old","LocalizedValue":{}},)"
      R"({"ValueName":"c","Value":"old","LocalizedValue":{"de-ch":"Hallo","fr-ch":"Salut"}}]})");
  ASSERT_TRUE(config);
  const auto entries = *config->Registry;
  // Entry "a" has no localized value and keeps its own. Entry "b" has an empty map, so "old" gives
  // way to an empty text.
  auto resolved = ResolveLocalizedRegistryEntries(entries, "de-ch");
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0].Value, "keep");
  EXPECT_EQ(resolved[1].Value, "");
  EXPECT_EQ(resolved[2].Value, "Hallo");
  // A language missing from the map gives an empty text. Neither the old value nor another
  // language stands in for it.
  EXPECT_EQ(ResolveLocalizedRegistryEntries(entries, "en-us")[2].Value, "");
  // The entries passed in still hold their old value, so they can be resolved again for another
  // locale, as was done just above.
  EXPECT_EQ(entries[2].Value, "old");
  EXPECT_TRUE(ResolveLocalizedRegistryEntries({}, "fr-ch").empty());
}

TEST(PlatformNameTest, MakeFileNamePlatformIndependent) {
  // The last two parts separated by dashes are dropped and the extension is kept. Counting from
  // the end leaves the dash in "wimlib-imagex" alone, and the underscore in "x86_64" separates
  // nothing.
  const std::pair<const char*, const char*> good[] = {
      {"wimlib-imagex-win-x86_64.exe", "wimlib-imagex.exe"},
      {"hpatchz-win-x86_64.exe", "hpatchz.exe"},
      {"a-b-c.exe", "a.exe"},
      {"tool-win-x86_64", "tool"},
  };
  for (const auto& [in, out] : good) {
    auto result = MakeFileNamePlatformIndependent(in);
    ASSERT_TRUE(result) << in;
    EXPECT_EQ(*result, out);
  }
  // At least two dashes are needed: "a-b.exe" has one and is refused.
  for (const char* bad : {"a-b.exe", "tool.exe", ""}) {
    auto result = MakeFileNamePlatformIndependent(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), std::string(bad) + " is not a platform dependent file name");
  }
  EXPECT_EQ(MakeFilePathPlatformIndependent("/m/tools/hpatchz-win-x86_64.exe").value(),
            "/m/tools/hpatchz.exe");
  // Only the last part of the path is changed, so the folder "a-b-c.d" keeps its name.
  EXPECT_EQ(MakeFilePathPlatformIndependent("a-b-c.d/x-y-z").value(), "a-b-c.d/x");
  // The error names the file alone, without its folder.
  EXPECT_EQ(MakeFilePathPlatformIndependent("/m/a-b.exe").error().message(),
            "a-b.exe is not a platform dependent file name");
}

TEST(ModuleTest, NameAndPath) {
  Module module;
  module.DisplayName = Word{{"fr-ch", "Salaires"}};
  module.ExecutablePath = "wages\\wages.exe";
  EXPECT_EQ(GetModuleName(module, "fr-ch"), "Salaires");
  // No other language is used when the wanted one is missing. A module without display names gives
  // the same empty text.
  EXPECT_EQ(GetModuleName(module, "de-ch"), "");
  EXPECT_EQ(GetModuleName(Module{}, "fr-ch"), "");
  EXPECT_EQ(GetModulePath(Native("/p/latest"), module).value_or("?"),
            Native("/p/latest/wages/wages.exe"));
  // A separator at the end of the folder must not be doubled. The module's own backslashes become
  // the platform's separator.
  EXPECT_EQ(GetModulePath(Native("/p/latest/"), module).value_or("?"),
            Native("/p/latest/wages/wages.exe"));
}

// Every path a package names reaches the machine through one function: backslashes and
// slashes alike, a leading separator joined as Windows joins it, and nothing that leaves
// its folder once cleaned.
TEST(PackagePathTest, JoinsInsideTheFolderAndRefusesWhatLeavesIt) {
  struct Case {
    std::string path;
    std::string joined;  // empty: refused
  };
  // Going up is allowed as long as the cleaned path stays inside: "docs\..\docs\.\a.txt" ends at
  // docs/a.txt. In "docs\..\..\S1\x" the first step up returns to latest and the second reaches
  // /p, so the result would be /p/S1/x and is refused. An empty path means the folder itself.
  const std::vector<Case> cases = {
      {"fonts\\DejaVuSans.ttf", "/p/latest/fonts/DejaVuSans.ttf"},
      {"prerequisites/vcredist-x64.exe", "/p/latest/prerequisites/vcredist-x64.exe"},
      {"\\stubs\\tv.ledger.exe", "/p/latest/stubs/tv.ledger.exe"},
      {"docs\\..\\docs\\.\\a.txt", "/p/latest/docs/a.txt"},
      {"", "/p/latest"},
      {"..\\..\\..\\usr\\bin\\touch", ""},
      {"../../../tmp/out/x", ""},
      {"docs\\..\\..\\S1\\x", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    auto joined = PackagePath(Native("/p/latest"), c.path);
    if (c.joined.empty()) {
      ASSERT_FALSE(joined) << c.path << " gave " << *joined;
      EXPECT_THAT(joined.error().message(), HasSubstr("leads out of " + Native("/p/latest")))
          << c.path;
    } else {
      // value_or puts a readable word into the failure text when a path is refused against
      // expectation.
      EXPECT_EQ(joined.value_or("refused"), Native(c.joined)) << c.path;
    }
  }
  // This helper changes separators only; it joins nothing to a folder.
  EXPECT_EQ(NativePackagePath("a\\b/c"), Native("a/b/c"));
}

}  // namespace
}  // namespace tolvar::model
