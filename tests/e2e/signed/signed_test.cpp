// Whole runs of signed releases: the sample suite's packages and image tool signed with a key
// made by tolvar-pack keygen, that key trusted through the machine policy value, and the
// server's answers broken the ways a hostile network or server would. Each refused run must
// end with its reason at the owner and in the log, send a crash report, fetch nothing past
// the check and leave the machine as it was (series, `latest`, the setup values and with them
// the stored serials).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

constexpr const char* kPolicyKey = "HKLM\\SOFTWARE\\Policies\\Norvane\\Tolvar Setup";
constexpr const char* kPackage2 = "tolvar-suite-master-public-2.0.0";
// tolvar-owner's exit code after a failure result.
constexpr int kOwnerFailed = 2;

// What a user can see of the installed suite; a refused run must not change it.
struct MachineState {
  std::set<std::string> series;
  fs::path latest;
  std::map<std::string, std::pair<std::string, std::string>> setupValues;
  bool operator==(const MachineState&) const = default;
};

class SignedRun : public SuiteMachine {
 public:
  // The release key signs the packages; the next key is trusted too (a key being rotated
  // in); the rogue key is trusted by nobody.
  static void SetUpTestSuite() {
    const char* build = std::getenv("TOLVAR_BUILD_DIR");
    std::string pattern = (fs::temp_directory_path() / "tolvar-e2e-keys-XXXXXX").string();
    if (build == nullptr || mkdtemp(pattern.data()) == nullptr) return;
    keys_ = pattern;
    const std::string pack = std::string(build) + "/tools/tolvar-pack/tolvar-pack";
    for (const char* name : {"release", "next", "rogue"}) {
      const std::string command = "'" + pack + "' keygen --output '" + keyFile(name) + "' > /dev/null";
      if (std::system(command.c_str()) != 0) return;
    }
    BuildPackages({"1.0.0", "2.0.0"}, "--sign '" + keyFile("release") + "'");
  }
  static void TearDownTestSuite() {
    SuiteMachine::TearDownTestSuite();
    std::error_code ignored;
    fs::remove_all(keys_, ignored);
  }
  static std::string keyFile(const std::string& name) { return (keys_ / (name + ".pem")).string(); }
  static std::string publicKey(const std::string& name) {
    std::string text = ReadText(keyFile(name) + ".pub");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

  void SetUp() override {
    SuiteMachine::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(publicKey("release").empty());
  }

  void trustReleaseKeys() {
    RunOutcome added = runTool("tolvar-reg", {"add", kPolicyKey, "/v", "TrustedReleaseKeys", "/t",
                                              "REG_MULTI_SZ", "/d",
                                              publicKey("release") + "\\0" + publicKey("next"), "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }

  // Serves the versions from files and a catalogue as built, whatever an earlier case did to
  // them, with no faults and an empty request journal.
  std::string serveAsBuilt(const std::set<std::string>& versions) {
    for (const char* name : {"packages", "tools", "faults.json", "requests.jsonl"}) fs::remove_all(repo_ / name);
    return serve(versions);
  }

  Json catalogue() const { return Json::parse(ReadText(repo_ / "catalogue.json")); }
  void saveCatalogue(const Json& catalogue) { std::ofstream(repo_ / "catalogue.json") << catalogue.dump(2); }
  Json& packageEntry(Json& catalogue, const std::string& version) {
    for (auto& entry : catalogue["Packages"]) {
      if (entry["Version"] == version) return entry;
    }
    ADD_FAILURE() << "no package " << version;
    return catalogue;
  }
  void sign(std::vector<std::string> args) {
    std::vector<std::string> all = {"sign", "--repo", repo_.string()};
    all.insert(all.end(), args.begin(), args.end());
    RunOutcome signedEntry = runTool("tolvar-pack", all);
    ASSERT_EQ(signedEntry.exitCode, 0) << signedEntry.err;
  }
  // Gives the 2.0.0 entry the valid statement of its copy with one field changed (another
  // channel or distribution), signed by the release key.
  void takeStatementOfACopy(const std::string& field, const std::string& value) {
    Json changed = catalogue();
    Json copy = packageEntry(changed, "2.0.0");
    copy[field] = value;
    changed["Packages"].push_back(copy);
    saveCatalogue(changed);
    sign({"--key", keyFile("release"), "--version", "2.0.0", "--" + Lower(field), value});
    Json signedCopy = catalogue();
    const Json statement = signedCopy["Packages"].back()["SignedStatement"];
    signedCopy["Packages"].erase(signedCopy["Packages"].size() - 1);
    packageEntry(signedCopy, "2.0.0")["SignedStatement"] = statement;
    saveCatalogue(signedCopy);
  }
  static std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // Replaces a served file (a hard link to the built one) by `content`.
  void replaceFile(const std::string& relative, const std::string& content) {
    fs::remove(repo_ / relative);
    std::ofstream(repo_ / relative, std::ios::binary) << content;
  }
  std::string builtFile(const std::string& relative) const { return ReadText(packages() / relative); }

  // Every file request the server journalled (method and path).
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> requests;
    for (const auto& line : Lines(ReadText(repo_ / "requests.jsonl"))) {
      auto json = Json::parse(line, nullptr, false);
      if (json.is_object()) requests.push_back(json.value("Method", "") + " " + json.value("Path", ""));
    }
    return requests;
  }
  std::vector<std::string> fileRequestsBelow(const std::string& folder) const {
    std::vector<std::string> below;
    for (const auto& request : fileRequests()) {
      if (request.find("/files/" + folder + "/") != std::string::npos) below.push_back(request);
    }
    return below;
  }

  MachineState state() { return {series(), latestTarget(), setupValues()}; }
  std::string serial(const std::string& name) { return valueOf(kSetupKey, name); }
  // The failure text the owner received; empty when the run succeeded.
  std::string failure() const {
    auto texts = Texts(messages(), kResult);
    return texts.empty() ? "" : texts.back();
  }
  void expectInstalled(const RunOutcome& owner, const std::string& dateTime) {
    EXPECT_EQ(owner.exitCode, 0) << owner.out << owner.err;
    EXPECT_EQ(ResultValue(messages()), 0) << failure() << "\n" << ReadText(logFile(dateTime));
  }

  static inline fs::path keys_;
};

// The good path: a signed install and a signed update, the serials advancing with them, a
// statement of the next key taken as well, and a package file of the administrator's.
TEST_F(SignedRun, SignedInstallAndUpdateAdvanceTheSerials) {
  trustReleaseKeys();
  std::string url = serveAsBuilt({"1.0.0"});
  ASSERT_FALSE(url.empty());
  expectInstalled(install(url, "fresh"), "fresh");
  EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
  EXPECT_EQ(serial("ReleaseSerial:public"), "1");
  EXPECT_EQ(serial("ToolReleaseSerial:wimlib-imagex"), "1");
  const std::string log = ReadText(logFile("fresh"));
  EXPECT_THAT(log, HasSubstr("release statement of package tolvar-suite-master-public-1.0.0 "
                             "accepted: version 1.0.0, serial 1"));
  EXPECT_THAT(log, HasSubstr("release statement of tool wimlib-imagex accepted"));
  EXPECT_THAT(log, Not(HasSubstr("not signature-checked")));

  // Version 2, its statement signed again with the key being rotated in.
  url = serveAsBuilt({"1.0.0", "2.0.0"});
  sign({"--key", keyFile("next"), "--version", "2.0.0"});
  expectInstalled(install(url, "update"), "update");
  EXPECT_EQ(latestTarget(), "S2");
  EXPECT_EQ(packageVersionOf("S2"), "2.0.0");
  EXPECT_EQ(serial("ReleaseSerial:public"), "2");

  // A package file named on the command line is the administrator's: installed unsigned.
  const MachineState before = state();
  expectInstalled(install(url, "local", {"--package", packageFile("1.0.0").string()}), "local");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "1.0.0");
  EXPECT_THAT(ReadText(logFile("local")),
              HasSubstr("package file " + packageFile("1.0.0").string() +
                        " is installed without a release statement"));
  EXPECT_EQ(serial("ReleaseSerial:public"), before.setupValues.at("ReleaseSerial:public").second);
}

// Without a trusted key the engine works as before, against a server that signs nothing, and
// its log says once that nothing is checked.
TEST_F(SignedRun, WithoutATrustedKeyNothingIsChecked) {
  std::string url = serveAsBuilt({"1.0.0"});
  ASSERT_FALSE(url.empty());
  Json unsigned_ = catalogue();
  for (const char* list : {"Packages", "Tools"}) {
    for (auto& entry : unsigned_[list]) entry.erase("SignedStatement");
  }
  saveCatalogue(unsigned_);
  expectInstalled(install(url, "unsigned"), "unsigned");
  EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
  const auto lines = Lines(ReadText(logFile("unsigned")));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.ends_with("releases are not signature-checked: no trusted "
                                                  "release key is configured");
                          }),
            1);
  EXPECT_EQ(serial("ReleaseSerial:public"), "<none>");
}

struct Attack {
  std::string name;
  std::function<void(SignedRun&)> prepare;
  std::string reason;  // what the owner's result and the log say
  // The folder of the server's files from which nothing may be fetched: the package is
  // checked before any download, the tool before its own.
  std::string untouched = "";
};

// Version 1 is installed and signed; each attack then breaks the update to version 2. The
// refused runs change nothing, and the unbroken update succeeds at the end.
TEST_F(SignedRun, AttacksOnAnUpdateAreRefusedAndChangeNothing) {
  const std::string package = std::string("packages/") + kPackage2 + ".wim.zst";
  const std::string tool = "tools/wimlib-imagex-win-x64.exe";
  const std::string refused = std::string("release of package ") + kPackage2 + " refused: ";
  const std::vector<Attack> attacks = {
      {"a package swapped, its digest recomputed by the server",
       [=](SignedRun& t) {
         std::string content = t.builtFile(package);
         content[content.size() / 2] ^= 0x01;
         t.replaceFile(package, content);
       },
       refused + "mismatch of SHA256", "packages"},
      {"a truncated package",
       [=](SignedRun& t) {
         std::string content = t.builtFile(package);
         t.replaceFile(package, content.substr(0, content.size() / 2));
       },
       refused + "mismatch of Size", "packages"},
      {"a statement signed by an unknown key",
       [](SignedRun& t) { t.sign({"--key", t.keyFile("rogue"), "--version", "2.0.0"}); },
       refused + "the statement is signed by an unknown key", "packages"},
      {"an unknown key's statement naming the trusted key",
       [](SignedRun& t) {
         t.sign({"--key", t.keyFile("rogue"), "--version", "2.0.0"});
         Json changed = t.catalogue();
         Json& entry = t.packageEntry(changed, "2.0.0");
         entry["SignedStatement"]["KeyID"] =
             t.packageEntry(changed, "1.0.0")["SignedStatement"]["KeyID"];
         t.saveCatalogue(changed);
       },
       refused + "bad signature on the statement", "packages"},
      {"the valid statement of another package",
       [](SignedRun& t) {
         Json changed = t.catalogue();
         t.packageEntry(changed, "2.0.0")["SignedStatement"] =
             t.packageEntry(changed, "1.0.0")["SignedStatement"];
         t.saveCatalogue(changed);
       },
       refused + "mismatch of Name: the statement gives tolvar-suite-master-public-1.0.0", "packages"},
      {"a valid statement for another channel",
       [](SignedRun& t) { t.takeStatementOfACopy("Channel", "dev"); },
       refused + "mismatch of Channel: the statement gives dev, the answer public", "packages"},
      {"a valid statement for another distribution",
       [](SignedRun& t) { t.takeStatementOfACopy("Distribution", "beta"); },
       refused + "mismatch of Distribution: the statement gives beta, the answer master",
       "packages"},
      {"an expired statement",
       [](SignedRun& t) {
         t.sign({"--key", t.keyFile("release"), "--version", "2.0.0", "--expires", "2020-01-01"});
       },
       refused + "the statement expired at 2020-01-01T00:00:00Z", "packages"},
      {"a server that drops the new fields",
       [](SignedRun& t) {
         Json changed = t.catalogue();
         for (const char* list : {"Packages", "Tools"}) {
           for (auto& entry : changed[list]) entry.erase("SignedStatement");
         }
         t.saveCatalogue(changed);
       },
       refused + "the answer carries no signed release statement", "packages"},
      {"the tool of another release",
       [](SignedRun& t) {
         t.sign({"--key", t.keyFile("release"), "--tool", "wimlib-imagex", "--serial", "0"});
       },
       "release of tool wimlib-imagex refused: rollback from serial 1 to 0 (tool wimlib-imagex)",
       "tools"},
      {"a tool swapped, its digest recomputed by the server",
       [=](SignedRun& t) { t.replaceFile(tool, t.builtFile(tool) + "#"); },
       "release of tool wimlib-imagex refused: mismatch of Size", "tools"},
      {"a tool answer without its statement",
       [](SignedRun& t) {
         Json changed = t.catalogue();
         for (auto& entry : changed["Tools"]) entry.erase("SignedStatement");
         t.saveCatalogue(changed);
       },
       "release of tool wimlib-imagex refused: the answer carries no signed release statement",
       "tools"},
  };

  trustReleaseKeys();
  std::string url = serveAsBuilt({"1.0.0"});
  ASSERT_FALSE(url.empty());
  expectInstalled(install(url, "v1"), "v1");
  ASSERT_EQ(serial("ReleaseSerial:public"), "1");
  ASSERT_EQ(serial("ToolReleaseSerial:wimlib-imagex"), "1");
  const MachineState installed = state();

  int run = 0;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    url = serveAsBuilt({"1.0.0", "2.0.0"});
    ASSERT_FALSE(url.empty());
    attack.prepare(*this);
    const size_t crashReports = crashReportLogs().size();
    const std::string dateTime = "attack-" + std::to_string(++run);
    RunOutcome owner = install(url, dateTime);
    EXPECT_EQ(owner.exitCode, kOwnerFailed) << owner.out << owner.err;
    EXPECT_THAT(failure(), HasSubstr(attack.reason));
    EXPECT_THAT(ReadText(logFile(dateTime)), HasSubstr(attack.reason));
    EXPECT_EQ(crashReportLogs().size(), crashReports + 1);
    EXPECT_THAT(fileRequestsBelow(attack.untouched), IsEmpty());
    EXPECT_EQ(state(), installed);
  }

  url = serveAsBuilt({"1.0.0", "2.0.0"});
  expectInstalled(install(url, "update"), "update");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0");
  EXPECT_EQ(serial("ReleaseSerial:public"), "2");
}

// An older release with its valid statement is a rollback; asked for with --force it is
// installed, signed, and the stored serial stays where it was.
TEST_F(SignedRun, AnOlderReleaseIsRefusedUnlessForced) {
  trustReleaseKeys();
  std::string url = serveAsBuilt({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  expectInstalled(install(url, "v2"), "v2");
  ASSERT_EQ(serial("ReleaseSerial:public"), "2");
  const MachineState installed = state();

  url = serveAsBuilt({"1.0.0"});
  RunOutcome owner = install(url, "rollback");
  EXPECT_EQ(owner.exitCode, kOwnerFailed);
  EXPECT_THAT(failure(), HasSubstr("release of package tolvar-suite-master-public-1.0.0 refused: "
                                   "rollback from serial 2 to 1 (channel public)"));
  EXPECT_THAT(fileRequests(), IsEmpty());
  EXPECT_EQ(state(), installed);

  // Forced, but unsigned: still refused.
  url = serveAsBuilt({"1.0.0", "2.0.0"});
  Json changed = catalogue();
  packageEntry(changed, "1.0.0").erase("SignedStatement");
  saveCatalogue(changed);
  install(url, "forced-unsigned", {"--force", "1.0.0"});
  EXPECT_THAT(failure(), HasSubstr("refused: the answer carries no signed release statement"));
  EXPECT_EQ(state(), installed);

  url = serveAsBuilt({"1.0.0", "2.0.0"});
  expectInstalled(install(url, "forced", {"--force", "1.0.0"}), "forced");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "1.0.0");
  EXPECT_EQ(serial("ReleaseSerial:public"), "2");
}

// A file without end is cut at the statement's size: nothing beyond it reaches the machine.
TEST_F(SignedRun, AnEndlessFileStopsAtTheStatementsSize) {
  trustReleaseKeys();
  std::string url = serveAsBuilt({"1.0.0"});
  ASSERT_FALSE(url.empty());
  expectInstalled(install(url, "v1"), "v1");
  const MachineState installed = state();

  url = serveAsBuilt({"1.0.0", "2.0.0"});
  std::ofstream(repo_ / "faults.json")
      << R"([{"Path": "/files/packages/*", "Method": "GET", "EndlessBody": true}])";
  const uint64_t size = fs::file_size(packageFile("2.0.0"));
  RunOutcome owner = install(url, "endless");
  EXPECT_EQ(owner.exitCode, kOwnerFailed);
  EXPECT_THAT(failure(), HasSubstr("expected " + std::to_string(size)));
  std::error_code ec;
  const fs::path partial = stratock() / "source" / "downloaded" / (std::string(kPackage2) + ".wim.zst");
  if (fs::exists(partial, ec)) {
    EXPECT_LE(fs::file_size(partial), size);
  }
  EXPECT_EQ(state(), installed);
}

}  // namespace
}  // namespace tolvar::e2e
