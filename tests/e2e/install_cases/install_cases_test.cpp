// Whole runs of the install action on fresh machines, for the cases that need more than the
// plain sample suite: variant packages (a prerequisite asking for a restart, an image that
// cannot be applied, a package without the updater), legacy installations, forced versions
// and combinations. Each run is judged by what a user sees: the owner's messages, the product
// folder, the registry, the log, the updater's journal and what the server received.
#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Variant packages of the sample suite.
constexpr const char* kRestart = "1.1.0";    // its prerequisite answers 3010
constexpr const char* kCorrupt = "2.1.0";    // a file of its image is damaged
constexpr const char* kNoUpdater = "2.2.0";  // its image lacks stratock/tolvar-update.exe
constexpr const char* kNoUnixData = "1.2.0";  // captured without file modes, as on Windows

constexpr const char* kLegacyLedgerKey = "HKLM\\SOFTWARE\\Norvane\\Tolvar\\Setup";

class InstallCase : public SuiteMachine {
 protected:
  // Builds one variant package from the image of version 1.0.0 with tolvar-pack and enters
  // it in the catalogue; the damage that tolvar-pack would refuse is done to the finished
  // image. Only the variant a test serves is built (each test may run in its own process).
  static bool BuildVariant(const std::string& version) {
    const fs::path work = packages() / "variants";
    const fs::path out = work / "build.out";
    const fs::path source = work / "suite";
    const fs::path image = work / "image.wim";
    fs::create_directories(work);
    auto unpack = [&](const std::string& from) {
      return Shell("zstd -q -d -f '" + packageFile(from).string() + "' -o '" + image.string() +
                       "'",
                   out);
    };
    auto repack = [&] {
      return Shell("zstd -q -f -3 '" + image.string() + "' -o '" + packageFile(version).string() +
                       "'",
                   out);
    };
    if (!fs::exists(source) &&
        (!unpack("1.0.0") || !Shell("wimlib-imagex apply '" + image.string() + "' 1 '" +
                                        source.string() + "' --unix-data",
                                    out))) {
      return false;
    }

    const fs::path installJson = source / "stratock" / "meta" / "install.json";
    const std::string original = ReadText(installJson);
    if (version == kRestart) {
      auto config = nlohmann::json::parse(original);
      for (const char* arg : {"--exit", "3010"}) {
        config["Prerequisites"][0]["InstallerArgs"].push_back(arg);
      }
      std::ofstream(installJson) << config.dump(2);
    }
    const bool packed = Shell(std::string(std::getenv("TOLVAR_BUILD_DIR")) +
                                  "/tools/tolvar-pack/tolvar-pack package --repo '" +
                                  packages().string() + "' --source '" + source.string() +
                                  "' --version " + version +
                                  (version == kNoUnixData ? " --no-unix-data" : ""),
                              out);
    std::ofstream(installJson) << original;
    if (!packed) return false;

    if (version == kCorrupt) {
      // One byte of the font changed: the image still lists its files and yields its
      // install.json, but applying it fails on the font's digest.
      if (!unpack(version)) return false;
      std::string bytes = ReadText(image);
      const std::string font = ReadText(source / "fonts" / "DejaVuSans.ttf");
      const size_t at = bytes.find(font.substr(0, 4096));
      if (at == std::string::npos) {
        std::cerr << "the font is not stored as is in the image\n";
        return false;
      }
      bytes[at + font.size() / 2] = static_cast<char>(~bytes[at + font.size() / 2]);
      std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
      return repack();
    }
    if (version == kNoUpdater) {
      return unpack(version) &&
             Shell("wimlib-imagex update '" + image.string() +
                       "' 1 --command='delete /stratock/tolvar-update.exe'",
                   out) &&
             repack();
    }
    return true;
  }

  std::string query(const std::string& key, const std::string& value) {
    return runTool("tolvar-reg", {"query", key, "/v", value}).out;
  }

  // A successful run as the owner saw it: result `result`, progress up to 100.
  void expectSuccess(const RunOutcome& owner, const std::string& dateTime, int result = 0) {
    EXPECT_EQ(owner.exitCode, result) << owner.out << owner.err << ReadText(logFile(dateTime));
    auto received = messages();
    EXPECT_EQ(ResultValue(received), result);
    auto progress = Progress(received);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    const std::string log = ReadText(logFile(dateTime));
    EXPECT_THAT(log, HasSubstr("Install ended successfully"));
    EXPECT_THAT(log, HasSubstr("----- STRATOCK END -----"));
  }

  // A failed run: the owner got the failure text, which the log also holds.
  std::string expectFailure(const RunOutcome& owner, const std::string& dateTime) {
    EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err << ReadText(logFile(dateTime));
    auto texts = Texts(messages(), kResult);
    EXPECT_EQ(texts.size(), 1u);
    if (texts.empty()) return "";
    EXPECT_THAT(ReadText(logFile(dateTime)), HasSubstr(texts.front()));
    return texts.front();
  }

  // A legacy ledger installation as its own setup left it: its Setup key (32-bit view) and
  // its folder, holding a real program so that it can be run.
  fs::path legacyLedger() const { return root_ / "Program Files (x86)" / "Tolvar Ledger"; }
  void addLegacyLedger() {
    fs::create_directories(legacyLedger());
    fs::copy_file(fs::path(std::getenv("TOLVAR_BUILD_DIR")) / "tools" / "tolvar-module" /
                      "tolvar-module.exe",
                  legacyLedger() / "ledger.exe");
    // Bytes after the program mark it apart from the suite's stub, a copy of the same one.
    std::ofstream(legacyLedger() / "ledger.exe", std::ios::app) << "the legacy ledger";
    for (auto [name, data] : {std::pair<std::string, std::string>{"InstallID", "LIC-7"},
                              {"InstallDir", legacyLedger().string()}}) {
      RunOutcome added = runTool(
          "tolvar-reg", {"add", kLegacyLedgerKey, "/v", name, "/d", data, "/f", "/reg:32"});
      ASSERT_EQ(added.exitCode, 0) << added.err;
    }
  }

  // Installs version 1.0.0 as the starting point of a test.
  void installFirstVersion() {
    std::string url = serve({"1.0.0"});
    ASSERT_FALSE(url.empty());
    RunOutcome owner = install(url, "first");
    expectSuccess(owner, "first");
    ASSERT_EQ(latestTarget(), "S1");
  }
};

// A prerequisite whose installer answers 3010: every step succeeds and the owner is told
// to restart the machine.
TEST_F(InstallCase, PrerequisiteAskingForARestartEndsWithResultOne) {
  ASSERT_TRUE(BuildVariant(kRestart));
  std::string url = serve({kRestart});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "restart");
  expectSuccess(owner, "restart", 1);
  EXPECT_THAT(ReadText(programData() / "tolvar-prereq.journal"), HasSubstr("--exit 3010"));
  EXPECT_EQ(latestTarget(), "S1");
  EXPECT_EQ(packageVersionOf("S1"), kRestart);
  const std::string log = ReadText(logFile("restart"));
  EXPECT_THAT(log, HasSubstr("install prerequisites: end"));
  EXPECT_THAT(log, HasSubstr("launch after install: end"));
  EXPECT_THAT(journalWords(), Contains("service running"));
}

// A legacy program running from the legacy folder holds the run: the owner is asked to
// close it, and the run goes on by itself once it has ended.
TEST_F(InstallCase, RunningLegacyProgramIsWaitedFor) {
  addLegacyLedger();
  ASSERT_FALSE(HasFatalFailure());
  pid_t legacy = start((legacyLedger() / "ledger.exe").string(), {"--seconds", "120"});
  ASSERT_GT(legacy, 0);
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  pid_t owner = startOwned({"--url", url, "--datetime", "legacy", "--locale", "en-us"});
  ASSERT_GT(owner, 0);

  // The program under the module's display name in the run's language.
  const std::string toClose =
      "Pour continuer l'installation, quittez les logiciels suivants: Tolvar Ledger.";
  auto shownToClose = [&] {
    auto texts = Texts(messages(), kErrorState);
    return std::find(texts.begin(), texts.end(), toClose) != texts.end();
  };
  ASSERT_TRUE(WaitFor(shownToClose, 60s)) << ReadText(logFile("legacy"));
  // Held before anything is deployed, for as long as the program runs.
  std::this_thread::sleep_for(4s);
  std::string log = ReadText(logFile("legacy"));
  EXPECT_THAT(log, HasSubstr("detected running processes:\r\n" +
                             (legacyLedger() / "ledger.exe").string()));
  EXPECT_THAT(log, Not(HasSubstr("deploy: begin")));
  EXPECT_TRUE(series().empty());

  end(legacy);
  RunOutcome outcome = finish(owner, 120s);
  expectSuccess(outcome, "legacy");
  // The owner's display was cleared before the run went on.
  auto received = messages();
  auto shown = std::find_if(received.begin(), received.end(), [&](const Message& m) {
    return m.type == kErrorState && m.payload == toClose;
  });
  ASSERT_NE(shown, received.end());
  auto cleared = std::find_if(shown, received.end(), [](const Message& m) {
    return m.type == kErrorState && m.text && m.payload.empty();
  });
  ASSERT_NE(cleared, received.end());
  EXPECT_TRUE(std::any_of(cleared, received.end(), [](const Message& m) {
    return m.type == kStep && m.payload == "Installing Tolvar...";
  }));
  EXPECT_EQ(latestTarget(), "S1");
  // Once closed, the legacy program was replaced by the suite's stub and kept aside.
  const std::string legacyProgram = ReadText(legacyLedger() / "ledger.exe.stratock.backup");
  EXPECT_TRUE(legacyProgram.ends_with("the legacy ledger"));
  EXPECT_FALSE(ReadText(legacyLedger() / "ledger.exe").ends_with("the legacy ledger"));
}

// A legacy installation on a network drive ends an update before the updater is touched:
// the installed version goes on running.
TEST_F(InstallCase, LegacyFolderOnANetworkDriveStopsBeforeTheUpdater) {
  installFirstVersion();
  ASSERT_FALSE(HasFatalFailure());
  addLegacyLedger();
  ASSERT_FALSE(HasFatalFailure());
  RunOutcome set =
      runTool("tolvar-machine", {"set", "drive-types", legacyLedger().string() + "=remote"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const size_t before = journalWords().size();

  std::string url = serve({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "network");
  EXPECT_THAT(expectFailure(owner, "network"),
              HasSubstr("Une ancienne installation de Tolvar sur un emplacement réseau"));
  const std::string log = ReadText(logFile("network"));
  EXPECT_THAT(log, HasSubstr("get legacy info : end"));
  EXPECT_THAT(log, Not(HasSubstr("stopping updater: begin")));
  EXPECT_THAT(log, Not(HasSubstr("download package: begin")));
  auto words = journalWords();
  std::vector<std::string> since(words.begin() + static_cast<ptrdiff_t>(before), words.end());
  EXPECT_THAT(since, Not(Contains("stop")));
  EXPECT_EQ(series(), (std::set<std::string>{"S1"}));
  // A known condition the user can act on, not a crash.
  EXPECT_THAT(crashReportLogs(), IsEmpty());
}

// An update to a package that cannot be deployed: the sources are cleaned, the partial
// series goes, version 1 stays in use and the updater is brought back.
struct BrokenPackage {
  const char* version;
  const char* name;
  const char* failure;  // what the owner is told
  bool crashReport;     // an unexpected fault, reported to the server with the log
};

void PrintTo(const BrokenPackage& package, std::ostream* out) { *out << package.name; }

class FailedDeployment : public InstallCase,
                         public ::testing::WithParamInterface<BrokenPackage> {};

TEST_P(FailedDeployment, KeepsThePreviousVersion) {
  ASSERT_TRUE(BuildVariant(GetParam().version));
  installFirstVersion();
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = journalWords().size();

  std::string url = serve({"1.0.0", GetParam().version});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "broken");
  EXPECT_THAT(expectFailure(owner, "broken"), HasSubstr(GetParam().failure));
  EXPECT_EQ(crashReportLogs().size(), GetParam().crashReport ? 1u : 0u);

  const std::string log = ReadText(logFile("broken"));
  const size_t cleaning = log.find("deploy - deployment failed, cleaning sources: begin");
  ASSERT_NE(cleaning, std::string::npos) << log;
  const size_t cleaned = log.find("deploy - deployment failed, cleaning sources: end", cleaning);
  ASSERT_NE(cleaned, std::string::npos) << log;
  // The half-written series of the run is what the clean-up removed.
  EXPECT_THAT(log.substr(cleaning, cleaned - cleaning),
              HasSubstr("removing temporary serie folder " + (product_ / "S-").string()));
  EXPECT_THAT(log, Not(HasSubstr("deploy: end")));
  EXPECT_THAT(log, Not(HasSubstr("migrate legacy: begin")));

  // Only S1 is left (no numbered nor temporary series of the failed run), and in use.
  EXPECT_EQ(series(), (std::set<std::string>{"S1"}));
  EXPECT_EQ(latestTarget(), "S1");
  EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
  EXPECT_TRUE(fs::exists(product_ / "S1" / "ledger" / "ledger.exe"));
  EXPECT_TRUE(fs::exists(product_ / "S1" / "stratock" / "tolvar-update.exe"));
  EXPECT_THAT(query(std::string(kSuiteKey) + "\\Suite", "Version"), HasSubstr("1.0.0"));

  // The updater was stopped for the run and runs again after it.
  auto words = journalWords();
  std::vector<std::string> since(words.begin() + static_cast<ptrdiff_t>(before), words.end());
  auto stop = std::find(since.begin(), since.end(), "stop");
  EXPECT_NE(stop, since.end()) << ::testing::PrintToString(since);
  EXPECT_NE(std::find(stop, since.end(), "service running"), since.end())
      << ::testing::PrintToString(since);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, FailedDeployment,
    ::testing::Values(BrokenPackage{kCorrupt, "ImageCannotBeApplied", "corrupted WIM image", true},
                      BrokenPackage{kNoUpdater, "UpdaterMissing",
                                    "Le téléchargement de Tolvar ne peut pas se poursuivre", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An image made on Windows carries no file modes: its programs are applied without the
// execute permission, yet, as on Windows, the updater installs and runs, the scripts run and
// a module starts.
TEST_F(InstallCase, ImageWithoutFileModesStillRunsItsPrograms) {
  ASSERT_TRUE(BuildVariant(kNoUnixData));
  std::string url = serve({kNoUnixData});
  ASSERT_FALSE(url.empty());
  RunOutcome owner = install(url, "windows-image");
  expectSuccess(owner, "windows-image");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), kNoUnixData);

  EXPECT_THAT(runTool("tolvar-machine", {"status"}).out,
              HasSubstr("TolvarUpdaterService, running"));
  const fs::path scripts = programData() / "tolvar-suite-scripts.journal";
  EXPECT_TRUE(WaitFor([&] { return ReadText(scripts).find("after-install") != std::string::npos; },
                      10s))
      << ReadText(scripts);
  RunOutcome module = run((product_ / "latest" / "ledger" / "ledger.exe").string(), {"--seconds", "0"});
  EXPECT_EQ(module.exitCode, 0) << module.err;
}

// A version newer than the one the server offers as latest (the server here offers 1.0.0
// to the unpinned request: its first package answer is replaced), forced with automatic
// updates on: the fast-forward mode is stored on.
TEST_F(InstallCase, ForcedNewerVersionTurnsFastForwardOn) {
  std::string url = serve({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  auto catalogue = nlohmann::json::parse(ReadText(repo_ / "catalogue.json"));
  nlohmann::json latest;
  for (const auto& package : catalogue["Packages"]) {
    if (package["Version"] == "1.0.0") {
      latest = {{"StatusCode", 200},
                {"Message", "OK"},
                {"BusinessCode", 0},
                {"BusinessMessage", ""},
                {"File",
                 {{"URL", url + "/files/" + package["File"].get<std::string>()},
                  {"Version", "1.0.0"},
                  {"Checksum", package["Checksum"]},
                  {"ChecksumAlgorithm", "sha256"},
                  {"Size", package["Size"]}}},
                {"Manifest", package["Manifest"]}};
    }
  }
  ASSERT_FALSE(latest.is_null());
  nlohmann::json fault = {{"Path", "/package"}, {"Times", 1}, {"Body", latest.dump()}};
  std::ofstream(repo_ / "faults.json") << nlohmann::json::array({fault}).dump();

  RunOutcome owner = install(url, "newer", {"--force", "2.0.0"});
  expectSuccess(owner, "newer");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0");
  EXPECT_THAT(ReadText(logFile("newer")),
              HasSubstr("Requested package 2.0.0 is more recent than latest available package "
                        "1.0.0 and auto updates are enabled, enabling Fast-forward mode"));
  EXPECT_EQ(valueOf(kSetupKey, "FastForwardEnabled"), "0x1");
  // Left as it was: on, which is also what a missing value reads as.
  EXPECT_THAT(valueOf(kSetupKey, "AutoUpdateEnabled"), ::testing::AnyOf("<none>", "0x1"));
}

// A combination naming a day, a distribution and a channel: the package released up to the
// end of that day is installed (1.0.0 of 15 January, not 2.0.0 of 1 February) from that
// distribution and channel, which are stored; being older than the latest, it turns
// automatic updates off.
TEST_F(InstallCase, CombineInstallPinsTheReleaseDay) {
  std::string url = serve({"1.0.0", "2.0.0"});
  ASSERT_FALSE(url.empty());
  auto catalogue = nlohmann::json::parse(ReadText(repo_ / "catalogue.json"));
  for (auto& package : catalogue["Packages"]) {
    const std::string date = package["Version"] == "1.0.0" ? "20240115" : "20240201";
    package["ReleaseDate"] = date;
    package["Manifest"]["ReleaseDate"] = date;
  }
  std::ofstream(repo_ / "catalogue.json") << catalogue.dump(2);

  // The channel of the combination prevails over the option's (no package is on "dev").
  RunOutcome owner = runOwned({"--url", url, "--datetime", "combine", "--locale", "en-us",
                               "--channel", "dev", "--extra-args",
                               "combine-install:15.01.2024-master-public"},
                              120s);
  expectSuccess(owner, "combine");
  EXPECT_EQ(packageVersionOf(latestTarget().string()), "1.0.0");
  const std::string log = ReadText(logFile("combine"));
  for (const char* line :
       {"detected release date 15.01.2024 in combine-install argument",
        "detected distribution master in combine-install argument",
        "detected channel public in combine-install argument",
        "Forcing download of package version before release date 20240116",
        "Requested package 1.0.0 at date 20240116 is less recent than latest available package "
        "2.0.0, disabling auto updates"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_EQ(valueOf(kSetupKey, "AutoUpdateEnabled"), "0x0");
  // Off, which is also what a missing value reads as.
  EXPECT_THAT(valueOf(kSetupKey, "FastForwardEnabled"), ::testing::AnyOf("<none>", "0x0"));
  EXPECT_THAT(query(kSetupKey, "Distribution"), HasSubstr("master"));
  EXPECT_THAT(query(kSetupKey, "Channel"), HasSubstr("public"));
}

}  // namespace
}  // namespace tolvar::e2e
