// tolvar-pack as a user runs it: packages added to a repository's catalogue, scrambled copies,
// refused layouts, the image tool published, and release keys and signed statements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/model/json_fields.h"
#include "common/model/model.h"
#include "common/release/release.h"
#include "common/utils/checksums.h"
#include "platform/process.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Paths to the built programs start here. Without TOLVAR_BUILD_DIR they are relative to the
// current folder, so the tests then have to be started from the build folder.
std::string BuildDir() {
  const char* build = std::getenv("TOLVAR_BUILD_DIR");
  return build ? build : ".";
}

// A file that cannot be opened reads as an empty string and raises no failure, so a test that
// depends on the file being there has to check that itself, by an exit code or by
// ASSERT_FALSE(text.empty()).
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the missing parent folders and replaces an existing file. The unnamed stream is closed at
// the end of its statement, so a program started next reads the whole content.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A program that could not be run is recorded as a test failure and comes back as exit code -1.
// Callers can therefore read the outcome without a check, and their comparison with 0 or 1 fails
// as well.
platform::ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessStartInfo info;
  info.executable = program;
  info.arguments = arguments;
  auto outcome = platform::RunProcess(info);
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : platform::ProcessOutcome{-1, "", ""};
}

// Gives each test a temporary folder of its own with two parts: source_, the smallest series
// folder that the tool accepts, and repo_, which is only a path until the tool or a test creates
// it. Keys and unpacked images go into dir_ beside them, and TearDown removes everything together.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvar-pack-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // buffer, and pattern holds the real path only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    source_ = dir_ / "source";
    repo_ = dir_ / "repo";
    // The module has no version here, and the manifest below holds nothing but its format version.
    // What the first test reads beyond that (version, date, distribution, size) must therefore
    // have been filled in by the tool.
    WriteFile(source_ / "stratock/meta/install.json",
              R"({"Modules": [{"Name": "tv.ledger", "DisplayName": {"en-us": "Ledger"},
                  "ExecutablePath": "ledger/ledger.exe"}]})");
    WriteFile(source_ / "stratock/meta/manifest.json", R"({"PackageFormatVersion": "1.0.0"})");
    WriteFile(source_ / "ledger/ledger.exe", std::string(5000, 'l'));
    // The updater has to be in the folder, or the tool refuses to pack it. copy_file throws when
    // the program has not been built, which fails the test before any packing.
    fs::copy_file(BuildDir() + "/tools/tolvar-update/tolvar-update.exe",
                  source_ / "stratock/tolvar-update.exe");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives back the outcome without judging it, because many tests expect exit code 1 and read the
  // message on standard error.
  platform::ProcessOutcome Pack(std::vector<std::string> arguments) {
    return RunProgram(BuildDir() + "/tools/tolvar-pack/tolvar-pack", arguments);
  }
  // Packs source_ as it stands at the time of the call, so a test changes files between two calls
  // to get two different packages. The extra options follow the fixed ones; without them the
  // package is named for distribution "master" and channel "public".
  platform::ProcessOutcome PackVersion(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"package", "--repo", repo_.string(), "--source", source_.string(),
                                     "--version", version, "--release-date", "20240131"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Pack(args);
  }
  // Reads the file again on each call, so the result shows the state after the last run of the
  // tool. A missing catalogue makes the parser throw, which gtest reports as a failure.
  Json Catalogue() { return Json::parse(ReadFile(repo_ / "catalogue.json")); }

  fs::path dir_, source_, repo_;
};

TEST_F(PackTest, APackageEntersTheCatalogueWithItsDigestAndManifest) {
  // Read before packing, to show at the end that the tool wrote its completed manifest into the
  // image and not into the source folder.
  const std::string manifestBefore = ReadFile(source_ / "stratock/meta/manifest.json");
  auto packed = PackVersion("1.2.0", {"--channel", "beta", "--distribution", "pro"});
  ASSERT_EQ(packed.exitCode, 0) << packed.standardError;

  Json entry = Catalogue()["Packages"].at(0);
  EXPECT_EQ(entry["Version"], "1.2.0");
  EXPECT_EQ(entry["Channel"], "beta");
  EXPECT_EQ(entry["Distribution"], "pro");
  EXPECT_EQ(entry["Encrypted"], false);
  // The name is built as distribution, channel, version, so "--channel beta --distribution pro"
  // gives "pro-beta-1.2.0" whatever the order of the options.
  const std::string file = entry["File"];
  EXPECT_EQ(file, "packages/tolvar-suite-pro-beta-1.2.0.wim.zst");
  EXPECT_EQ(entry["Size"], fs::file_size(repo_ / file));
  EXPECT_EQ(entry["ChecksumAlgorithm"], "sha256");
  // The digest and the size cover the compressed file as it lies in the repository, not the image
  // inside it.
  EXPECT_EQ(entry["Checksum"], *utils::ComputeFileSHA256Checksum(CancellationToken(), (repo_ / file).string()));

  // The manifest goes through the model's own loader, so the test also shows that the written JSON
  // is one the model accepts.
  auto manifest = model::LoadManifest(entry["Manifest"].dump());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->PackageVersion, "1.2.0");
  EXPECT_EQ(manifest->ReleaseDate, "20240131");
  EXPECT_EQ(manifest->Distribution.Name, "pro");
  // ledger.exe alone takes 5000 bytes, and the updater and the JSON files come on top, so the sum
  // must be larger.
  EXPECT_GT(manifest->SizeOnDisk, 5000u);
  ASSERT_TRUE(manifest->Modules);
  EXPECT_EQ(manifest->Modules->at(0).Name, "tv.ledger");
  // install.json names no version for the module, so it takes that of the package.
  EXPECT_EQ(manifest->Modules->at(0).Version, "1.2.0");

  // The image holds the same manifest, and the source folder is left as it was.
  ASSERT_EQ(RunProgram("zstd", {"-q", "-d", (repo_ / file).string(), "-o", (dir_ / "p.wim").string()}).exitCode, 0);
  auto inImage = RunProgram("wimlib-imagex", {"extract", (dir_ / "p.wim").string(), "1",
                                       "/stratock/meta/manifest.json", "--to-stdout"});
  ASSERT_EQ(inImage.exitCode, 0) << inImage.standardError;
  // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter. It
  // also requires that the tool's standard output holds the extracted file and nothing else.
  EXPECT_EQ(Json::parse(inImage.standardOutput), entry["Manifest"]);
  EXPECT_EQ(ReadFile(source_ / "stratock/meta/manifest.json"), manifestBefore);
}

// Names the engine refuses are packed all the same, each with a warning that says why.
TEST_F(PackTest, NamesWindowsCannotHoldAreWarnedAbout) {
  // The untouched folder must pack without a warning first; that ties the warnings of the second
  // run to the three names added below.
  auto clean = PackVersion("1.0.0");
  ASSERT_EQ(clean.exitCode, 0) << clean.standardError;
  EXPECT_EQ(clean.standardError.find("warning"), std::string::npos) << clean.standardError;

  // These two files can exist side by side only where the temporary folder tells upper case from
  // lower case. Elsewhere the second write would replace the first and there would be no collision
  // to warn about.
  WriteFile(source_ / "docs/README.txt", "a");
  WriteFile(source_ / "docs/readme.txt", "b");
  WriteFile(source_ / "docs/what?.txt", "c");
  auto packed = PackVersion("1.1.0");
  ASSERT_EQ(packed.exitCode, 0) << packed.standardError;
  EXPECT_NE(packed.standardError.find(
                "tolvar-pack: warning: docs/what?.txt: Windows cannot hold it (its name holds the "
                "character '?', which Windows does not allow in a name); the engine refuses the "
                "package\n"),
            std::string::npos)
      << packed.standardError;
  // The message may name the pair in either order, since the test does not depend on the order in
  // which the folder is walked.
  const bool collision =
      packed.standardError.find("docs/readme.txt and docs/README.txt: their names differ only in "
                                "letter case") != std::string::npos ||
      packed.standardError.find("docs/README.txt and docs/readme.txt: their names differ only in "
                                "letter case") != std::string::npos;
  EXPECT_TRUE(collision) << packed.standardError;
  // Both 1.0.0 and 1.1.0 are listed: a warning does not keep a package out of the catalogue.
  EXPECT_EQ(Catalogue()["Packages"].size(), 2u);
}

TEST_F(PackTest, TheNewestVersionComesFirstAndARepackReplacesItsEntry) {
  // Compared as text, "10.0.0" would come after "1.0.0" and before "2.0.0"; compared by number it
  // is the highest. The second 1.0.0 must replace the first, so four runs leave three entries.
  for (const std::string version : {"2.0.0", "1.0.0", "10.0.0", "1.0.0"}) {
    ASSERT_EQ(PackVersion(version).exitCode, 0);
  }
  std::vector<std::string> versions;
  // Held in a variable because the loop runs over a part of it; a temporary from Catalogue() would
  // be gone before the first pass.
  const Json catalogue = Catalogue();
  for (const auto& entry : catalogue["Packages"]) versions.push_back(entry["Version"]);
  EXPECT_EQ(versions, (std::vector<std::string>{"10.0.0", "2.0.0", "1.0.0"}));
}

// The delta package rebuilds the new package's image from the old one, and its entry tells
// the server what both images are.
TEST_F(PackTest, ADeltaPackageRebuildsTheNewImageFromTheOldOne) {
  // This large file is the same in both packages, so the delta has something to take over from the
  // old image.
  WriteFile(source_ / "data/store.bin", std::string(400000, 's'));
  ASSERT_EQ(PackVersion("1.0.0").exitCode, 0);
  // 4990 letters and 10 digits make 5000 bytes again: the content of ledger.exe changes while its
  // size stays.
  WriteFile(source_ / "ledger/ledger.exe", std::string(4990, 'l') + "1234567890");
  ASSERT_EQ(PackVersion("1.1.0").exitCode, 0);
  // The old package by its version, the new one by its name.
  auto made = Pack({"delta", "--repo", repo_.string(), "--from", "1.0.0", "--to",
                    "tolvar-suite-master-public-1.1.0"});
  ASSERT_EQ(made.exitCode, 0) << made.standardError;
  // Here both ends are given by version and must resolve to the same pair as before, or the count
  // below would be 2.
  ASSERT_EQ(Pack({"delta", "--repo", repo_.string(), "--from", "1.0.0", "--to", "1.1.0"}).exitCode, 0)
      << "made again, it replaces its entry";

  const Json deltas = Catalogue()["Deltas"];
  ASSERT_EQ(deltas.size(), 1u);
  const Json& entry = deltas[0];
  EXPECT_EQ(entry["From"], "tolvar-suite-master-public-1.0.0");
  EXPECT_EQ(entry["To"], "tolvar-suite-master-public-1.1.0");
  const std::string file = entry["File"];
  EXPECT_EQ(file, "packages/tolvar-suite-master-public-1.0.0@tolvar-suite-master-public-1.1.0@"
                  "delta.hpatch.zst");
  EXPECT_EQ(entry["Checksum"], *utils::ComputeFileSHA256Checksum(CancellationToken(), (repo_ / file).string()));
  // The delta must be smaller than a twentieth of the full package; for a package of 1,000,000
  // bytes that means fewer than 50,000.
  EXPECT_LT(fs::file_size(repo_ / file) * 20, fs::file_size(repo_ / "packages/tolvar-suite-master-public-1.1.0.wim.zst"));

  // The images as the engine has them: each package decompressed.
  for (const char* version : {"1.0.0", "1.1.0"}) {
    ASSERT_EQ(RunProgram("zstd", {"-q", "-d", (repo_ / "packages" / (std::string("tolvar-suite-master-public-") + version + ".wim.zst")).string(),
                                  "-o", (dir_ / (std::string(version) + ".wim")).string()}).exitCode, 0);
  }
  // Checksum above covers the delta file as it is served, while these fields cover the two
  // uncompressed images, so they are compared with the .wim files just unpacked.
  EXPECT_EQ(entry["ImageChecksumAlgorithm"], "sha256");
  EXPECT_EQ(entry["SourceImageSize"], fs::file_size(dir_ / "1.0.0.wim"));
  EXPECT_EQ(entry["SourceImageChecksum"], *utils::ComputeFileSHA256Checksum(CancellationToken(), (dir_ / "1.0.0.wim").string()));
  EXPECT_EQ(entry["TargetImageSize"], fs::file_size(dir_ / "1.1.0.wim"));
  EXPECT_EQ(entry["TargetImageChecksum"], *utils::ComputeFileSHA256Checksum(CancellationToken(), (dir_ / "1.1.0.wim").string()));
  // Another implementation of the format rebuilds it too: the zstd program with the old image
  // as its reference.
  auto rebuilt = RunProgram("zstd", {"-q", "-d", "--long=31", "--patch-from", (dir_ / "1.0.0.wim").string(),
                                     (repo_ / file).string(), "-o", (dir_ / "rebuilt.wim").string()});
  ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.standardError;
  // Compared inside EXPECT_TRUE so that a difference does not print two whole images into the
  // test's output.
  EXPECT_TRUE(ReadFile(dir_ / "rebuilt.wim") == ReadFile(dir_ / "1.1.0.wim"));

  auto unknown = Pack({"delta", "--repo", repo_.string(), "--from", "0.9.0", "--to", "1.1.0"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.standardError.find("no package 0.9.0"), std::string::npos) << unknown.standardError;
}

TEST_F(PackTest, AScrambledCopyIsTheXorWithThePlainDigest) {
  // MD5 gives 16 bytes, written as 32 hex digits, and this length is what the key index below
  // counts with.
  ASSERT_EQ(PackVersion("1.0.0", {"--encrypt", "--checksum", "md5"}).exitCode, 0);
  Json entry = Catalogue()["Packages"].at(0);
  EXPECT_EQ(entry["Encrypted"], true);
  const fs::path plain = repo_ / entry["File"].get<std::string>();
  fs::path scrambled = plain;
  // += appends to the file name itself, giving "....wim.zst.enc"; /= would have made a path below
  // the package.
  scrambled += ".enc";
  const std::string digest = *utils::ComputeFileMD5Checksum(CancellationToken(), plain.string());
  EXPECT_EQ(entry["Checksum"], digest);
  const std::string a = ReadFile(plain), b = ReadFile(scrambled);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The 16 digest bytes repeat as the key. For i = 17, 17 % 16 = 1, so the two hex digits at
    // position 2 are used. The casts bring both sides to char, because XOR works in int and bytes
    // above 127 could otherwise compare unequal.
    const auto key = static_cast<char>(std::stoi(digest.substr((i % 16) * 2, 2), nullptr, 16));
    ASSERT_EQ(static_cast<char>(a[i] ^ key), b[i]) << "byte " << i;
  }
}

TEST_F(PackTest, AFolderThatIsNoSeriesIsRefused) {
  fs::remove(source_ / "stratock/tolvar-update.exe");
  auto refused = PackVersion("1.0.0");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.standardError.find("has no stratock/tolvar-update.exe"), std::string::npos)
      << refused.standardError;
  // The refusal comes before anything is recorded: not even an empty catalogue is left.
  EXPECT_FALSE(fs::exists(repo_ / "catalogue.json"));
  EXPECT_EQ(PackVersion("not-a-version").exitCode, 1);
}

TEST_F(PackTest, TheHostImageToolIsPublishedUnderItsPlatformName) {
  auto published = Pack({"tool", "--repo", repo_.string()});
  ASSERT_EQ(published.exitCode, 0) << published.standardError;
  Json tool = Catalogue()["Tools"].at(0);
  EXPECT_EQ(tool["Name"], "wimlib-imagex");
  EXPECT_EQ(tool["File"], "tools/wimlib-imagex-win-x64.exe");
  const std::string hostVersion = RunProgram("wimlib-imagex", {"--version"}).standardOutput;
  // The space after the version makes the match exact: a recorded "1.1" would not pass for a
  // program that prints "1.13.6".
  EXPECT_TRUE(hostVersion.starts_with("wimlib-imagex " + tool["Version"].get<std::string>() + " "))
      << hostVersion;
  // Without --binary the tool publishes the host's own program, so this test needs wimlib-imagex
  // installed at this path.
  EXPECT_EQ(ReadFile(repo_ / "tools/wimlib-imagex-win-x64.exe"), ReadFile("/usr/bin/wimlib-imagex"));
  EXPECT_EQ(tool["Checksum"], *utils::ComputeFileSHA256Checksum(
                                  CancellationToken(), (repo_ / "tools/wimlib-imagex-win-x64.exe").string()));
  // Publishing again replaces the entry.
  ASSERT_EQ(Pack({"tool", "--repo", repo_.string(), "--version", "9.0.0"}).exitCode, 0);
  ASSERT_EQ(Catalogue()["Tools"].size(), 1u);
  EXPECT_EQ(Catalogue()["Tools"][0]["Version"], "9.0.0");
}

TEST_F(PackTest, AWindowsBuildOfTheToolIsPublishedWithTheVersionGiven) {
  // A PE file: it cannot be asked for its version here.
  const fs::path exe = source_ / "wimlib-imagex.exe";
  // The zeros are added as a std::string with a length, since a C string would end at the first of
  // them. The file has 67 bytes and cannot run, which leaves --version as the source of the
  // version.
  std::ofstream(exe, std::ios::binary) << "MZ\x90" << std::string(64, '\0');
  const std::vector<std::string> arguments = {"tool", "--repo", repo_.string(), "--binary",
                                              exe.string(), "--file-name", "wimlib-imagex-win-x64.exe"};
  auto refused = Pack(arguments);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.standardError.find("is a Windows program: give its version with --version"),
            std::string::npos)
      << refused.standardError;
  // The refused call must not leave the program behind in the repository, where the second call is
  // to place it.
  EXPECT_FALSE(fs::exists(repo_ / "tools/wimlib-imagex-win-x64.exe"));

  std::vector<std::string> withVersion = arguments;
  withVersion.insert(withVersion.end(), {"--version", "1.13.6"});
  auto published = Pack(withVersion);
  ASSERT_EQ(published.exitCode, 0) << published.standardError;
  Json tool = Catalogue()["Tools"].at(0);
  EXPECT_EQ(tool["File"], "tools/wimlib-imagex-win-x64.exe");
  EXPECT_EQ(tool["Version"], "1.13.6");
  EXPECT_EQ(ReadFile(repo_ / "tools/wimlib-imagex-win-x64.exe"), ReadFile(exe));
}

TEST_F(PackTest, KeygenWritesAKeyForItsOwnerOnlyAndNeverReplacesOne) {
  const fs::path key = dir_ / "keys" / "release.pem";
  fs::create_directories(key.parent_path());
  auto made = Pack({"keygen", "--output", key.string()});
  ASSERT_EQ(made.exitCode, 0) << made.standardError;
  // The mask keeps the nine read, write and execute bits, so the comparison also fails when the
  // group or others have any access.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string text = ReadFile(key.string() + ".pub");
  // This has to come before pop_back, which is undefined on an empty string.
  ASSERT_FALSE(text.empty());
  text.pop_back();  // the line end
  auto publicKey = release::ParsePublicKey(text);
  ASSERT_TRUE(publicKey) << text;
  EXPECT_NE(made.standardOutput.find("key id " + publicKey->id), std::string::npos) << made.standardOutput;

  const std::string privateKey = ReadFile(key);
  // The second run must fail and leave the first key byte for byte as it was; a replaced key could
  // no longer sign for those who trust the old public half.
  EXPECT_EQ(Pack({"keygen", "--output", key.string()}).exitCode, 1);
  EXPECT_EQ(ReadFile(key), privateKey);
}

// The statements that --sign and sign write are those the engine accepts for the entry, with
// serials that grow per channel and tool.
TEST_F(PackTest, SignedEntriesCarryStatementsThatTheEngineAccepts) {
  // The key lies beside repo_ and not in it, because the tool refuses to sign with a key from the
  // served folder.
  const fs::path key = dir_ / "release.pem";
  ASSERT_EQ(Pack({"keygen", "--output", key.string()}).exitCode, 0);
  std::string keyText = ReadFile(key.string() + ".pub");
  keyText.pop_back();
  release::TrustedKeys trusted{{*release::ParsePublicKey(keyText)}, true};
  const auto now = std::chrono::system_clock::now();

  for (const std::string version : {"1.0.0", "1.1.0"}) {
    auto packed = PackVersion(version, {"--sign", key.string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.standardError;
  }
  ASSERT_EQ(Pack({"tool", "--repo", repo_.string(), "--sign", key.string()}).exitCode, 0);
  // Carries the three strings of a catalogue entry into the network type and has the engine's
  // check judge them. After a failure it returns an empty statement, so the test goes on to its
  // other checks.
  auto check = [&](const Json& entry, const release::Expectation& expected) {
    network::SignedReleaseStatement statement;
    statement.Statement = entry["SignedStatement"]["Statement"];
    statement.Signature = entry["SignedStatement"]["Signature"];
    statement.KeyID = entry["SignedStatement"]["KeyID"];
    auto accepted = release::CheckStatement(statement, expected, trusted, now, std::nullopt);
    EXPECT_TRUE(accepted) << accepted.error().message();
    return accepted ? accepted->statement : release::Statement{};
  };
  // Builds the answer that a server would give for the entry, and from it what the statement must
  // say. The context has the channel and distribution that PackVersion uses when no options name
  // them.
  auto packageAnswer = [&](const Json& entry) {
    network::PackageInfo answer;
    answer.File.URL = "http://server/files/" + entry["File"].get<std::string>();
    answer.File.Size = entry["Size"];
    answer.File.Checksum = entry["Checksum"];
    answer.File.ChecksumAlgorithm = entry["ChecksumAlgorithm"];
    answer.Manifest.PackageVersion = entry["Version"];
    model::RequestContext context;
    context.Product = "tolvar";
    context.Channel = "public";
    context.Distribution = "master";
    const std::string name = fs::path(answer.File.URL).filename().string();
    // Cuts the 8 characters of ".wim.zst", so "tolvar-suite-master-public-1.1.0.wim.zst" gives the
    // bare package name.
    return release::PackageExpectation(answer, name.substr(0, name.size() - 8), context, "", false);
  };
  Json catalogue = Catalogue();
  // The newest version stands first, so index 1 is 1.0.0, which was signed first and has serial 1.
  EXPECT_EQ(check(catalogue["Packages"][1], packageAnswer(catalogue["Packages"][1])).Serial, 1u);
  const release::Statement newer = check(catalogue["Packages"][0], packageAnswer(catalogue["Packages"][0]));
  EXPECT_EQ(newer.Version, "1.1.0");
  EXPECT_EQ(newer.Serial, 2u);
  network::FileRequestInfo toolInfo;
  const Json& tool = catalogue["Tools"][0];
  toolInfo.Version = tool["Version"];
  toolInfo.Size = tool["Size"];
  toolInfo.Checksum = tool["Checksum"];
  toolInfo.ChecksumAlgorithm = "sha256";
  // The tool starts at 1 although the channel has already reached 2, since each counts for itself.
  EXPECT_EQ(check(tool, release::ToolExpectation("wimlib-imagex", toolInfo)).Serial, 1u);

  // Signed again with a later expiry, an entry keeps its serial.
  auto resigned = Pack({"sign", "--repo", repo_.string(), "--key", key.string(), "--version", "1.0.0",
                        "--expires", "2098-05-06"});
  ASSERT_EQ(resigned.exitCode, 0) << resigned.standardError;
  // The variable is a copy from before the signing and has to be read again to show the new
  // statement.
  catalogue = Catalogue();
  const release::Statement again = check(catalogue["Packages"][1], packageAnswer(catalogue["Packages"][1]));
  EXPECT_EQ(again.Serial, 1u);
  // A date given without a time becomes midnight UTC at the start of that day.
  EXPECT_EQ(again.Expires, "2098-05-06T00:00:00Z");
}

TEST_F(PackTest, SigningRefusesAKeyInTheServedFolderAndDigestsOtherThanSha256) {
  fs::create_directories(repo_);
  const fs::path inside = repo_ / "release.pem";
  // keygen accepts this place; the refusal comes when the key is used for signing.
  ASSERT_EQ(Pack({"keygen", "--output", inside.string()}).exitCode, 0);
  auto refused = PackVersion("1.0.0", {"--sign", inside.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.standardError.find("which the server serves"), std::string::npos) << refused.standardError;
  // The key is checked before any package is written.
  EXPECT_FALSE(fs::exists(repo_ / "packages"));

  // With a key outside the repository, the digest is the one reason left for the refusal.
  const fs::path key = dir_ / "release.pem";
  ASSERT_EQ(Pack({"keygen", "--output", key.string()}).exitCode, 0);
  auto md5 = PackVersion("1.0.0", {"--sign", key.string(), "--checksum", "md5"});
  EXPECT_EQ(md5.exitCode, 1);
  EXPECT_NE(md5.standardError.find("needs --checksum sha256"), std::string::npos) << md5.standardError;
}

}  // namespace
}  // namespace tolvar
