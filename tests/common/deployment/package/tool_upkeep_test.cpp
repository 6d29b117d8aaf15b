// The image tool kept current against the real tolvar-server, with the host's wimlib-imagex
// published by tolvar-pack.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/deployment/package.h"
#include "common/deployment/wim_tool.h"
#include "common/environment/environment.h"
#include "common/model/model.h"
#include "common/network/api.h"
#include "package/package_fixture.h"
#include "tools/server/server_process.h"

namespace tolvar::deployment {
namespace {

// Adds a repository folder and a tolvar-server process to the package fixture. The client is
// pointed at the server through the network module's base URL, which outlives a test, so each test
// that starts a server relies on TearDown to set it back.
class ToolUpkeepTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    // The repository lies under the machine's root, so the base SetUp has to prepare root_ first.
    repo_ = root_ + "/repo";
  }
  void TearDown() override {
    // The server is stopped while its repository still exists, before the base class takes the
    // machine down. The base URL is put back so the next test does not call a server that is gone.
    server_.reset();
    network::SetServerBaseUrl(std::string(network::kProductionServerUrl));
    PackageTest::TearDown();
  }

  // Publishes the host's tool (with the version given, or its own) and starts the server.
  void Serve(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"tool", "--repo", repo_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunHost(BuiltTool("tolvar-pack/tolvar-pack"), args);
    server_ = std::make_unique<testing::ServerProcess>(repo_);
    // Port 0 means the server did not come up. The assertion returns from Serve only, not from the
    // test that called it, so callers check HasFatalFailure before they go on.
    ASSERT_NE(server_->port(), 0) << server_->firstLine();
    network::SetServerBaseUrl(server_->url());
  }

  // The published name carries a platform part that the local tool's name lacks. A download
  // therefore arrives under one name and ends up under another.
  std::string PublishedTool() const { return repo_ + "/tools/wimlib-imagex-win-x64.exe"; }

  // Requests are counted from the log, so the number covers what happened since the log was last
  // cleared.
  int ToolRequests() const {
    int requests = 0;
    for (const auto& line : LogLines()) requests += line.starts_with("sending downloadtool request") ? 1 : 0;
    return requests;
  }

  std::string repo_;
  std::unique_ptr<testing::ServerProcess> server_;
};

TEST_F(ToolUpkeepTest, AMissingToolIsDownloadedMadeRunnableAndUsed) {
  // The pauses in the deployment code go through this clock, so the test does not wait for them
  // and can still add them up at the end.
  ScopedFakeClock clock;
  Serve();
  if (HasFatalFailure()) return;
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  Status status = Decompress(package, SerieFolder("S1"), false, false, {}, logger_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(fs::exists(SerieFolder("S1") + "/stratock/tolvar-update.exe"));

  EXPECT_EQ(ReadFile(ToolPath()), ReadFile(PublishedTool()));
  EXPECT_NE(fs::status(ToolPath()).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The file saved under the download name must be gone once the tool has its local name, with no
  // second copy left in the tools folder.
  EXPECT_FALSE(fs::exists(ToolsFolder() + "/wimlib-imagex-win-x64.exe"));
  EXPECT_TRUE(LoggedPrefix("WIM tool wimlib-imagex is missing or corrupted, downloading it : "));
  EXPECT_TRUE(Logged(fmt::format("WIM tool wimlib-imagex has been downloaded at {}/wimlib-imagex-win-x64.exe",
                                 ToolsFolder())));
  // The pause after the download and the one after extraction, through the clock.
  EXPECT_GE(clock.clock().Slept(), std::chrono::seconds(2));
}

TEST_F(ToolUpkeepTest, AToolOfTheSameVersionIsKeptEvenWithAnotherChecksum) {
  Serve({"--version", "1.2.3"});
  if (HasFatalFailure()) return;
  // The script prints a version line like the real tool's, and its bytes differ from the published
  // file's. The versions agree while the checksums do not, which is the case under test.
  InstallScriptTool("echo 'wimlib-imagex 1.2.3 (using wimlib 1.2.3)'");
  // The content is kept for comparison, because the path would be the same even if the tool had
  // been replaced.
  const std::string local = ReadFile(ToolPath());
  WimToolPath tool = ensureLatestWimTool("wimlib-imagex", false, {}, logger_);
  EXPECT_EQ(tool.path, ToolPath());
  EXPECT_FALSE(tool.error);
  EXPECT_EQ(ReadFile(ToolPath()), local);
  EXPECT_TRUE(Logged("local version is 1.2.3 and remote is 1.2.3"));
}

TEST_F(ToolUpkeepTest, ANewerRemoteToolReplacesTheLocalOne) {
  ScopedFakeClock clock;
  Serve({"--version", "99.0.0"});
  if (HasFatalFailure()) return;
  InstallScriptTool("echo 'wimlib-imagex 1.2.3 (using wimlib 1.2.3)'");
  // An outdated tool comes back as an error inside the result, not as a failed call.
  // isWimToolError recognises it, and the read further down is what leads to the download.
  WimToolPath outdated = ensureLatestWimTool("wimlib-imagex", false, {}, logger_);
  ASSERT_TRUE(outdated.error);
  EXPECT_TRUE(isWimToolError(*outdated.error));
  EXPECT_EQ(outdated.error->message(), "current tool version is not the latest");

  // Reading a package fetches the new tool and runs it.
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  auto manifest = LoadManifest(package, false, false, {}, logger_);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->PackageVersion, "1.0.0");
  // The script could only echo its version, so the manifest above cannot have come from it. Equal
  // bytes confirm that the published file replaced it.
  EXPECT_EQ(ReadFile(ToolPath()), ReadFile(PublishedTool()));
}

TEST_F(ToolUpkeepTest, WithTheOptionalToolFlagAPresentToolIsUsedWithoutAskingTheServer) {
  Serve();
  if (HasFatalFailure()) return;
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  ASSERT_TRUE(LoadManifest(package, false, true, {}, logger_));
  // The server is running and reachable, so zero requests means the client chose not to ask.
  EXPECT_EQ(ToolRequests(), 0);
  EXPECT_TRUE(Logged(fmt::format(
      "Download of tool wimlib-imagex is optional. Checking if it already exists at {}", ToolPath())));
  // Without the flag the same read asks the server first.
  ClearLog();
  ASSERT_TRUE(LoadManifest(package, false, false, {}, logger_));
  EXPECT_EQ(ToolRequests(), 1);
}

TEST_F(ToolUpkeepTest, AToolOfferedWithoutChecksumIsNeverDownloaded) {
  fs::create_directories(repo_);
  // The server describes the tool without a digest.
  WriteFile(repo_ + "/faults.json",
            R"([{"Path": "/info/tools/wimlib-imagex-win-x64.exe", "Body": "{\"URL\": \"http://)"
            R"(127.0.0.1:1/files/tools/wimlib-imagex-win-x64.exe\", \"Version\": \"2.0.0\", )"
            R"(\"Checksum\": \"\", \"ChecksumAlgorithm\": \"\", \"Size\": 85040}"}])");
  Serve();
  if (HasFatalFailure()) return;
  auto downloaded =
      downloadWimTool(WimToolError("wimlib-imagex", Error("missing")), {}, logger_);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(),
            "cannot download wim tool wimlib-imagex: the server gives no checksum for it");
  // is_empty throws when the folder does not exist, so this needs the tools folder to be present
  // as well as empty.
  EXPECT_TRUE(fs::is_empty(ToolsFolder()));
}

// The tool is only ever saved under its own name: a download name that reduces to another
// one (a folder of the suite, the bootstrapper) is refused before anything is fetched.
TEST_F(ToolUpkeepTest, AToolIsOnlySavedUnderItsOwnName) {
  // These two files are what a careless save would overwrite or remove. Their contents are
  // compared after every refused name.
  WriteFile(ToolsFolder() + "/source/downloaded/kept.txt", "kept");
  WriteFile(BootstrapperPath(), "bootstrapper");
  int published = 0;
  // The first two names would lead to the source folder and the bootstrapper. The third is already
  // the tool's local name, without a platform part, and is refused as well.
  for (const std::string name : {"source-win-x64", "tolvar-boot-a-b.exe", "wimlib-imagex.exe"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"tool", "--repo", repo_, "--file-name", name};
    RunHost(BuiltTool("tolvar-pack/tolvar-pack"), args);
    // The server is started in the first round only, once the repository has been filled. Later
    // rounds publish into the same folder while it keeps running.
    if (published++ == 0) {
      server_ = std::make_unique<testing::ServerProcess>(repo_);
      ASSERT_NE(server_->port(), 0) << server_->firstLine();
      network::SetServerBaseUrl(server_->url());
    }
    auto downloaded = downloadWimTool(WimToolError("wimlib-imagex", Error("missing")), {}, logger_);
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().message().find("which is not a download name of wimlib-imagex.exe"),
              std::string::npos)
        << downloaded.error().message();
    EXPECT_EQ(ReadFile(ToolsFolder() + "/source/downloaded/kept.txt"), "kept");
    EXPECT_EQ(ReadFile(BootstrapperPath()), "bootstrapper");
    EXPECT_FALSE(fs::exists(ToolPath()));
  }
}

TEST_F(ToolUpkeepTest, TheSampleSuiteIsServedDownloadedAndDeployed) {
  ScopedFakeClock clock;
  // Both versions are built with encryption on, so this test takes a package through the request,
  // the encrypted download, the checks and the deployment in the order a real update needs.
  RunHost(std::string(TOLVAR_SOURCE_DIR) + "/examples/build-repo",
          {"--build", BuildDir(), "--encrypt", repo_, "1.0.0", "1.1.0"});
  server_ = std::make_unique<testing::ServerProcess>(repo_);
  ASSERT_NE(server_->port(), 0) << server_->firstLine();
  network::SetServerBaseUrl(server_->url());

  auto info = network::SendPackageRequestInfo(CancellationToken(), "", "", "", {},
                                              environment::NewDefaultRequestContext(), logger_);
  ASSERT_TRUE(info) << info.error().message();
  // The repository holds 1.0.0 and 1.1.0, and the newer one must be offered.
  EXPECT_EQ(info->Manifest.PackageVersion, "1.1.0");
  EXPECT_EQ(info->File.EncryptionAlgorithm, "xor");
  auto path = DownloadPackage(DownloadedSourceFolder(), true, {}, info->File, logger_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(LoggedPrefix("Background work info: original Proc handle: "));
  // The path returned by the download is passed on as it is. A readable manifest shows that the
  // encrypted transfer ended in a usable package.
  auto manifest = LoadManifest(*path, false, false, {}, logger_);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_TRUE(CheckPackageVersion(*manifest, logger_));

  Status deployed = Decompress(*path, SerieFolder("S1"), true, false, {}, logger_);
  ASSERT_TRUE(deployed) << deployed.error().message();
  const std::string serie = SerieFolder("S1");
  // Each of these must be runnable by its owner after deployment, the shell script included, or
  // starting it from the series would fail.
  for (const std::string program : {"ledger/ledger.exe", "invoicing/invoicing.exe", "wages/wages.exe",
                                    "stratock/tolvar-update.exe", "stratock/tolvar-boot.exe",
                                    "prerequisites/vcredist-x64.exe", "scripts/journal.sh"}) {
    EXPECT_NE(fs::status(serie + "/" + program).permissions() & fs::perms::owner_exec, fs::perms::none)
        << program;
  }
  EXPECT_TRUE(fs::exists(serie + "/ledger/modèles/facture.txt"));
  // Comparing the whole font with the host's copy shows that binary content survives packing,
  // encryption and deployment byte for byte.
  EXPECT_EQ(ReadFile(serie + "/fonts/DejaVuSans.ttf"),
            ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  auto config = model::LoadInstallationConfig(ReadFile(serie + "/stratock/meta/install.json"));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->Modules);
  // Module paths in the configuration are relative to the series folder, so each one is resolved
  // against it.
  for (const auto& module : *config->Modules) {
    EXPECT_TRUE(fs::exists(serie + "/" + module.ExecutablePath)) << module.Name;
  }

  // A deployed module runs under its own name.
  platform::ProcessStartInfo start;
  start.executable = serie + "/ledger/ledger.exe";
  start.arguments = {"--seconds", "0", "--marker", root_ + "/ledger.marker"};
  auto ran = platform::RunProcess(start);
  // A successful result only means that the process could be started and waited for. Whether the
  // module itself succeeded is in the exit code, which is checked separately.
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exitCode, 0);
  EXPECT_TRUE(ReadFile(root_ + "/ledger.marker").starts_with("started ledger.exe pid "));
}

}  // namespace
}  // namespace tolvar::deployment
