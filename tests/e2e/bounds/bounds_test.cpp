// Whole runs of the install action against a server that would hold a run for ever or fill
// the disk: a file request info document that redirects to itself, a transfer that trickles,
// a crash-report endpoint that never answers, a tool larger than the free space or than any
// tool, a package of unknown size whose body has no end. Each run ends, in a bounded time,
// with a result that says why, and leaves nothing a later run could trip over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kNetwork = 2;
constexpr const char* kToolFile = "tools/wimlib-imagex-win-x64.exe";

class BoundsRun : public SuiteMachine {
 protected:
  void SetUp() override {
    SuiteMachine::SetUp();
    if (HasFatalFailure()) return;
    url_ = serve({"1.0.0"});
    ASSERT_FALSE(url_.empty());
  }

  // The catalogue's entry of the package of version 1.0.0.
  nlohmann::json package() const {
    auto catalogue = nlohmann::json::parse(ReadText(repo_ / "catalogue.json"));
    return catalogue["Packages"][0];
  }
  // The server announces the package's content as 1 MiB, so that the package's own space check
  // asks for little room whatever the build (a sanitizer build's suite is large).
  void announceASmallPackage() {
    auto catalogue = nlohmann::json::parse(ReadText(repo_ / "catalogue.json"));
    catalogue["Packages"][0]["Manifest"]["SizeOnDisk"] = 1024 * 1024;
    std::ofstream(repo_ / "catalogue.json") << catalogue.dump(2);
  }
  // The free space the package check asks for (the package and twice its content), and more.
  uint64_t roomForThePackage(uint64_t more) const {
    const auto entry = package();
    return entry["Size"].get<uint64_t>() + 2 * entry["Manifest"]["SizeOnDisk"].get<uint64_t>() +
           more;
  }
  void setFreeSpace(const std::string& bytes) {
    RunOutcome set = runTool("tolvar-machine", {"set", "free-space", bytes});
    ASSERT_EQ(set.exitCode, 0) << set.err;
  }
  void faults(const nlohmann::json& rules) { std::ofstream(repo_ / "faults.json") << rules.dump(); }

  // One install under the owner that must end within `limit`; the result text it got ("" for
  // success) and the log.
  struct Ended {
    std::string result;
    std::string log;
    std::chrono::seconds took;
  };
  Ended installWithin(const std::string& dateTime, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    RunOutcome run = runOwned({"--url", url_, "--datetime", dateTime, "--locale", "en-us"}, limit);
    Ended ended;
    ended.took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ended.log = ReadText(logFile(dateTime));
    auto texts = Texts(messages(), kResult);
    EXPECT_NE(run.exitCode, -1) << "the run did not end within " << limit.count() << " s\n"
                                << ended.log.substr(ended.log.size() > 4000 ? ended.log.size() - 4000 : 0);
    if (!texts.empty()) ended.result = texts.back();
    return ended;
  }
  size_t count(const std::string& text, const std::string& part) const {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> folderNames(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string url_;
};

// The tool's file request info document redirects to itself: followed ten times, then the run
// fails with a text that says so.
TEST_F(BoundsRun, AnInfoDocumentThatRedirectsToItselfEndsTheRun) {
  const std::string self = url_ + "/info/" + kToolFile;
  faults({{{"Path", std::string("/info/") + kToolFile},
           {"Body", nlohmann::json({{"URL", self}, {"Redirect", true}}).dump()}}});
  Ended run = installWithin("loop", 120s);
  EXPECT_THAT(run.result, HasSubstr("the file request info at " + self +
                                    " still redirects after 10 redirecting documents"))
      << run.log;
  // The tool is asked for twice (whether it is current, then to download it): eleven
  // documents each.
  EXPECT_EQ(count(run.log, "Download file request info (url: " + self + ")"), 22u);
  EXPECT_THAT(series(), IsEmpty());
}

// Five transfers dropped, the sixth at one byte a second: that one is a lost connection after
// a minute below the rate floor, and the download's retries are over.
TEST_F(BoundsRun, AServerThatSendsOneByteASecondEndsInAFailedDownload) {
  faults({{{"Path", "/files/packages/*"}, {"Method", "GET"}, {"DropAfterBytes", 4096}, {"Times", 5}},
          {{"Path", "/files/packages/*"}, {"Method", "GET"}, {"BytesPerSecond", 1}}});
  Ended run = installWithin("trickle", 200s);
  EXPECT_THAT(run.result, HasSubstr("1024 bytes")) << run.log;
  EXPECT_LT(run.took, 150s);
  EXPECT_GE(Find(messages(), kNetwork, 1), 0);  // the owner was shown the lost connection
  EXPECT_THAT(series(), IsEmpty());
}

// The crash report of a failed run goes to an endpoint that never answers: the owner gets the
// run's result once the report has had its time.
TEST_F(BoundsRun, AStalledCrashReportDoesNotHoldTheResult) {
  faults({{{"Path", "/package"}, {"Status", 500}}, {{"Path", "/crashreport"}, {"StallSeconds", 600}}});
  Ended run = installWithin("stalled-report", 120s);
  EXPECT_EQ(run.result, "received status code 500") << run.log;
  EXPECT_THAT(run.log, HasSubstr("Error sending crash report JSON request to " + url_ +
                                 "/crashreport got no answer within 30 seconds"));
  EXPECT_LT(run.took, 90s);
}

// A tool answer naming a file that the free space cannot hold, or larger than any tool, is
// refused before anything is sent: nothing is left in the tools folder, and the next run,
// from an honest server on a machine with room, installs.
TEST_F(BoundsRun, AToolTooLargeIsRefusedAndLeavesNothingBehind) {
  const fs::path tool = repo_ / kToolFile;
  const fs::path honest = base_ / "honest-tool.exe";
  fs::copy_file(tool, honest);
  struct Case {
    uint64_t toolBytes;
    std::string result;  // a part of it
  };
  const Case cases[] = {
      {20 * 1024 * 1024, "Libérez au moins"},
      {200 * 1024 * 1024, "is 209715200 bytes, more than the 67108864 bytes this download may bring"},
  };
  announceASmallPackage();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toolBytes);
    // A file of its own in place of the shared hard link.
    fs::remove(tool);
    std::ofstream(tool, std::ios::binary).close();
    fs::resize_file(tool, c.toolBytes);
    ASSERT_NO_FATAL_FAILURE(setFreeSpace(std::to_string(roomForThePackage(1024 * 1024))));
    Ended refused = installWithin("too-large-" + std::to_string(++run), 120s);
    EXPECT_THAT(refused.result, HasSubstr(c.result)) << refused.log;
    EXPECT_THAT(folderNames(stratock() / "tools"), IsEmpty()) << refused.log;
  }
  ASSERT_NO_FATAL_FAILURE(setFreeSpace(""));
  fs::remove(tool);
  fs::copy_file(honest, tool);
  Ended installed = installWithin("honest", 120s);
  EXPECT_EQ(installed.result, "") << installed.log;
  EXPECT_THAT(installed.log, HasSubstr("Install ended successfully"));
  EXPECT_EQ(latestTarget(), "S1");
}

// A package answer without a size whose body never ends: the download stops at half the free
// space, its file is removed, and the run says so.
TEST_F(BoundsRun, APackageWithoutSizeOrEndStopsAtHalfTheFreeSpace) {
  announceASmallPackage();
  const nlohmann::json entry = package();
  const std::string endless = url_ + "/files/packages/endless.wim.zst";
  nlohmann::json answer = {{"StatusCode", 200}, {"Message", "OK"}, {"BusinessCode", 0},
                           {"BusinessMessage", ""},
                           {"File", {{"URL", endless}, {"Version", ""}, {"Checksum", ""},
                                     {"ChecksumAlgorithm", ""}, {"EncryptedFileChecksum", ""},
                                     {"EncryptedFileSize", 0}, {"EncryptionAlgorithm", ""},
                                     {"Size", 0}, {"Redirect", false}}},
                           {"Manifest", entry["Manifest"]}};
  faults({{{"Path", "/package"}, {"Body", answer.dump()}},
          {{"Path", "/files/packages/endless.wim.zst"}, {"EndlessBody", true},
           {"BytesPerSecond", 8 * 1024 * 1024}}});
  const uint64_t free = roomForThePackage(8 * 1024 * 1024);
  ASSERT_NO_FATAL_FAILURE(setFreeSpace(std::to_string(free)));
  Ended run = installWithin("endless", 120s);
  EXPECT_THAT(run.result, HasSubstr("\"" + endless + "\" sends more than the " +
                                    std::to_string(free / 2) +
                                    " bytes this download may bring: stopped and removed"))
      << run.log;
  EXPECT_THAT(folderNames(stratock() / "source" / "downloaded"), IsEmpty());
  EXPECT_THAT(series(), IsEmpty());
}

}  // namespace
}  // namespace tolvar::e2e
