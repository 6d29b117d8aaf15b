// Whole runs that point the engine at what is not the suite's: links in place of its folders
// and files, a package whose paths lead out of their folders, an installation folder named as
// Windows names it, a package rebuilt under the same name, a user's own package file, and the
// removal of old series after failed deployments. A marker folder outside the machine (OUT)
// must stay as it was whatever a run does, and the suite must install what it was given.
#include <algorithm>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"
#include "support/marker_folder.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Json = nlohmann::json;

class OutsidePaths : public SuiteMachine {
 protected:
  // Under CTest each test runs in its own process: the packages come built by the run's
  // fixture. Run directly, the program builds its own.
  static void SetUpTestSuite() {
    const fs::path shared = TOLVAR_SHARED_PACKAGES;
    if (fs::exists(shared / "catalogue.json")) {
      UsePackages(shared);
    } else {
      SuiteMachine::SetUpTestSuite();
    }
  }

  bool shell(const std::string& command) {
    const fs::path output = base_ / "shell.out";
    if (std::system((command + " >> '" + output.string() + "' 2>&1").c_str()) == 0) return true;
    ADD_FAILURE() << command << " failed:\n" << ReadText(output);
    return false;
  }

  // The series folder of version 1.0.0 as a fresh folder to edit and pack again.
  fs::path unpackedSuite() {
    const fs::path source = base_ / ("suite-" + std::to_string(++unpacked_));
    const fs::path image = base_ / "suite.wim";
    if (!fs::exists(image)) {
      shell("zstd -q -d -f '" + packageFile("1.0.0").string() + "' -o '" + image.string() + "'");
    }
    shell("wimlib-imagex apply '" + image.string() + "' 1 '" + source.string() + "' --unix-data");
    return source;
  }
  fs::path installJson(const fs::path& source) const {
    return source / "stratock" / "meta" / "install.json";
  }
  void editInstallJson(const fs::path& source, const std::function<void(Json&)>& edit) const {
    Json config = Json::parse(ReadText(installJson(source)));
    edit(config);
    std::ofstream(installJson(source), std::ios::trunc) << config.dump(2);
  }
  // Packs `source` as `version` into this test's repository (served from then on).
  bool packIntoRepo(const fs::path& source, const std::string& version) {
    // The repository's files are hard links to the shared packages: never written through.
    std::error_code ignored;
    fs::remove(repo_ / "packages" / packageFile(version).filename(), ignored);
    return shell(tool("tolvar-pack").string() + " package --repo '" + repo_.string() +
                 "' --source '" + source.string() + "' --version " + version);
  }
  bool packInto(const fs::path& source, const std::string& version, const fs::path& output) {
    return shell(tool("tolvar-pack").string() + " package --output '" + output.string() +
                 "' --source '" + source.string() + "' --version " + version);
  }

  // `to` as a relative path from `from`, written with backslashes as a package writes it.
  static std::string climb(const fs::path& from, const fs::path& to) {
    std::string relative = to.lexically_relative(from).string();
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return relative;
  }

  void expectSuccess(const RunOutcome& owner, const std::string& dateTime) {
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err << ReadText(logFile(dateTime));
    EXPECT_EQ(ResultValue(messages()), 0);
    EXPECT_THAT(ReadText(logFile(dateTime)), HasSubstr("Install ended successfully"));
  }
  // The failure text the owner got.
  std::string expectFailure(const RunOutcome& owner, const std::string& dateTime) {
    EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err << ReadText(logFile(dateTime));
    auto texts = Texts(messages(), kResult);
    return texts.empty() ? "" : texts.back();
  }

  void installBase(const std::string& url) {
    RunOutcome owner = install(url, "base");
    expectSuccess(owner, "base");
    ASSERT_EQ(latestTarget(), "S1");
  }

  std::string suiteVersion() {
    return valueOf(std::string(kSuiteKey) + "\\Suite", "Version");
  }

  testing::MarkerFolder out_;
  int unpacked_ = 0;
};

// ---- links where the suite keeps its own folders and files

struct PlantedLink {
  const char* name;
  const char* at;          // below the product folder
  const char* outsideFile;  // the link's target in OUT; empty: OUT itself
};

void PrintTo(const PlantedLink& link, std::ostream* out) { *out << link.name; }

class LinkInTheSuite : public OutsidePaths, public ::testing::WithParamInterface<PlantedLink> {};

// An update with a link in place of a source folder, of the folder above it, or of the
// partial package file: the link goes (logged), the update succeeds, OUT is untouched.
TEST_P(LinkInTheSuite, UpdateRemovesItAndLeavesItsTargetAlone) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  installBase(url);
  ASSERT_FALSE(HasFatalFailure());

  const fs::path link = product_ / GetParam().at;
  fs::remove_all(link);
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::path(out_.path()) / GetParam().outsideFile, link);

  url = serve({"1.0.0", "2.0.0"});
  RunOutcome owner = install(url, "update");
  expectSuccess(owner, "update");
  EXPECT_TRUE(out_.Unchanged());
  EXPECT_EQ(latestTarget(), "S2");
  EXPECT_EQ(packageVersionOf("S2"), "2.0.0");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_THAT(ReadText(logFile("update")), HasSubstr("removing the link " + link.string()));
}

INSTANTIATE_TEST_SUITE_P(
    Places, LinkInTheSuite,
    ::testing::Values(
        PlantedLink{"DownloadedFolder", "stratock/source/downloaded", ""},
        PlantedLink{"SourceFolder", "stratock/source", ""},
        PlantedLink{"PartialPackage",
                    "stratock/source/downloaded/tolvar-suite-master-public-2.0.0.wim.zst",
                    "N.wim.zst"}),
    [](const auto& info) { return std::string(info.param.name); });

// An uninstall with the installer's folder replaced by a link: the link goes, never the
// files it leads to.
TEST_F(OutsidePaths, UninstallNeverRemovesWhatTheInstallerFolderLinksTo) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  installBase(url);
  ASSERT_FALSE(HasFatalFailure());
  fs::rename(stratock(), base_ / "stratock-aside");
  fs::create_directory_symlink(out_.path(), stratock());

  runOwned({"--uninstall", "--url", url, "--datetime", "uninstall"}, 90s);
  EXPECT_TRUE(out_.Unchanged());
  EXPECT_FALSE(fs::is_symlink(stratock()));
  EXPECT_TRUE(series().empty());
  const fs::path log = programData() / "Norvane" / "Uninstallations" / "Install uninstall.log";
  EXPECT_THAT(ReadText(log), HasSubstr("removing the link " + stratock().string()));
}

// ---- paths of a package

class PathOfAPackage;

struct PackagePaths {
  const char* name;
  // Edits the series folder before it is packed; `out` is the marker folder.
  std::function<void(PathOfAPackage&, const fs::path& source, const fs::path& out)> edit;
  const char* refusal;  // in the failure the owner gets; empty: the run succeeds
};

void PrintTo(const PackagePaths& paths, std::ostream* out) { *out << paths.name; }

class PathOfAPackage : public OutsidePaths, public ::testing::WithParamInterface<PackagePaths> {
 public:
  using OutsidePaths::climb;
  using OutsidePaths::editInstallJson;
  fs::path latest() const { return product_ / "latest"; }
  fs::path desktopFolder() const { return desktop(); }
};

// A package whose relocation, script, image or display name leads out of its folder: the
// run refuses it before anything moves (or makes the name harmless), OUT stays untouched.
TEST_P(PathOfAPackage, NeverReachesOutsideItsFolder) {
  std::string url = serve({});
  ASSERT_FALSE(url.empty());
  const fs::path source = unpackedSuite();
  GetParam().edit(*this, source, out_.path());
  ASSERT_TRUE(packIntoRepo(source, "5.0.0"));

  RunOutcome owner = install(url, "package");
  const std::string refusal = GetParam().refusal;
  if (refusal.empty()) {
    expectSuccess(owner, "package");
  } else {
    EXPECT_THAT(expectFailure(owner, "package"), HasSubstr(refusal));
  }
  // A detached script would have had time to act.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(out_.Unchanged());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathOfAPackage,
    ::testing::Values(
        PackagePaths{"RelocationSource",
                     [](PathOfAPackage& t, const fs::path& source, const fs::path& out) {
                       t.editInstallJson(source, [&](Json& config) {
                         config["Relocations"].push_back({{"Src", t.climb(t.latest(), out)},
                                                          {"Dest", "%INSTALL_DIR%/moved"},
                                                          {"Filter", "*.txt"}});
                       });
                     },
                     "leads out of"},
        PackagePaths{"RelocationDestination",
                     [](PathOfAPackage& t, const fs::path& source, const fs::path& out) {
                       t.editInstallJson(source, [&](Json& config) {
                         config["Relocations"].push_back(
                             {{"Src", "docs"}, {"Dest", (out / "y").string()}, {"Filter", ""}});
                       });
                     },
                     "lies outside the machine"},
        PackagePaths{"LinkInTheImage",
                     [](PathOfAPackage& t, const fs::path& source, const fs::path& out) {
                       // A relative link, as an image keeps it, from the series to OUT.
                       fs::remove_all(source / "docs");
                       fs::create_directory_symlink(
                           out.lexically_relative(t.latest().parent_path() / "S1"),
                           source / "docs");
                     },
                     "goes through the link"},
        PackagePaths{"AfterInstallScript",
                     [](PathOfAPackage& t, const fs::path& source, const fs::path& out) {
                       t.editInstallJson(source, [&](Json& config) {
                         config["AfterInstall"]["ExecutablePath"] =
                             t.climb(t.latest(), "/usr/bin/touch");
                         config["AfterInstall"]["ExecutableArgs"] = {(out / "touched").string()};
                       });
                     },
                     "leads out of"},
        PackagePaths{"ShortcutName",
                     [](PathOfAPackage& t, const fs::path& source, const fs::path& out) {
                       t.editInstallJson(source, [&](Json& config) {
                         std::string name = (out / "pwn").lexically_relative(t.desktopFolder());
                         config["Modules"][0]["DisplayName"]["en-us"] = name;
                       });
                     },
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the installation folder

// A folder of drive C: written as Windows writes it is that folder of the machine, and
// `latest` names its series by an absolute path.
TEST_F(OutsidePaths, InstallFolderOnDriveCIsAFolderOfTheMachine) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "folder", {"--install-folder", "C:\\Tolvar3"});
  expectSuccess(owner, "folder");
  const fs::path folder = root_ / "Tolvar3";
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(folder / "latest", ec), folder / "S1") << ec.message();
  EXPECT_TRUE(fs::is_regular_file(folder / "latest" / "stratock" / "tolvar-update.exe"));
  EXPECT_EQ(setupValues()["InstallDir"].second, folder.string());
  EXPECT_FALSE(fs::exists(product_));
}

// ---- which image is applied

// A package file given on the command line, packed again under the same name: the new one is
// installed, and nothing is ever written beside the user's file.
TEST_F(OutsidePaths, UsersPackageRepackedUnderTheSameNameIsInstalledAnew) {
  std::string url = serve({});  // for the image tool
  ASSERT_FALSE(url.empty());
  const fs::path source = unpackedSuite();
  const fs::path folder = base_ / "pk";
  const fs::path package = folder / "y.wim.zst";
  for (const std::string version : {"6.0.0", "7.0.0"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(packInto(source, version, package));
    RunOutcome owner = install(url, version, {"--package", package.string()});
    expectSuccess(owner, version);
    EXPECT_EQ(packageVersionOf(latestTarget().string()), version);
    EXPECT_EQ(suiteVersion(), version);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder)) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"y.wim.zst"});
  }
}

// The server's package rebuilt under the same name and version (a hotfix): the new file is
// downloaded and its own image applied, not the one kept from the first install.
TEST_F(OutsidePaths, HotfixRebuildUnderTheSameNameIsApplied) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  installBase(url);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(fs::exists(product_ / "S1" / "hotfix.txt"));

  const fs::path source = unpackedSuite();
  std::ofstream(source / "hotfix.txt") << "the hotfix";
  ASSERT_TRUE(packIntoRepo(source, "1.0.0"));
  RunOutcome owner = install(url, "hotfix");
  expectSuccess(owner, "hotfix");
  EXPECT_EQ(latestTarget(), "S2");
  EXPECT_EQ(ReadText(product_ / "S2" / "hotfix.txt"), "the hotfix");
}

// A user's image that the tool calls corrupted (the same codes stand for read errors) is
// never deleted: the engine works on its copy.
TEST_F(OutsidePaths, UsersImageIsNeverDeleted) {
  std::string url = serve({});
  ASSERT_FALSE(url.empty());
  const fs::path folder = base_ / "pk";
  fs::create_directories(folder);
  const std::string bytes(4096, 'x');
  std::ofstream(folder / "bad.wim", std::ios::binary) << bytes;
  // The image tool is there already, so that the tool's verdict is the first failure.
  fs::create_directories(stratock());
  fs::copy_file("/usr/bin/wimlib-imagex", stratock() / "wimlib-imagex.exe");

  RunOutcome owner = install(url, "bad", {"--package", (folder / "bad.wim").string()});
  expectFailure(owner, "bad");
  EXPECT_EQ(ReadText(folder / "bad.wim"), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// ---- old series

// Two failed deployments in a row (a leftover "latest.old" folder that holds a running
// program makes the link step fail) leave the series in use, which is not among the two
// highest any more.
TEST_F(OutsidePaths, FailedDeploymentsNeverRemoveTheSeriesInUse) {
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  installBase(url);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path held = product_ / "latest.old" / "held.exe";
  fs::create_directories(held.parent_path());
  fs::copy_file(tool("tolvar-module").parent_path() / "tolvar-module.exe", held);
  pid_t running = start(held.string(), {"--seconds", "300"});
  ASSERT_GT(running, 0);
  ASSERT_TRUE(WaitFor([&] { return !ReadText(programData() / "tolvar-module.journal").empty(); }, 10s));

  url = serve({"1.0.0", "2.0.0"});
  for (const std::string run : {"failed-1", "failed-2"}) {
    RunOutcome owner = install(url, run);
    expectFailure(owner, run);
  }
  EXPECT_EQ(latestTarget(), "S1");
  EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
  EXPECT_TRUE(fs::is_regular_file(product_ / "latest" / "stratock" / "tolvar-update.exe"));
  EXPECT_THAT(ReadText(logFile("failed-2")),
              HasSubstr("keeping serie folder " + (product_ / "S1").string() +
                        " because latest points to it"));
  end(running);
}

}  // namespace
}  // namespace tolvar::e2e
