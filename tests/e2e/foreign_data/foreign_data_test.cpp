// Whole runs on a machine where other programs keep data in the places a package names: the
// user's registry values, another font's file, another program's shortcuts under a module's
// name, and a relocation aimed at the engine's own entries of the product folder. What is not
// the suite's must come out of an install, an update and an uninstall as it went in.
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"
#include "platform/machine.h"
#include "platform/shell_link.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Json = nlohmann::json;

constexpr const char* kContosoKey = "HKLM\\SOFTWARE\\Contoso";
constexpr const char* kCreatedKey = "HKLM\\SOFTWARE\\Tolvar Foreign Test";
constexpr const char* kTextKey = "HKCR\\.txt";
constexpr const char* kFontsKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

Json Entry(const char* root, const char* key, const char* name, bool overwrite, bool backup,
           const char* value) {
  return {{"Root", root},       {"KeyName", key},     {"ValueName", name},
          {"Type", ""},         {"Overwrite", overwrite}, {"Remove", true},
          {"Backup", backup},   {"Use32BitsKey", false},  {"Value", value},
          {"LocalizedValue", nullptr}};
}

class ForeignData : public SuiteMachine {
 protected:
  static void SetUpTestSuite() { UseSharedPackages(TOLVAR_SHARED_PACKAGES, {"1.0.0"}); }

  // Shortcuts are written and read here as the machine's own programs do: with this machine
  // selected, so that its paths are stored as paths of drive C:.
  void SetUp() override {
    SuiteMachine::SetUp();
    if (HasFatalFailure()) return;
    setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
    platform::ResetMachineCaches();
  }
  void TearDown() override {
    unsetenv("TOLVAR_MACHINE_ROOT");
    platform::ResetMachineCaches();
    SuiteMachine::TearDown();
  }

  bool shell(const std::string& command) {
    const fs::path output = base_ / "shell.out";
    if (std::system((command + " >> '" + output.string() + "' 2>&1").c_str()) == 0) return true;
    ADD_FAILURE() << command << " failed:\n" << ReadText(output);
    return false;
  }

  // The sample suite of version 1.0.0, changed by `edit` and packed as `version` into this
  // test's repository.
  bool packVariant(const std::string& version,
                   const std::function<void(const fs::path&, Json&)>& edit) {
    const fs::path source = base_ / ("suite-" + version);
    const fs::path image = base_ / "suite.wim";
    if (!fs::exists(image) &&
        !shell("zstd -q -d -f '" + packageFile("1.0.0").string() + "' -o '" + image.string() +
               "'")) {
      return false;
    }
    if (!shell("wimlib-imagex apply '" + image.string() + "' 1 '" + source.string() +
               "' --unix-data")) {
      return false;
    }
    const fs::path installJson = source / "stratock" / "meta" / "install.json";
    Json config = Json::parse(ReadText(installJson));
    edit(source, config);
    std::ofstream(installJson, std::ios::trunc) << config.dump(2);
    // The repository's files are hard links to the shared packages: never written through.
    std::error_code ignored;
    fs::remove(repo_ / "packages" / packageFile(version).filename(), ignored);
    return shell(tool("tolvar-pack").string() + " package --repo '" + repo_.string() +
                 "' --source '" + source.string() + "' --version " + version);
  }

  RunOutcome uninstall(const std::string& url, const std::string& dateTime) {
    return runOwned({"--uninstall", "--url", url, "--datetime", dateTime}, 120s);
  }
  std::string uninstallLog(const std::string& dateTime) const {
    return ReadText(programData() / "Norvane" / "Uninstallations" /
                    ("Install " + dateTime + ".log"));
  }
  void expectSuccess(const RunOutcome& owner, const std::string& log) {
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err << log;
    EXPECT_EQ(ResultValue(messages()), 0) << log;
  }

  void addValue(const std::string& key, const std::string& name, const std::string& data) {
    std::vector<std::string> args = {"add", key};
    if (name.empty()) {
      args.push_back("/ve");
    } else {
      args.insert(args.end(), {"/v", name});
    }
    args.insert(args.end(), {"/d", data, "/f"});
    RunOutcome added = runTool("tolvar-reg", args);
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }

  // The data of a value as tolvar-reg shows it ("" names the default value, names may hold
  // blanks); "<none>" when it does not exist.
  std::string dataOf(const std::string& key, const std::string& name) {
    std::vector<std::string> args = {"query", key};
    if (name.empty()) {
      args.push_back("/ve");
    } else {
      args.insert(args.end(), {"/v", name});
    }
    const std::string shown = "    " + (name.empty() ? std::string("(Default)") : name) + "    ";
    for (const auto& line : Lines(runTool("tolvar-reg", args).out)) {
      if (!line.starts_with(shown)) continue;
      const std::string rest = line.substr(shown.size());
      const size_t data = rest.find("    ");
      return data == std::string::npos ? "" : rest.substr(data + 4);
    }
    return "<none>";
  }

  static void placeShortcut(const fs::path& path, const fs::path& target) {
    fs::create_directories(path.parent_path());
    platform::WshShortcut shortcut(path.string());
    shortcut.TargetPath = target.string();
    shortcut.WorkingDirectory = target.parent_path().string();
    ASSERT_TRUE(shortcut.Save());
  }
  // The target of the shortcut at `path`; "<none>" when there is none.
  static std::string targetOf(const fs::path& path) {
    if (!fs::exists(path)) return "<none>";
    auto shortcut = platform::CreateShortcut(path.string());
    return shortcut ? shortcut->TargetPath : "<unreadable>";
  }
};

// The user's values stay as they were (skipped at install, or backed up and put back without
// --restore), another program's font file is neither replaced nor joined by a file that is
// not a font, another program's shortcut keeps its name and target, and two modules sharing
// one program each keep their own shortcut across runs.
TEST_F(ForeignData, WhatIsNotTheSuitesOutlivesInstallUpdateAndUninstall) {
  const fs::path otherProgram = root_ / "Program Files" / "Other" / "other.exe";
  fs::create_directories(otherProgram.parent_path());
  std::ofstream(otherProgram) << "another program";
  for (const fs::path& folder : {desktop(), startMenu() / "Programs"}) {
    ASSERT_NO_FATAL_FAILURE(placeShortcut(folder / "Tolvar Ledger.lnk", otherProgram));
  }
  ASSERT_NO_FATAL_FAILURE(addValue(kContosoKey, "Keep", "user"));
  ASSERT_NO_FATAL_FAILURE(addValue(kContosoKey, "Backed", "user backed"));
  ASSERT_NO_FATAL_FAILURE(addValue(kTextKey, "", "txtfile"));
  ASSERT_NO_FATAL_FAILURE(addValue(kTextKey, "Content Type", "text/plain"));
  fs::create_directories(fontsFolder());
  fs::copy_file(kFont, fontsFolder() / "arial.ttf");
  ASSERT_NO_FATAL_FAILURE(addValue(kFontsKey, "Arial (TrueType)", "arial.ttf"));

  auto foreign = [](const fs::path& source, Json& config) {
    config["Registry"].push_back(Entry("HKLM", "SOFTWARE\\Contoso", "Keep", false, false, "suite"));
    config["Registry"].push_back(Entry("HKLM", "SOFTWARE\\Contoso", "Backed", true, true, "suite"));
    config["Registry"].push_back(Entry("HKLM", "SOFTWARE\\Contoso", "Added", true, false, "suite"));
    config["Registry"].push_back(Entry("HKCR", ".txt", "", false, false, "Tolvar.Text"));
    config["Registry"].push_back(Entry("HKCR", ".txt", "Content Type", true, true, "text/tolvar"));
    config["Registry"].push_back(
        Entry("HKLM", "SOFTWARE\\Tolvar Foreign Test", "Created", true, false, "suite"));
    std::ofstream(source / "fonts" / "arial.ttf") << "this is not a font";
    config["Fonts"].push_back(
        {{"Name", "Tolvar Extra (TrueType)"}, {"FilePath", "fonts/arial.ttf"}});
    Json twin = config["Modules"][0];
    twin["Name"] = "tv.twin";
    twin["DisplayName"] = {
        {"fr-ch", "Jumeau Tolvar"}, {"de-ch", "Tolvar Zwilling"}, {"en-us", "Tolvar Twin"}};
    twin["Registry"] = nullptr;
    config["Modules"].push_back(twin);
  };
  std::string url = serve({});
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(packVariant("1.0.0", foreign));

  RunOutcome owner = install(url, "install");
  std::string log = ReadText(logFile("install"));
  expectSuccess(owner, log);
  EXPECT_EQ(dataOf(kContosoKey, "Keep"), "user");
  EXPECT_EQ(dataOf(kContosoKey, "Backed"), "suite");
  EXPECT_EQ(dataOf(kContosoKey, "Added"), "suite");
  EXPECT_EQ(dataOf(kTextKey, ""), "txtfile");
  EXPECT_EQ(dataOf(kTextKey, "Content Type"), "text/tolvar");
  EXPECT_TRUE(ReadText(fontsFolder() / "arial.ttf") == ReadText(kFont));
  EXPECT_EQ(dataOf(kFontsKey, "Tolvar Extra (TrueType)"), "<none>");
  EXPECT_EQ(dataOf(kFontsKey, "DejaVu Sans (TrueType)"), "DejaVuSans.ttf");
  EXPECT_THAT(log, HasSubstr("Skipping installation of font Tolvar Extra (TrueType) because"));
  // The other program's shortcuts, and the targets of the suite's two under the names found.
  auto expectShortcuts = [&](const std::string& suiteTarget) {
    for (const fs::path& folder : {desktop(), startMenu() / "Programs"}) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(targetOf(folder / "Tolvar Ledger.lnk"), otherProgram.string());
      EXPECT_EQ(targetOf(folder / "Tolvar Ledger (2).lnk"), suiteTarget);
      EXPECT_EQ(targetOf(folder / "Tolvar Twin.lnk"), suiteTarget);
    }
  };
  const std::string ledger = (product_ / "latest" / "ledger" / "ledger.exe").string();
  expectShortcuts(ledger);
  EXPECT_THAT(log, HasSubstr("The shortcut of module tv.ledger is named " +
                             (desktop() / "Tolvar Ledger (2).lnk").string()));

  // An update changes none of the shortcuts: each module finds its own where it left it.
  ASSERT_TRUE(packVariant("2.0.0", foreign));
  owner = install(url, "update");
  log = ReadText(logFile("update"));
  expectSuccess(owner, log);
  EXPECT_EQ(latestTarget(), "S2");
  EXPECT_THAT(log, Not(HasSubstr("Creating shortcut")));
  EXPECT_THAT(log, Not(HasSubstr("Deleting shortcut")));
  expectShortcuts(ledger);

  owner = uninstall(url, "uninstall");
  log = uninstallLog("uninstall");
  expectSuccess(owner, log);
  EXPECT_EQ(dataOf(kContosoKey, "Keep"), "user");
  EXPECT_EQ(dataOf(kContosoKey, "Backed"), "user backed");
  EXPECT_EQ(dataOf(kContosoKey, "Backed.stratock.backup"), "<none>");
  EXPECT_EQ(dataOf(kContosoKey, "Added"), "<none>");
  EXPECT_EQ(dataOf(kTextKey, ""), "txtfile");
  EXPECT_EQ(dataOf(kTextKey, "Content Type"), "text/plain");
  EXPECT_EQ(dataOf(kTextKey, "Content Type.stratock.backup"), "<none>");
  EXPECT_FALSE(keyExists(kCreatedKey));
  EXPECT_FALSE(keyExists(std::string(kSuiteKey)));
  EXPECT_TRUE(ReadText(fontsFolder() / "arial.ttf") == ReadText(kFont));
  expectShortcuts("<none>");
}

// A relocation onto `latest` is refused before any relocation has moved a file: the suite
// still starts through its link.
TEST_F(ForeignData, RelocationOntoTheLatestLinkIsRefused) {
  std::string url = serve({});
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(packVariant("1.0.0", [](const fs::path& source, Json& config) {
    fs::create_directories(source / "evil");
    std::ofstream(source / "evil" / "latest") << "not a link";
    config["Relocations"].push_back(
        {{"Src", "evil"}, {"Dest", "%INSTALL_DIR%"}, {"Filter", "latest"}});
  }));

  RunOutcome owner = install(url, "relocation");
  const std::string log = ReadText(logFile("relocation"));
  EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err << log;
  auto texts = Texts(messages(), kResult);
  ASSERT_EQ(texts.size(), 1u) << log;
  EXPECT_THAT(texts.front(), HasSubstr("latest"));
  EXPECT_TRUE(fs::is_symlink(product_ / "latest"));
  EXPECT_EQ(latestTarget(), "S1");
  EXPECT_TRUE(fs::exists(product_ / "S1" / "evil" / "latest"));
  // The sample's own relocation comes first and did not run either.
  EXPECT_FALSE(fs::exists(product_ / "docs"));
  EXPECT_THAT(log, Not(HasSubstr("relocating entry from")));
}

}  // namespace
}  // namespace tolvar::e2e
