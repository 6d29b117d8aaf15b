/*
 * Sends requests through the API functions to a real tolvar-server on a temporary repository and
 * compares the decoded answers, errors, log lines and connection states with what the catalogue
 * and the fault rules prescribe. The record, base URL, business error and listener tests need no
 * server. Connection states pass from the request code to a listener that calls a recorder, so a
 * test hands over one more state before it reads a list it expects to be filled. The retry tests
 * replace proxy discovery and use a fake clock for the pauses, except the last one, which waits in
 * real time.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "common/network/api.h"
#include "common/network/network_fixture.h"
#include "common/network/proxy.h"
#include "common/network/state.h"

namespace tolvar::network {
namespace {

using testing::NetworkTest;
using testing::ReadTextFile;
using testing::ServerProcess;
using testing::WriteTextFile;
using Json = nlohmann::json;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The values are matched to the fields by position, and the two booleans are neighbours: false is
// IsServerInstallation and true is IsManualOperation, as the JSON text in the first test shows.
model::RequestContext Context() {
  return {"tolvar", "master", "public", "id-1", false, true, "tolvar-setup", "1.4.10.2414", "fr-ch"};
}

// Records the states the listener reports.
struct StateRecorder {
  // Guards states, which the callback appends to while the test body may be reading it.
  std::mutex mutex;
  std::vector<ConnectionState> states;
  ConnectionStateCallback Callback() {
    return [this](ConnectionState state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while further states arrive.
  std::vector<ConnectionState> Get() {
    std::lock_guard lock(mutex);
    return states;
  }
};

TEST(RecordsTest, JsonFormKeepsFieldNamesOrderBase64AndNull) {
  CrashReportRequest report{std::vector<uint8_t>{'l', 'o', 'g', '\n'}, "win", Context()};
  // The whole text is compared, so renaming or moving a field fails here. The four bytes "log\n"
  // become the eight characters bG9nCg==, padding included.
  EXPECT_EQ(json::Marshal(report),
            R"({"Report":"bG9nCg==","OS":"win","Context":{"Product":"tolvar","Distribution":"master",)"
            R"("Channel":"public","InstallationID":"id-1","IsServerInstallation":false,)"
            R"("IsManualOperation":true,"SoftwareName":"tolvar-setup","SoftwareVersion":"1.4.10.2414",)"
            R"("SoftwareLocale":"fr-ch"}})");
  // A report that is absent is written as null; the field is neither left out nor turned into an
  // empty string.
  report.Report.reset();
  EXPECT_TRUE(json::Marshal(report).starts_with(R"({"Report":null,)"));

  // Keys match whatever their case; unknown keys are ignored; Bytes() writes the same form.
  auto info = json::Unmarshal<FileRequestInfo>(
      R"({"url":"http://h/f","SIZE":12,"redirect":true,"Extra":1})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->URL, "http://h/f");
  EXPECT_EQ(info->Size, 12u);
  EXPECT_TRUE(info->Redirect);
  auto bytes = info->Bytes();
  ASSERT_TRUE(bytes.has_value());
  // Fields that the input did not name appear with their empty or zero values, and Extra is gone.
  EXPECT_EQ(Text(*bytes),
            R"({"URL":"http://h/f","Version":"","Checksum":"","ChecksumAlgorithm":"",)"
            R"("EncryptedFileChecksum":"","EncryptedFileSize":0,"EncryptionAlgorithm":"","Size":12,)"
            R"("Redirect":true})");
  WindowsVersionsResponse empty;
  // A list that was never set is written as null, not as [].
  EXPECT_EQ(Text(*empty.Bytes()),
            R"({"StatusCode":0,"Message":"","BusinessCode":0,"BusinessMessage":"","Versions":null})");
}

TEST_F(NetworkTest, BaseUrlRule) {
  EXPECT_EQ(ResolveServerBaseUrl(), kProductionServerUrl);
  // A variable that is set but empty counts as not set.
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", "");
  EXPECT_EQ(ResolveServerBaseUrl(), kProductionServerUrl);
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", "http://env-host");
  EXPECT_EQ(EndpointUrl("/package"), "http://env-host/package");
  SetServerBaseUrl("http://option-host/");
  EXPECT_EQ(EndpointUrl("/package"), "http://option-host//package");  // no normalisation
}

TEST(BusinessErrorTest, TextIsTheServerMessageAndCodeIsKept) {
  Error error = BusinessError(30, "Votre licence a expiré.");
  EXPECT_EQ(error.message(), "Votre licence a expiré.");
  EXPECT_TRUE(error.Is(ErrorKind::Business));
  EXPECT_EQ(BusinessErrorCode(error), 30);
  // An error of another kind gives no code, so a caller can tell the two apart without looking at
  // the text.
  EXPECT_EQ(BusinessErrorCode(Error("other")), std::nullopt);
}

class ServerApiTest : public NetworkTest {
 protected:
  void SetUp() override {
    // Must come first: it sets repo_ and logger_, which the lines below use, and clears the server
    // and proxy variables of the host.
    NetworkTest::SetUp();
    // The lengths of these contents are expected as file sizes later: 13 bytes for the package, 10
    // for the tool.
    WriteTextFile(repo_ / "packages" / "suite-2.0.0.wim.zst", "package bytes");
    WriteTextFile(repo_ / "tools" / "hpatchz-win-x86_64.exe", "tool bytes");
    // Redirects puts two redirecting info documents in front of the one that describes the tool.
    WriteTextFile(repo_ / "catalogue.json", R"({
      "WindowsVersions": [{"WindowsVersion": "6.1", "WinApiCompareVersion": "6.1"},
                          {"WindowsVersion": "10.0", "WinApiCompareVersion": "10.0"}],
      "Packages": [{"Version": "2.0.0", "Channel": "public", "Distribution": "master",
                    "File": "packages/suite-2.0.0.wim.zst"}],
      "Tools": [{"Name": "hpatchz", "File": "tools/hpatchz-win-x86_64.exe", "Version": "4.6",
                 "Redirects": 2}]})");
    server_ = std::make_unique<ServerProcess>(repo_.string());
    // Port 0 means that the server did not start. A fatal failure in SetUp keeps the test body
    // from running.
    ASSERT_NE(server_->port(), 0);
    UseServer(*server_);
    ASSERT_TRUE(ListenConnectionState(recorder_.Callback(), logger_));
  }
  // Replaces the whole rule file, so the rules of an earlier call no longer apply. Tests call it
  // while the server is running.
  void Faults(const std::string& json) { WriteTextFile(repo_ / "faults.json", json); }

  std::unique_ptr<ServerProcess> server_;
  StateRecorder recorder_;
  CancellationToken token_;
};

TEST_F(ServerApiTest, EndpointsAnswerThroughTheServer) {
  model::MachineInfo machine{"win", "10.0", "x86_64"};
  auto package = SendPackageRequestInfo(token_, "", "", "", machine, Context(), logger_);
  ASSERT_TRUE(package.has_value()) << package.error().message();
  EXPECT_EQ(package->File.URL, server_->url() + "/files/packages/suite-2.0.0.wim.zst");
  EXPECT_EQ(package->File.Size, 13u);
  EXPECT_EQ(package->Manifest.PackageVersion, "2.0.0");

  auto versions = SendWindowsVersionsRequest(token_, {Context()}, logger_);
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  EXPECT_EQ(*versions, (std::vector<WindowsManagedVersion>{{"6.1", "6.1"}, {"10.0", "10.0"}}));

  // The answer is the URL of an info document, not of the tool itself; the next request follows it
  // from there.
  auto toolUrl = SendDownloadToolReleaseFileRequest(token_, "hpatchz", "win", Context(), logger_);
  ASSERT_TRUE(toolUrl.has_value()) << toolUrl.error().message();

  // Two redirecting documents lead to the third; progress reaches 1.0 once per document.
  int completions = 0;
  auto raw = getRawFileRequestInfoWithRedirections(
      token_, *toolUrl, [&](float p) { completions += p == 1.0f; }, logger_);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  // Two redirecting documents and the final one make three. The comparison in the callback adds 1
  // when progress is exactly 1.0 and 0 otherwise.
  EXPECT_EQ(completions, 3);
  EXPECT_FALSE(raw->info.Redirect);
  EXPECT_EQ(raw->info.Version, "4.6");
  EXPECT_EQ(raw->info.Size, 10u);
  // The raw bytes are those of the last document in the chain, the one that names the file.
  EXPECT_EQ(Json::parse(Text(raw->raw))["URL"], server_->url() + "/files/tools/hpatchz-win-x86_64.exe");

  ASSERT_TRUE(SendCrashReportRequest(token_, "win", std::vector<uint8_t>{'c', 'r', 'a', 's', 'h'},
                                     Context(), logger_).has_value());
  ASSERT_TRUE(SendInstallationReportRequest(token_, "win", "suite-2.0.0", machine, Context(),
                                            logger_).has_value());
  std::vector<std::filesystem::path> reports;
  for (const auto& entry : std::filesystem::directory_iterator(repo_ / "reports")) {
    reports.push_back(entry.path());
  }
  // A directory iterator gives its entries in no particular order, and the checks below go by
  // index.
  std::sort(reports.begin(), reports.end());
  // The crash report leaves two files, the request as sent and the decoded bytes; the installation
  // report leaves one.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(Json::parse(ReadTextFile(reports[0]))["Report"], "Y3Jhc2g=");  // Base64 on the wire
  EXPECT_EQ(ReadTextFile(reports[1]), "crash");
  EXPECT_EQ(Json::parse(ReadTextFile(reports[2]))["PackageName"], "suite-2.0.0");

  std::string log = LogText();
  EXPECT_NE(log.find("sending package request to url " + server_->url() + "/package"),
            std::string::npos);
  EXPECT_NE(log.find("JSON request succeeded with status code 200"), std::string::npos);
  EXPECT_NE(log.find("GET request succeeded with status code 200"), std::string::npos);
  EXPECT_TRUE(recorder_.Get().empty());  // never disconnected: no state reported
}

TEST_F(ServerApiTest, StatusMessageAndBusinessCodesGiveTheirErrors) {
  struct Case {
    std::string faults;
    std::string endpoint;
    std::string text;  // empty: any decoder error
    // Set where the error must carry a business code; an ordinary error has none.
    std::optional<int> businessCode;
  };
  // Status is the HTTP status, while StatusCode is a field of the JSON answer, which can also
  // bring a message. Which business codes become business errors depends on the endpoint: 30 does
  // for /package, with the server's message as the text, but for /downloadtool the same code gives
  // a plain "received business code 30" error. The last two bodies are not valid JSON, so just the
  // failure is checked, not its wording.
  const std::vector<Case> cases = {
      {R"([{"Path": "/package", "Status": 500}])", "/package", "received status code 500", {}},
      {R"([{"Path": "/package", "StatusCode": 403, "Message": "forbidden"}])", "/package",
       "received status code 403, message: forbidden", {}},
      {R"([{"Path": "/package", "BusinessCode": 30, "BusinessMessage": "Licence expirée"}])",
       "/package", "Licence expirée", 30},
      {R"([{"Path": "/package", "BusinessCode": 40, "BusinessMessage": "odd"}])", "/package",
       "received business code 40, message: odd", {}},
      {R"([{"Path": "/downloadtool", "BusinessCode": 30, "BusinessMessage": "closed"}])",
       "/downloadtool", "received business code 30, message: closed", {}},
      {R"([{"Path": "/windowsversions", "BusinessCode": 10, "BusinessMessage": "no"}])",
       "/windowsversions", "no", 10},
      {R"([{"Path": "/crashreport", "StatusCode": 500, "Message": "full"}])", "/crashreport",
       "received status code 500, message: full", {}},
      {R"([{"Path": "/installreport", "Body": "{\"StatusCode\": 200"}])", "/installreport", "", {}},
      {R"([{"Path": "/windowsversions", "Body": "<html>firewall</html>"}])", "/windowsversions",
       "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    Faults(c.faults);
    // The requests return different result types; their values are dropped and the error is kept
    // here for the common checks below.
    Status status;
    if (c.endpoint == "/package") {
      auto r = SendPackageRequestInfo(token_, "", "", "", {}, Context(), logger_);
      if (!r) status = r.error();
    } else if (c.endpoint == "/downloadtool") {
      auto r = SendDownloadToolReleaseFileRequest(token_, "hpatchz", "win", Context(), logger_);
      if (!r) status = r.error();
    } else if (c.endpoint == "/windowsversions") {
      auto r = SendWindowsVersionsRequest(token_, {Context()}, logger_);
      if (!r) status = r.error();
    } else if (c.endpoint == "/crashreport") {
      status = SendCrashReportRequest(token_, "win", std::nullopt, Context(), logger_);
    } else {
      // Takes whatever the branches above did not, so a case for a new endpoint needs its own
      // branch or it is sent as an installation report.
      status = SendInstallationReportRequest(token_, "win", "p", {}, Context(), logger_);
    }
    ASSERT_FALSE(status.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(status.error().message(), c.text);
    }
    EXPECT_EQ(BusinessErrorCode(status.error()), c.businessCode);
  }
  EXPECT_FALSE(RetryMode());               // every one of them was answered
  EXPECT_TRUE(recorder_.Get().empty());
}

TEST_F(ServerApiTest, UnreadableBodyIsAnErrorWithoutRetry) {
  // The server breaks off after 4 of the 13 bytes, when the status line has already arrived.
  Faults(R"([{"Path": "/files/*", "DropAfterBytes": 4}])");
  auto outcome = SendGETRequest(token_, server_->url() + "/files/packages/suite-2.0.0.wim.zst",
                                logger_);
  EXPECT_EQ(outcome.status, 200);
  // The error member is a status: having no value means that the request failed. The 200 is kept,
  // the partial body is not.
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_TRUE(outcome.body.empty());
  EXPECT_FALSE(RetryMode());

  // A null progress callback is accepted. Unlike the broken body, a complete answer with another
  // status is reported by its code.
  auto missing = DownloadFileInMemory(token_, server_->url() + "/files/none", nullptr, logger_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "received status code 404");
}

// A request that names the installed package may be answered with a delta package and the
// description of the package it stands for; without a name the answer has none.
TEST_F(ServerApiTest, APackageRequestNamingTheInstalledPackageMayGetADelta) {
  WriteTextFile(repo_ / "packages" / "suite-1.0.0@suite-2.0.0@delta.hpatch.zst", "patch");
  Json catalogue = Json::parse(ReadTextFile(repo_ / "catalogue.json"));
  // Inside the array call, a list of pairs that each start with a string becomes a JSON object, so
  // Deltas is an array with one object.
  catalogue["Deltas"] = Json::array({{{"From", "suite-1.0.0"}, {"To", "suite-2.0.0"},
                                      {"File", "packages/suite-1.0.0@suite-2.0.0@delta.hpatch.zst"},
                                      {"ImageChecksumAlgorithm", "sha256"},
                                      {"TargetImageSize", 4000}, {"TargetImageChecksum", "ab"},
                                      {"SourceImageSize", 3000}, {"SourceImageChecksum", "cd"}}});
  // The server is already running, so the requests below rely on it reading the changed catalogue.
  WriteTextFile(repo_ / "catalogue.json", catalogue.dump());

  auto delta = SendPackageRequestInfo(token_, "suite-1.0.0", "", "", {}, Context(), logger_);
  ASSERT_TRUE(delta.has_value()) << delta.error().message();
  EXPECT_EQ(delta->File.URL,
            server_->url() + "/files/packages/suite-1.0.0@suite-2.0.0@delta.hpatch.zst");
  EXPECT_EQ(delta->File.Size, 5u);
  EXPECT_EQ(delta->Manifest.PackageVersion, "2.0.0");
  // The 13 is not in the catalogue entry: it is the length of the full package file, next to the 5
  // bytes of the patch checked above.
  EXPECT_EQ(delta->Delta, (DeltaInfo{"suite-2.0.0", 4000, "ab", "sha256", 13, 3000, "cd"}));

  // Same catalogue, but no installed package is named, so the full package comes back.
  auto full = SendPackageRequestInfo(token_, "", "", "", {}, Context(), logger_);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->File.URL, server_->url() + "/files/packages/suite-2.0.0.wim.zst");
  EXPECT_FALSE(full->Delta.has_value());
}

// A server that takes the request and says nothing: after the low-speed limit the request
// is a transport failure like any other, so the owner is shown the disconnection and the
// request is sent again, here answered.
TEST_F(ServerApiTest, ServerThatNeverAnswersIsADisconnectionAndTheRequestIsRetried) {
  ScopedFakeClock clock;
  // A null transport means that no proxy was found, whatever the host has configured.
  SetProxyDiscoveryForTests([](const Logger&) { return std::shared_ptr<Transport>(); });
  SetRequestLowSpeedSecondsForTests(1);
  // The rule applies twice, so a later attempt gets a normal answer.
  Faults(R"([{"Path": "/package", "StallSeconds": 90, "Times": 2}])");
  const auto start = std::chrono::steady_clock::now();
  auto package = SendPackageRequestInfo(token_, "", "", "", {}, Context(), logger_);
  ASSERT_TRUE(package.has_value()) << package.error().message();
  EXPECT_EQ(package->Manifest.PackageVersion, "2.0.0");
  // Measured in real time: staying under 60 seconds shows that the low-speed limit ended the
  // attempts, not the end of a 90 second stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Retry mode stays on after the request has succeeded.
  EXPECT_TRUE(RetryMode());
  ReportConnectionState(kConnectionConnected, std::nullopt);  // sync with the listener
  EXPECT_EQ(recorder_.Get(), (std::vector<ConnectionState>{1, 0}));
  // Two stalled answers but one pause of 3 seconds: not every failed attempt is followed by a
  // pause.
  EXPECT_EQ(clock.clock().Slept(), std::chrono::seconds(3));
}

TEST_F(NetworkTest, ListenerReportsOnlyChangesAndLogsTheError) {
  StateRecorder recorder;
  ASSERT_TRUE(ListenConnectionState(recorder.Callback(), logger_));
  // Not recorded, as the listener starts out from the connected state.
  ReportConnectionState(kConnectionConnected, std::nullopt);
  ReportConnectionState(kConnectionDisconnected, Error("dial tcp: connection refused"));
  ReportConnectionState(kConnectionDisconnected, Error("again"));
  ReportConnectionState(kConnectionConnected, std::nullopt);
  // The hand-off is unbuffered and the listener handles one value at a time, so once this
  // one is taken the previous ones have been handled.
  ReportConnectionState(kConnectionConnected, std::nullopt);
  EXPECT_EQ(recorder.Get(), (std::vector<ConnectionState>{1, 0}));
  std::string log = LogText();
  EXPECT_NE(log.find("Internet connection state: 1"), std::string::npos);
  EXPECT_NE(log.find("Connection error: dial tcp: connection refused"), std::string::npos);
  // A repeated state is dropped together with its error, so the second text does not reach the
  // log.
  EXPECT_EQ(log.find("Connection error: again"), std::string::npos);
  EXPECT_NE(log.find("Internet connection state: 0"), std::string::npos);
}

// An unreachable server: proxy discovery once, then a retry every 3 seconds without end,
// until the token is triggered.
TEST_F(NetworkTest, UnreachableServerIsRetriedEveryThreeSecondsUntilCancelled) {
  ScopedFakeClock clock;
  std::atomic<int> discoveries = 0;
  SetProxyDiscoveryForTests([&](const Logger&) {
    ++discoveries;
    return std::shared_ptr<Transport>();
  });
  StateRecorder recorder;
  ASSERT_TRUE(ListenConnectionState(recorder.Callback(), logger_));
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", "http://127.0.0.1:" + std::to_string(testing::FreePort()));

  CancellationToken token;
  // Starts as a success, so the check for an error below passes only if the thread has stored one.
  Result<std::vector<WindowsManagedVersion>> result = std::vector<WindowsManagedVersion>{};
  std::thread request([&] { result = SendWindowsVersionsRequest(token, {Context()}, logger_); });
  const bool retried = testing::AwaitFakeSleep(clock.clock(), std::chrono::seconds(30));
  // Cancelling and joining come before the assertions, because a failed ASSERT leaves the function
  // and destroying a thread that is still joinable ends the program.
  token.Cancel();
  request.join();
  ASSERT_TRUE(retried) << "the request was not retried for 30 seconds";
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(result.error().message(), "JSON request has been cancelled");
  // The number of pauses can go past ten before the cancellation is seen, so the check is that the
  // total is a multiple of 3 seconds, not that it is 30.
  EXPECT_EQ(clock.clock().Slept() % std::chrono::seconds(3), Clock::Duration(0));
  EXPECT_EQ(discoveries, 1);
  EXPECT_TRUE(RetryMode());

  // Later failures do not run discovery again; a GET is cancelled the same way.
  auto outcome = SendGETRequest(token, EndpointUrl("/files/x"), logger_);
  EXPECT_EQ(outcome.error.error().message(), "GET request has been cancelled");
  // No answer was received, so there is no HTTP status to give.
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(discoveries, 1);
  ReportConnectionState(kConnectionDisconnected, std::nullopt);  // sync with the listener
  // The synchronising report repeats the current state and so adds no entry; cancelling a request
  // does not report a connection either.
  EXPECT_EQ(recorder.Get(), (std::vector<ConnectionState>{1}));
}

// The same with the real clock: the request succeeds once the server comes up.
TEST_F(NetworkTest, RequestSucceedsOnceTheServerComesUpRealClock) {
  SetProxyDiscoveryForTests([](const Logger&) { return std::shared_ptr<Transport>(); });
  StateRecorder recorder;
  ASSERT_TRUE(ListenConnectionState(recorder.Callback(), logger_));
  WriteTextFile(repo_ / "catalogue.json",
                R"({"WindowsVersions": [{"WindowsVersion": "10.0", "WinApiCompareVersion": "10.0"}]})");
  // The port is chosen before the server exists, so that the request can be aimed at it while
  // nobody listens.
  int port = testing::FreePort();
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", "http://127.0.0.1:" + std::to_string(port));

  auto start = std::chrono::steady_clock::now();
  Result<std::vector<WindowsManagedVersion>> result = std::vector<WindowsManagedVersion>{};
  std::thread request([&] { result = SendWindowsVersionsRequest({}, {Context()}, logger_); });
  // Leaves time for the first attempt to fail before the server starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ServerProcess server(repo_.string(), port);
  ASSERT_EQ(server.port(), port);
  request.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->size(), 1u);
  // The attempt that succeeds comes after a real pause of 3 seconds; the bound leaves 100
  // milliseconds of tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  ReportConnectionState(kConnectionConnected, std::nullopt);
  EXPECT_EQ(recorder.Get(), (std::vector<ConnectionState>{1, 0}));
}

}  // namespace
}  // namespace tolvar::network
