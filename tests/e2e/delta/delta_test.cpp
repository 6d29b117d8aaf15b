// Whole runs of updates by delta: the real engine under the owner tool, updating the sample
// suite from the real server, which offers the delta packages between its versions. An update
// by delta must land what the full update lands; every failure of the delta path must end
// installed by the full package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kV1 = "tolvar-suite-master-public-1.0.0";
const std::string kV2 = "tolvar-suite-master-public-2.0.0";
const std::string kV3 = "tolvar-suite-master-public-3.0.0";

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

std::string DeltaFile(const std::string& from, const std::string& to) {
  return "packages/" + from + "@" + to + "@delta.hpatch.zst";
}

class DeltaRun : public SuiteMachine {
 protected:
  static void SetUpTestSuite() { BuildPackages({"1.0.0", "2.0.0", "3.0.0"}, "--deltas"); }

  std::string log(const std::string& dateTime) const { return ReadText(logFile(dateTime)); }

  void expectSuccess(const RunOutcome& owner, const std::string& dateTime) {
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err << log(dateTime);
    const auto progress = Progress(messages());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << owner.out;
    EXPECT_EQ(ResultValue(messages()), 0) << owner.out;
    EXPECT_THAT(log(dateTime), HasSubstr("Install ended successfully"));
  }

  // Installs version 1 by its full package, then offers `versions` with their deltas.
  std::string installFirstVersionThenOffer(const std::set<std::string>& versions) {
    std::string url = serve({"1.0.0"});
    if (url.empty()) return url;
    expectSuccess(install(url, "v1"), "v1");
    fs::remove(repo_ / "requests.jsonl");
    return serve(versions, true);
  }

  fs::path installed(const std::string& file) const {
    return stratock() / "source" / "installed" / file;
  }

  // A file of this test's repository written anew: the served files are hard links to the
  // packages every test shares, which must stay as they are.
  void replaceServedFile(const std::string& relative, const std::string& content) {
    fs::remove(repo_ / relative);
    std::ofstream(repo_ / relative, std::ios::binary) << content;
  }
  void editDelta(const std::function<void(nlohmann::json&)>& edit) {
    auto catalogue = nlohmann::json::parse(ReadText(repo_ / "catalogue.json"));
    for (auto& delta : catalogue["Deltas"]) edit(delta);
    std::ofstream(repo_ / "catalogue.json") << catalogue.dump(2);
  }

  // What an update leaves that does not depend on how the package came: the files of the
  // series in use (path, digest) and the registry below HKLM\SOFTWARE (both views) and HKU,
  // with this machine's folder, its user's identifier and the values stamped per run or per
  // machine left out.
  std::map<std::string, std::string> landed() {
    std::map<std::string, std::string> state;
    const fs::path series = product_ / latestTarget();
    for (const auto& entry : fs::recursive_directory_iterator(series)) {
      const std::string relative = fs::relative(entry.path(), series).string();
      state["file " + relative] = entry.is_regular_file()
                                      ? Sha256(ReadText(entry.path()))
                                      : (entry.is_symlink() ? "link" : "folder");
    }
    const std::regex stamped("InstallationID|LastUpdateCheckTime|LastAutoUpdateTime");
    const std::regex userSid("S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+");
    for (const auto& query :
         std::vector<std::vector<std::string>>{{"query", "HKLM\\SOFTWARE", "/s"},
                                               {"query", "HKLM\\SOFTWARE", "/s", "/reg:32"},
                                               {"query", "HKU", "/s"}}) {
      std::string key;
      for (std::string line : Lines(runTool("tolvar-reg", query).out)) {
        for (size_t at; (at = line.find(root_.string())) != std::string::npos;) {
          line.replace(at, root_.string().size(), "<machine>");
        }
        line = std::regex_replace(line, userSid, "<user>");
        if (line.starts_with("HKEY_")) key = line;
        if (line.starts_with("    ") && !std::regex_search(line, stamped)) {
          state["registry " + query.back() + " " + key + " " + line] = "";
        }
      }
    }
    return state;
  }

  // Leaves this machine (its updater service ended) and its repository for fresh ones.
  void freshMachine(const std::string& name) {
    if (fs::exists(updater())) run(updater().string(), {"uninstall"});
    root_ = base_ / name / "machine";
    repo_ = base_ / name / "repo";
    product_ = root_ / "Program Files" / "Tolvar";
    fs::create_directories(repo_);
    ASSERT_EQ(runTool("tolvar-machine", {"init", root_.string()}).exitCode, 0);
  }
};

// Version 1, then 2 by delta, then 3 by delta from the rebuilt image; version 2 lands as it
// lands on a machine updated by the full package.
TEST_F(DeltaRun, AnUpdateByDeltaLandsWhatTheFullUpdateLands) {
  // The full update first, on a machine of its own.
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  expectSuccess(install(url, "v1"), "v1");
  url = serve({"1.0.0", "2.0.0"});
  expectSuccess(install(url, "v2"), "v2");
  EXPECT_THAT(log("v2"), Not(HasSubstr("downloading delta package")));
  const auto byFullPackage = landed();
  EXPECT_THAT(byFullPackage, Contains(::testing::Key(::testing::AllOf(
                                 HasSubstr("Tolvar Stratock\\Suite"), HasSubstr("2.0.0")))));

  freshMachine("delta-machine");
  url = installFirstVersionThenOffer({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  expectSuccess(install(url, "v2"), "v2");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0");
  // Only the delta package crossed the line, and the log says which path was taken, with the
  // bytes it saved and the rebuild's time.
  EXPECT_THAT(packageTransfers(), ElementsAre("GET /files/" + DeltaFile(kV1, kV2)));
  const std::string v2 = log("v2");
  const auto patchSize = fs::file_size(packages() / DeltaFile(kV1, kV2));
  const auto fullSize = fs::file_size(packageFile("2.0.0"));
  EXPECT_THAT(v2, HasSubstr("the image of the installed package " + kV1 +
                            " is kept: the package request names it"));
  EXPECT_THAT(v2, HasSubstr("downloading delta package " + kV1 + "@" + kV2 + "@delta from " + kV1 +
                            " (" + std::to_string(patchSize) + " bytes instead of " +
                            std::to_string(fullSize) + ")"));
  EXPECT_TRUE(
      std::regex_search(v2, std::regex(kV2 + "\\.wim rebuilt \\([0-9]+ bytes\\) in [0-9]+ ms")));
  EXPECT_THAT(v2, Not(HasSubstr("full package")));
  // The rebuilt image stays as the installed package, with the proof that it is that package.
  std::vector<std::string> kept = sourceFiles("installed");
  std::sort(kept.begin(), kept.end());
  EXPECT_THAT(kept, ElementsAre(kV2 + ".wim", kV2 + ".wim.digest"));
  const auto byDelta = landed();
  for (const auto& [key, value] : byDelta) {
    auto other = byFullPackage.find(key);
    EXPECT_TRUE(other != byFullPackage.end() && other->second == value) << "only by delta: " << key;
  }
  for (const auto& [key, value] : byFullPackage) {
    EXPECT_TRUE(byDelta.contains(key)) << "only by the full package: " << key;
  }

  // The next update starts from the rebuilt image.
  fs::remove(repo_ / "requests.jsonl");
  url = serve({"1.0.0", "2.0.0", "3.0.0"}, true);
  expectSuccess(install(url, "v3"), "v3");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "3.0.0");
  EXPECT_THAT(packageTransfers(), ElementsAre("GET /files/" + DeltaFile(kV2, kV3)));
  EXPECT_THAT(log("v3"), HasSubstr("downloading delta package " + kV2 + "@" + kV3 + "@delta"));
}

// A delta package offered scrambled is fetched as its ".enc" copy and unscrambled, as any
// package is, before the rebuild.
TEST_F(DeltaRun, AScrambledDeltaPackageIsUnscrambledThenRebuilt) {
  const std::string url = installFirstVersionThenOffer({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  editDelta([](nlohmann::json& delta) { delta["Encrypted"] = true; });
  expectSuccess(install(url, "v2"), "v2");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0");
  EXPECT_THAT(packageTransfers(), ElementsAre("GET /files/" + DeltaFile(kV1, kV2) + ".enc"));
  EXPECT_THAT(log("v2"), HasSubstr("file is encrypted with xor algorithm"));
  EXPECT_THAT(log("v2"), HasSubstr(kV2 + ".wim rebuilt ("));
}

// Each way the delta path can fail ends installed by the full package, logged with its cause;
// what the failure left does not stay for the next run.
TEST_F(DeltaRun, EveryFailureOfTheDeltaPathEndsInstalledByTheFullPackage) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
    bool patchFetched;
  };
  const std::vector<Case> cases = {
      {"no installed image", [this] { fs::remove(installed(kV1 + ".wim")); },
       "no image of the installed package is kept: the package request names none", false},
      {"an image that is not the one named",
       [this] { std::ofstream(installed(kV1 + ".wim"), std::ios::app) << "changed"; },
       "bytes, the delta package applies to one of", false},
      {"a patch that fails to decode",
       [this] {
         std::string patch = ReadText(repo_ / DeltaFile(kV1, kV2));
         patch[patch.size() / 2] ^= 0x55;
         replaceServedFile(DeltaFile(kV1, kV2), patch);
       },
       "does not decode", true},
      {"a rebuilt image whose digest differs",
       [this] {
         editDelta([](nlohmann::json& d) { d["TargetImageChecksum"] = std::string(64, '0'); });
       },
       "has the sha256 digest", true},
      {"a patch larger than the full package",
       [this] {
         replaceServedFile(DeltaFile(kV1, kV2),
                           std::string(fs::file_size(packageFile("2.0.0")) + 1, 'p'));
       },
       "is no smaller than the full package", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshMachine(std::string("machine-") + std::to_string(&c - cases.data()));
    const std::string url = installFirstVersionThenOffer({"1.0.0", "2.0.0"});
    ASSERT_FALSE(url.empty());
    c.spoil();
    expectSuccess(install(url, "v2"), "v2");
    EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0");
    const std::string v2 = log("v2");
    EXPECT_THAT(v2, HasSubstr(c.cause));
    std::vector<std::string> expected;
    if (c.patchFetched) expected.push_back("GET /files/" + DeltaFile(kV1, kV2));
    expected.push_back("GET /files/packages/" + kV2 + ".wim.zst");
    EXPECT_EQ(packageTransfers(), expected);
    if (std::string(c.name) != "no installed image") {
      EXPECT_THAT(v2, HasSubstr("the update by delta failed, the full package follows"));
      EXPECT_THAT(v2, HasSubstr("downloading the full package " + kV2 + " after a failed delta"));
    }
    // Installed as a full update installs: the package and its image, no rebuilt file.
    std::vector<std::string> kept = sourceFiles("installed");
    std::sort(kept.begin(), kept.end());
    EXPECT_THAT(kept, ElementsAre(kV2 + ".wim", kV2 + ".wim.zst"));
    EXPECT_THAT(sourceFiles("downloaded"), Not(Contains(kV2 + ".wim.tmp")));
  }
}

// Signed releases: the packages and delta packages signed with a release key the machine
// trusts. The delta's statement names the image it rebuilds, so the rebuilt image is checked
// against a signed digest; a delta whose statement is refused leads to the full package.
class SignedDeltaRun : public DeltaRun {
 protected:
  static void SetUpTestSuite() {
    const char* build = std::getenv("TOLVAR_BUILD_DIR");
    std::string pattern = (fs::temp_directory_path() / "tolvar-e2e-delta-keys-XXXXXX").string();
    if (build == nullptr || mkdtemp(pattern.data()) == nullptr) return;
    keys_ = pattern;
    const std::string command = "'" + std::string(build) +
                                "/tools/tolvar-pack/tolvar-pack' keygen --output '" + keyFile() +
                                "' > /dev/null";
    if (std::system(command.c_str()) != 0) return;
    BuildPackages({"1.0.0", "2.0.0"}, "--deltas --sign '" + keyFile() + "'");
  }
  static void TearDownTestSuite() {
    SuiteMachine::TearDownTestSuite();
    std::error_code ignored;
    fs::remove_all(keys_, ignored);
  }
  static std::string keyFile() { return (keys_ / "release.pem").string(); }

  void SetUp() override {
    DeltaRun::SetUp();
    if (HasFatalFailure()) return;
    trustKey();
  }
  // The machine's policy trusts the release key.
  void trustKey() {
    std::string key = ReadText(keyFile() + ".pub");
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    ASSERT_FALSE(key.empty());
    RunOutcome trusted =
        runTool("tolvar-reg", {"add", "HKLM\\SOFTWARE\\Policies\\Norvane\\Tolvar Setup", "/v",
                               "TrustedReleaseKeys", "/t", "REG_MULTI_SZ", "/d", key, "/f"});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.err;
  }

 private:
  static inline fs::path keys_;
};

TEST_F(SignedDeltaRun, ASignedDeltaIsTakenAndARefusedOneLeadsToTheFullPackage) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string refusal;  // empty: the delta is taken
  };
  const std::vector<Case> cases = {
      {"signed", [] {}, ""},
      {"a server that names another image",
       [this] {
         editDelta([](nlohmann::json& d) { d["TargetImageChecksum"] = std::string(64, 'e'); });
       },
       "refused: mismatch of Target.SHA256"},
      {"a server that drops the statement",
       [this] { editDelta([](nlohmann::json& d) { d.erase("SignedStatement"); }); },
       "refused: the answer carries no signed release statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases.data()) {
      freshMachine(std::string("signed-") + std::to_string(&c - cases.data()));
      trustKey();
    }
    const std::string url = installFirstVersionThenOffer({"1.0.0", "2.0.0"});
    ASSERT_FALSE(url.empty());
    c.spoil();
    expectSuccess(install(url, "v2"), "v2");
    EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0");
    const std::string v2 = log("v2");
    if (c.refusal.empty()) {
      EXPECT_THAT(packageTransfers(), ElementsAre("GET /files/" + DeltaFile(kV1, kV2)));
      EXPECT_THAT(v2,
                  HasSubstr("release statement of delta " + kV1 + "@" + kV2 + "@delta accepted"));
      EXPECT_THAT(v2, HasSubstr(kV2 + ".wim rebuilt ("));
    } else {
      // Refused before anything is fetched: only the full package crosses the line.
      EXPECT_THAT(packageTransfers(), ElementsAre("GET /files/packages/" + kV2 + ".wim.zst"));
      EXPECT_THAT(
          v2, HasSubstr("the update by delta failed, the full package follows: release of delta"));
      EXPECT_THAT(v2, HasSubstr(c.refusal));
      EXPECT_THAT(v2, HasSubstr("release statement of package " + kV2 + " accepted"));
    }
  }
}

}  // namespace
}  // namespace tolvar::e2e
