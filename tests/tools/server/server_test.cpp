/*
 * Runs the real tolvar-server on a temporary repository folder and checks its HTTP answers, the
 * files it writes there and the way it ends. The fixture writes a small catalogue and some files,
 * starts the server and connects one client to the port that the server printed. From then on its
 * tests steer the server through the folder: they rewrite catalogue.json or faults.json while it
 * runs and read back its reports and its request journal. The ServerProcessTest cases start
 * servers of their own, because they need other options or watch the process end.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tools/server/server_process.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolvar::testing::ServerProcess;

namespace {

// The unnamed stream is closed at the end of the statement, so the running server finds the
// complete file at the next request.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, which then fails in the JSON parser or in
// the comparison that follows.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Computes the expected digest apart from the server, as lower-case hex. Each byte takes two
// digits (10 becomes "0a"), so the 32 bytes give 64 characters, and the first two are the first
// byte.
std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Holds one repository, one server and one client for each test. SetUp must write the files before
// the server starts, and TearDown takes the three down in the opposite order.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test programs that run at the same time out of each other's folders.
    repo_ = fs::temp_directory_path() /
            ("tolvar-server-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(repo_);
    std::string content(5000, '\0');
    // The bytes run 0, 7, 14 up to 245 and then go on with 1 (36 * 7 = 252, 252 % 251 = 1),
    // repeating after 251 bytes. Unlike a constant filling, this lets a range check notice content
    // sent from a slightly wrong offset.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    package_ = content;
    WriteFile(repo_ / "packages" / "suite-1.2.0.wim.zst", package_);
    WriteFile(repo_ / "secret.txt", "inside");
    WriteFile(repo_ / "tools" / "wimlib-imagex-win-x86_64.exe", "tool");
    // Other tests rely on this order: index 1 is the public package, the one whose file exists,
    // and index 0 is a beta package without a file.
    WriteFile(repo_ / "catalogue.json", R"({
      "WindowsVersions": [{"WindowsVersion": "10.0", "WinApiCompareVersion": "10.0"}],
      "Packages": [
        {"Version": "1.1.0", "Channel": "beta", "Distribution": "master", "File": "packages/none"},
        {"Version": "1.2.0", "Channel": "public", "Distribution": "master",
         "File": "packages/suite-1.2.0.wim.zst", "Encrypted": true}],
      "Tools": [{"Name": "wimlib-imagex", "File": "tools/wimlib-imagex-win-x86_64.exe",
                 "Version": "1.14", "Redirects": 2}]})");
    // Port 0 lets the server pick a free port, which ServerProcess reads from the first line of
    // output. That line is shown when no port could be read from it.
    server_ = std::make_unique<ServerProcess>(repo_.string());
    ASSERT_NE(server_->port(), 0) << server_->firstLine();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    // The connection is dropped first. Destroying the server then closes its input, ends it and
    // waits for it, so nothing writes into the folder any more when it is removed.
    client_.reset();
    server_.reset();
    fs::remove_all(repo_);
  }

  // Business errors also arrive with HTTP status 200, so that is the default here. Without an
  // answer the result is null; a body that is not JSON gives a discarded value instead of an
  // exception, which the fault test uses.
  Json Post(const std::string& path, const Json& body, int expectedStatus = 200) {
    auto res = client_->Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expectedStatus) << res->body;
    return Json::parse(res->body, nullptr, false);
  }
  Json Get(const std::string& path) {
    auto res = client_->Get(path.c_str());
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  // Replaces the whole list of faults, so those of an earlier call no longer apply.
  void Faults(const std::string& json) { WriteFile(repo_ / "faults.json", json); }

  fs::path repo_;
  std::string package_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, PackageAnswerDescribesTheFileAndItsScrambledCopy) {
  Json answer = Post("/package", {{"ForcedPackageVersion", ""},
                                  {"Context", {{"Channel", "public"}, {"Distribution", "master"}}}});
  EXPECT_EQ(answer["StatusCode"], 200);
  EXPECT_EQ(answer["BusinessCode"], 0);
  EXPECT_EQ(answer["Manifest"]["PackageVersion"], "1.2.0");
  const Json& file = answer["File"];
  EXPECT_EQ(file["URL"], server_->url() + "/files/packages/suite-1.2.0.wim.zst");
  EXPECT_EQ(file["Size"], package_.size());
  EXPECT_EQ(file["Checksum"], Sha256(package_));
  EXPECT_EQ(file["EncryptionAlgorithm"], "xor");

  // The scrambled copy is the file XORed with its own digest, and matches the announced digest.
  auto enc = client_->Get("/files/packages/suite-1.2.0.wim.zst.enc");
  ASSERT_TRUE(enc && enc->status == 200);
  EXPECT_EQ(Sha256(enc->body), file["EncryptedFileChecksum"]);
  // The package begins with a zero byte, so the first scrambled byte equals the first digest byte.
  // The cast brings the XOR back to 0..255, the range that stoi gives for two hex digits.
  EXPECT_EQ(static_cast<uint8_t>(enc->body[0] ^ package_[0]),
            std::stoi(Sha256(package_).substr(0, 2), nullptr, 16));

  // No match: the catalogue's business code for a missing package.
  Json none = Post("/package", {{"Context", {{"Channel", "alpha"}, {"Distribution", "master"}}}});
  // This catalogue sets no NoPackageBusinessCode and the answer is 10; the next test sets the
  // field to 31 and gets 31.
  EXPECT_EQ(none["BusinessCode"], 10);
  EXPECT_FALSE(none["BusinessMessage"].get<std::string>().empty());
}

TEST_F(ServerTest, PackageChoiceTakesTheHighestVersionWithinForcedVersionOrReleaseDate) {
  // None of the files named here exist, so the choice rests on the catalogue's fields alone. The
  // dates come in both forms, with and without dashes, and one of them stands only in a manifest.
  WriteFile(repo_ / "catalogue.json", R"({"Packages": [
    {"Version": "1.2.0", "Channel": "public", "Distribution": "master", "File": "p/a",
     "ReleaseDate": "20260901"},
    {"Version": "1.10.0", "Channel": "public", "Distribution": "master", "File": "p/b",
     "ReleaseDate": "2026-11-01"},
    {"Version": "1.9.5", "Channel": "public", "Distribution": "master", "File": "p/c",
     "Manifest": {"PackageVersion": "1.9.5", "ReleaseDate": "20261015"}},
    {"Version": "1.10.0-rc1", "Channel": "public", "Distribution": "master", "File": "p/d",
     "ReleaseDate": "20261020"},
    {"Version": "3.0.0", "Channel": "beta", "Distribution": "master", "File": "p/e"},
    {"Version": "4.0.0", "Channel": "public", "Distribution": "other", "File": "p/f"}],
    "NoPackageBusinessCode": 31})");
  struct Case {
    std::string forced, date, channel, expected;  // expected "" = no package
  };
  // For the date 20261101, version 1.10.0 drops out because it was released on that very day,
  // which leaves 1.10.0-rc1 as the highest. For 20261016 the rc of 20 October drops out too, and
  // 1.9.5 remains. A forced version must match exactly: 1.3.0 does not fall back to 1.2.0.
  for (const Case& c : std::vector<Case>{
           {"", "", "public", "1.10.0"},        // 1.10.0 above 1.9.5 and above its rc
           {"1.2.0", "", "public", "1.2.0"},
           {"1.10.0-rc1", "", "public", "1.10.0-rc1"},
           {"1.3.0", "", "public", ""},
           {"", "20261101", "public", "1.10.0-rc1"},  // released strictly before the date
           {"", "20261016", "public", "1.9.5"},       // the manifest's date counts too
           {"", "20260901", "public", ""},
           {"", "", "beta", "3.0.0"},
           {"", "", "", "1.10.0"},  // a fresh installation's empty channel is the public one
           {"", "", "alpha", ""}}) {
    // Names the case in each failure message, since all cases share the same checks.
    SCOPED_TRACE(c.forced + "/" + c.date + "/" + c.channel);
    Json answer = Post("/package", {{"ForcedPackageVersion", c.forced}, {"AtReleaseDate", c.date},
                                    {"Context", {{"Channel", c.channel}, {"Distribution", "master"}}}});
    if (c.expected.empty()) {
      EXPECT_EQ(answer["BusinessCode"], 31);
      EXPECT_FALSE(answer["BusinessMessage"].get<std::string>().empty());
    } else {
      EXPECT_EQ(answer["BusinessCode"], 0);
      EXPECT_EQ(answer["Manifest"]["PackageVersion"], c.expected);
    }
  }
}

// A request naming the installed package gets the delta from it, when there is one, with
// what the engine needs to rebuild the package it stands for; every other request the package.
TEST_F(ServerTest, AnInstalledPackageWithADeltaGetsTheDelta) {
  const std::string delta = "packages/suite-1.1.0@suite-1.2.0@delta.hpatch.zst";
  WriteFile(repo_ / delta, "patch");
  // The fixture's catalogue is extended and not replaced, because the delta needs the entry of the
  // package it leads to.
  Json catalogue = Json::parse(ReadFile(repo_ / "catalogue.json"));
  // The file of the second delta is not written, so a request from suite-1.0.0 must get the full
  // package although the catalogue has an entry for it.
  catalogue["Deltas"] = Json::array(
      {{{"From", "suite-1.1.0"}, {"To", "suite-1.2.0"}, {"File", delta}, {"ImageChecksumAlgorithm", "sha256"},
        {"TargetImageSize", 9000}, {"TargetImageChecksum", "aa"}, {"SourceImageSize", 8000},
        {"SourceImageChecksum", "bb"}},
       {{"From", "suite-1.0.0"}, {"To", "suite-1.2.0"}, {"File", "packages/missing.hpatch.zst"}}});
  WriteFile(repo_ / "catalogue.json", catalogue.dump());
  auto ask = [&](const std::string& current) {
    return Post("/package", {{"CurrentPackageName", current},
                             {"Context", {{"Channel", "public"}, {"Distribution", "master"}}}});
  };

  Json answer = ask("suite-1.1.0");
  EXPECT_EQ(answer["File"]["URL"], server_->url() + "/files/" + delta);
  // The size and the digest are those of the five bytes "patch", so they describe the delta file
  // and not the package it rebuilds.
  EXPECT_EQ(answer["File"]["Size"], 5);
  EXPECT_EQ(answer["File"]["Checksum"], Sha256("patch"));
  EXPECT_EQ(answer["File"]["EncryptionAlgorithm"], "") << "the delta's own entry says plain";
  EXPECT_EQ(answer["Manifest"]["PackageVersion"], "1.2.0");
  // The image fields are copied from the delta's entry, but TargetPackageSize is the size of the
  // full package's file. The whole object is compared, so an additional field would fail as well.
  EXPECT_EQ(answer["Delta"], Json({{"TargetPackageName", "suite-1.2.0"}, {"TargetImageSize", 9000},
                                   {"TargetImageChecksum", "aa"}, {"ChecksumAlgorithm", "sha256"},
                                   {"TargetPackageSize", package_.size()}, {"SourceImageSize", 8000},
                                   {"SourceImageChecksum", "bb"}}));
  // No delta from that package, a delta whose file is missing, the package itself, none named.
  for (const std::string current : {"suite-0.9.0", "suite-1.0.0", "suite-1.2.0", ""}) {
    SCOPED_TRACE(current);
    Json full = ask(current);
    EXPECT_EQ(full["File"]["URL"], server_->url() + "/files/packages/suite-1.2.0.wim.zst");
    EXPECT_FALSE(full.contains("Delta"));
  }
}

// --rate-limit paces every file answer: a 200 kB file at 1 Mbit/s takes 1.6 s.
TEST(ServerProcessTest, RateLimitPacesFileAnswers) {
  // A repository and a server of its own, because the fixture starts its server without options.
  const fs::path repo = fs::temp_directory_path() /
                        ("tolvar-server-rate-" + std::to_string(std::random_device{}()));
  WriteFile(repo / "big.bin", std::string(200000, 'b'));
  ServerProcess server(repo.string(), 0, 60, {"--rate-limit", "1"});
  ASSERT_NE(server.port(), 0) << server.firstLine();
  httplib::Client client("127.0.0.1", server.port());
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Get("/files/big.bin");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_EQ(res->body.size(), 200000u);
  // The lower limit lies a little under the computed time to allow for rounding, and the upper one
  // leaves room for a slow machine while still noticing a rate that is far too low.
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 4.0);
  // The JSON answers are not paced.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Post("/windowsversions", "{}", "application/json"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  fs::remove_all(repo);
}

TEST_F(ServerTest, DigestsFollowAChangedFile) {
  Json before = Get("/info/secret.txt");
  EXPECT_EQ(before["Checksum"], Sha256("inside"));
  WriteFile(repo_ / "secret.txt", "changed content");
  // Moves the time five seconds on, so the file differs in its timestamp even where the filesystem
  // keeps coarse times and both writes fall into the same tick.
  fs::last_write_time(repo_ / "secret.txt",
                      fs::last_write_time(repo_ / "secret.txt") + std::chrono::seconds(5));
  Json after = Get("/info/secret.txt");
  EXPECT_EQ(after["Checksum"], Sha256("changed content"));
  EXPECT_EQ(after["Size"], 15);
}

TEST_F(ServerTest, ToolUrlLeadsThroughRedirectingDocumentsToTheFileInfo) {
  Json answer = Post("/downloadtool", {{"ToolName", "wimlib-imagex"}, {"OS", "win"}});
  std::string url = answer["Url"];
  int redirects = 0;
  Json doc;
  for (;;) {
    // The URLs are absolute while the client wants a path. The check makes sure that the part cut
    // off below is this server's address, and it ends the loop if a document leads elsewhere.
    ASSERT_TRUE(url.starts_with(server_->url())) << url;
    doc = Get(url.substr(server_->url().size()));
    // The last document says false here, and its URL is the file itself, no longer another
    // document.
    if (!doc["Redirect"].get<bool>()) break;
    ++redirects;
    url = doc["URL"];
  }
  // The number comes from "Redirects": 2 in the catalogue entry.
  EXPECT_EQ(redirects, 2);
  EXPECT_EQ(doc["Version"], "1.14");
  EXPECT_EQ(doc["Size"], 4);
  EXPECT_EQ(doc["URL"], server_->url() + "/files/tools/wimlib-imagex-win-x86_64.exe");

  EXPECT_EQ(Post("/windowsversions", Json::object())["Versions"][0]["WindowsVersion"], "10.0");
  EXPECT_EQ(Post("/downloadtool", {{"ToolName", "other"}})["BusinessCode"], 10);
}

// The vendor's statements go with the answers as the catalogue holds them, only where an
// entry has one.
TEST_F(ServerTest, SignedStatementsAreForwardedAsTheyStand) {
  // The server has no part in checking these strings; the test asks only that they come out
  // exactly as they went in.
  const Json statement = {{"Statement", "c3RhdGVtZW50"}, {"Signature", "c2lnbmF0dXJl"}, {"KeyID", "0123"}};
  const std::string context = R"("Context": {"Channel": "public", "Distribution": "master"})";
  // Asked before the catalogue holds a statement: the field must then be absent altogether, not
  // empty.
  EXPECT_FALSE(Post("/package", Json::parse("{" + context + "}")).contains("SignedStatement"));
  Json catalogue = Json::parse(ReadFile(repo_ / "catalogue.json"));
  // Index 1 is the public 1.2.0, the package that the request above selects.
  catalogue["Packages"][1]["SignedStatement"] = statement;
  catalogue["Tools"][0]["SignedStatement"] = statement;
  WriteFile(repo_ / "catalogue.json", catalogue.dump());
  EXPECT_EQ(Post("/package", Json::parse("{" + context + "}"))["SignedStatement"], statement);
  EXPECT_EQ(Post("/downloadtool", {{"ToolName", "wimlib-imagex"}})["SignedStatement"], statement);
}

TEST_F(ServerTest, FilesAnswerHeadAndByteRangesAndStayInsideTheRepository) {
  auto head = client_->Head("/files/packages/suite-1.2.0.wim.zst");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(package_.size()));

  // The open range from 4990 of 5000 bytes asks for the last ten, and status 206 tells them from a
  // full answer.
  auto range = client_->Get("/files/packages/suite-1.2.0.wim.zst", {{"Range", "bytes=4990-"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, package_.substr(4990));

  // Placed beside the repository so that a path leading out of it would find a real file. Without
  // it, a refusal could not be told from a file that does not exist.
  WriteFile(repo_.parent_path() / (repo_.filename().string() + "-outside.txt"), "outside");
  // Tries a plain "..", the same in percent encoding, a double slash that could pass for an
  // absolute path, and the /info route.
  for (std::string path : std::vector<std::string>{"/files/../" + repo_.filename().string() + "-outside.txt",
                           "/files/%2e%2e/" + repo_.filename().string() + "-outside.txt",
                           "/files//etc/passwd", "/info/../../etc/passwd"}) {
    auto res = client_->Get(path.c_str());
    // No answer at all counts as a refusal too.
    if (res) {
      EXPECT_NE(res->status, 200) << path;
      EXPECT_NE(res->body, "outside") << path;
    }
  }
  // The file lies outside repo_, so TearDown would leave it behind.
  fs::remove(repo_.parent_path() / (repo_.filename().string() + "-outside.txt"));
  auto inside = client_->Get("/files/secret.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->body, "inside");
}

TEST_F(ServerTest, ReportsAreKeptAsFiles) {
  Post("/crashreport", {{"Report", "bG9nIGxpbmUK"}, {"OS", "win"}, {"Context", Json::object()}});
  Post("/installreport", {{"PackageName", "suite-1.2.0"}, {"OS", "win"}});
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(repo_ / "reports")) files.push_back(entry.path());
  // A folder is listed in no fixed order. Sorted by name, the reports stand in the order of the
  // requests, with the JSON of the crash report before its decoded log, and the indexes below
  // depend on that.
  std::sort(files.begin(), files.end());
  // The crash report gives two files, the request as JSON and the decoded text, and the install
  // report gives one.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].extension(), ".json");
  EXPECT_EQ(Json::parse(ReadFile(files[0]))["Report"], "bG9nIGxpbmUK");
  EXPECT_EQ(ReadFile(files[1]), "log line\n");
  EXPECT_EQ(Json::parse(ReadFile(files[2]))["PackageName"], "suite-1.2.0");
}

TEST_F(ServerTest, FaultSwitchesAreReadWhileRunning) {
  // The first matching entry that still applies is used. The first /package fault is spent after
  // one request, so the second request falls through to the next entry.
  Faults(R"([{"Path": "/package", "Status": 500, "Times": 1},
             {"Path": "/package", "StatusCode": 403, "Message": "forbidden"},
             {"Path": "/windowsversions", "BusinessCode": 30, "BusinessMessage": "closed"},
             {"Path": "/downloadtool", "Body": "{not json"},
             {"Path": "/files/*", "Method": "HEAD", "HeadContentLength": 123},
             {"Path": "/files/*", "Method": "GET", "DropAfterBytes": 100}])");
  Post("/package", Json::object(), 500);
  Json forbidden = Post("/package", Json::object());
  // The 403 stands in the JSON body; the HTTP status is still 200, as Post has checked.
  EXPECT_EQ(forbidden["StatusCode"], 403);
  EXPECT_EQ(forbidden["Message"], "forbidden");
  Json business = Post("/windowsversions", Json::object());
  EXPECT_EQ(business["BusinessCode"], 30);
  EXPECT_EQ(business["BusinessMessage"], "closed");
  EXPECT_TRUE(Post("/downloadtool", Json::object()).is_discarded());

  auto head = client_->Head("/files/secret.txt");
  ASSERT_TRUE(head);
  // The file has 6 bytes, so 123 can only come from the fault.
  EXPECT_EQ(head->get_header_value("Content-Length"), "123");
  auto cut = client_->Get("/files/packages/suite-1.2.0.wim.zst");
  // The connection ends after 100 of 5000 bytes. The client may report that as an error or as a
  // short body, and both are accepted.
  EXPECT_TRUE(!cut || cut->body.size() < package_.size());

  // Without "Accept-Ranges", and slowly: 2000 bytes at 4000 bytes a second.
  Faults(R"([{"Path": "/files/*", "NoAcceptRanges": true, "BytesPerSecond": 4000}])");
  auto plainHead = client_->Head("/files/secret.txt");
  ASSERT_TRUE(plainHead);
  EXPECT_NE(plainHead->get_header_value("Accept-Ranges"), "bytes");
  auto slowStart = std::chrono::steady_clock::now();
  auto slow = client_->Get("/files/packages/suite-1.2.0.wim.zst", {{"Range", "bytes=3000-"}});
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, package_.substr(3000));
  // The 2000 bytes take about half a second at this rate; 400 ms leaves a margin.
  EXPECT_GE(std::chrono::steady_clock::now() - slowStart, std::chrono::milliseconds(400));

  // Every file request is journalled with its range.
  std::string journal = ReadFile(repo_ / "requests.jsonl");
  // Searched for as raw text, so the order of the keys in a journal line matters here.
  EXPECT_NE(journal.find(R"("Method":"GET","Path":"/files/packages/suite-1.2.0.wim.zst","Range":"bytes=3000-")"),
            std::string::npos)
      << journal;

  Faults(R"([{"Path": "/windowsversions", "StallSeconds": 1}])");
  auto start = std::chrono::steady_clock::now();
  // A stall delays the answer but does not change it.
  EXPECT_EQ(Post("/windowsversions", Json::object())["BusinessCode"], 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

TEST(ServerProcessTest, StopsWhenItsInputClosesOrItsTimeRunsOut) {
  fs::path repo = fs::temp_directory_path() / ("tolvar-server-life-" + std::to_string(std::random_device{}()));
  fs::create_directories(repo);
  {
    ServerProcess server(repo.string());
    ASSERT_NE(server.port(), 0);
    server.child().CloseInput();
    // Exit status 0 shows that the server stopped by itself: Wait gives -1 for a child ended by a
    // signal. Afterwards no process is left for the destructor to end.
    EXPECT_EQ(server.child().Wait(), 0);
  }
  {
    // The input stays open this time, so the limit of one second is what has to end the server.
    ServerProcess server(repo.string(), 0, 1);
    ASSERT_NE(server.port(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.child().Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  {
    tolvar::testing::ChildProcess child;
    // Started directly because ServerProcess passes --repo in every case. Start succeeds, since
    // the program itself can be run, and the error shows in the exit status.
    ASSERT_TRUE(child.Start({tolvar::testing::TolvarServerPath(), "--port", "1"}));
    EXPECT_EQ(child.Wait(), 1);  // no repository
  }
  fs::remove_all(repo);
}

}  // namespace
