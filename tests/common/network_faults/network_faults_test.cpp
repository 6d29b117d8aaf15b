// The request primitives against a loopback server that misbehaves (tolvar-server with fault
// rules): an answer without end, a redirect to a port where nobody listens or to another
// scheme, file request info documents that redirect without end, report endpoints that never
// answer; and URLs that the HTTP client refuses before anything is sent.
#include "common/network/network_fixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "common/network/api.h"
#include "common/network/http_client.h"
#include "common/network/state.h"

namespace tolvar::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// tolvar-server on a repository whose fault rules make it misbehave: "/crashreport" and
// "/files/endless" answer without end, "/files/to/N" redirects to the N-th target given;
// "/files/big" is a body of exactly the limit.
class MisbehavingServer {
 public:
  MisbehavingServer(const std::filesystem::path& repo, const std::vector<std::string>& targets) {
    std::string rules = R"([{"Path": "/crashreport", "EndlessBody": true},)"
                        R"( {"Path": "/files/endless", "EndlessBody": true})";
    for (size_t i = 0; i < targets.size(); ++i) {
      rules += R"(, {"Path": "/files/to/)" + std::to_string(i) + R"(", "Status": 302, "Location": ")" +
               targets[i] + R"("})";
    }
    tolvar::testing::WriteTextFile(repo / "faults.json", rules + "]");
    tolvar::testing::WriteTextFile(repo / "big", std::string(kMaxResponseBodyBytes, 'x'));
    server_ = std::make_unique<tolvar::testing::ServerProcess>(repo.string());
  }
  int port() const { return server_->port(); }
  std::string url(const std::string& path) const { return server_->url() + path; }

 private:
  std::unique_ptr<tolvar::testing::ServerProcess> server_;
};

class StateRecorder {
 public:
  ConnectionStateCallback Callback() {
    return [this](ConnectionState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    };
  }
  std::vector<ConnectionState> Get() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<ConnectionState> states_;
};

class NetworkFaultsTest : public tolvar::testing::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    SetProxyDiscoveryForTests([this](const Logger&) {
      ++discoveries_;
      return std::shared_ptr<Transport>();
    });
  }
  // The server, redirecting "/files/to/N" to the N-th target.
  void Serve(const std::vector<std::string>& targets = {}) {
    server_ = std::make_unique<MisbehavingServer>(repo_, targets);
    ASSERT_NE(server_->port(), 0) << "tolvar-server did not start";
  }
  std::unique_ptr<MisbehavingServer> server_;
  std::atomic<int> discoveries_ = 0;
};

// An answer past the limit ends the request with a clear error; nothing is retried.
TEST_F(NetworkFaultsTest, AnswersPastTheLimitFailClearly) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string limit = "response body larger than the limit of 8388608 bytes";
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", server_->url(""));
  Status report = SendCrashReportRequest({}, "win", std::vector<uint8_t>{1}, {}, logger_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "Post \"" + server_->url("/crashreport") + "\": " + limit);

  auto info = DownloadFileInMemory({}, server_->url("/files/endless"), nullptr, logger_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "Get \"" + server_->url("/files/endless") + "\": " + limit);

  // An answer of exactly the limit is kept.
  RequestOutcome big = SendGETRequest({}, server_->url("/files/big"), logger_);
  ASSERT_TRUE(big.error) << big.error.error().message();
  EXPECT_EQ(big.body.size(), kMaxResponseBodyBytes);
  EXPECT_FALSE(RetryMode());
  EXPECT_EQ(discoveries_, 0);
}

// A redirect to a port where nobody listens is a transport failure like any other: proxy
// discovery once, state 1 to the listener, a retry every 3 seconds until cancelled.
TEST_F(NetworkFaultsTest, RedirectThatGetsNoAnswerIsRetried) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tolvar::testing::FreePort()) + "/x";
  ASSERT_NO_FATAL_FAILURE(Serve({nowhere}));
  ScopedFakeClock clock;
  StateRecorder recorder;
  ASSERT_TRUE(ListenConnectionState(recorder.Callback(), logger_));

  CancellationToken token;
  RequestOutcome outcome;
  std::thread request([&] { outcome = SendGETRequest(token, server_->url("/files/to/0"), logger_); });
  const bool retried = tolvar::testing::AwaitFakeSleep(clock.clock(), std::chrono::seconds(9));
  token.Cancel();
  request.join();
  ASSERT_TRUE(retried) << "the request was not retried for 9 seconds: "
                       << (outcome.error ? "status " + std::to_string(outcome.status)
                                         : outcome.error.error().message())
                       << "\n" << LogText();
  ASSERT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.error.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(discoveries_, 1);
  EXPECT_TRUE(RetryMode());
  ReportConnectionState(kConnectionDisconnected, std::nullopt);  // sync with the listener
  EXPECT_THAT(recorder.Get(), ElementsAre(kConnectionDisconnected));
  EXPECT_THAT(LogText(), HasSubstr("Connection error: Get \"" + server_->url("/files/to/0")));
}

// Redirecting file request info documents are followed as far as HTTP redirects are; one
// more, or a document that redirects to itself, ends the chain with an error, and the token
// is looked at between two documents.
TEST_F(NetworkFaultsTest, RedirectingInfoDocumentsAreFollowedTenTimesAtMost) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  int documents = 0;
  auto count = [&](float progress) { documents += progress == 1.0f; };
  auto longest = getRawFileRequestInfoWithRedirections({}, server_->url("/redirect/10/big"), count,
                                                       logger_);
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(longest->info.Size, kMaxResponseBodyBytes);
  EXPECT_EQ(documents, 11);

  const std::string stops = "redirecting documents (to " + server_->url("/info/big") +
                            "): the chain is not followed further";
  documents = 0;
  auto tooLong = getRawFileRequestInfoWithRedirections({}, server_->url("/redirect/11/big"), count,
                                                       logger_);
  ASSERT_FALSE(tooLong) << "a chain of 11 redirecting documents was followed";
  EXPECT_EQ(tooLong.error().message(), "the file request info at " +
                                           server_->url("/redirect/11/big") +
                                           " still redirects after 10 " + stops);
  EXPECT_EQ(documents, 11);

  const std::string loop = server_->url("/info/loop");
  tolvar::testing::WriteTextFile(
      repo_ / "faults.json",
      nlohmann::json::array({{{"Path", "/info/loop"},
                              {"Body", nlohmann::json({{"URL", loop}, {"Redirect", true}}).dump()}}})
          .dump());
  documents = 0;
  auto looping = getRawFileRequestInfoWithRedirections({}, loop, count, logger_);
  ASSERT_FALSE(looping);
  EXPECT_THAT(looping.error().message(), HasSubstr("still redirects after 10 redirecting documents"));
  EXPECT_EQ(documents, 11);

  CancellationToken token;
  documents = 0;
  auto cancelled = getRawFileRequestInfoWithRedirections(
      token, loop, [&](float progress) { count(progress), token.Cancel(); }, logger_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(cancelled.error().message(), "File request info download has been cancelled");
  EXPECT_EQ(documents, 1);
}

// A report endpoint that takes the request and never answers holds its caller no longer than
// the time limit of the reports, also with an attempt in flight.
TEST_F(NetworkFaultsTest, AReportThatGetsNoAnswerGivesUpAtItsTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  tolvar::testing::WriteTextFile(repo_ / "faults.json",
                                 R"([{"Path": "/crashreport", "StallSeconds": 600},)"
                                 R"( {"Path": "/installreport", "StallSeconds": 600}])");
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", server_->url(""));
  // Time passes a hundred times faster than it does, also while a request waits.
  ScopedFakeClock clock;
  std::atomic<bool> stop = false;
  std::thread ticking([&] {
    while (!stop) {
      clock.clock().SleepFor(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Status crash = SendCrashReportRequest({}, "win", std::vector<uint8_t>{1}, {}, logger_);
  Status installed = SendInstallationReportRequest({}, "win", "p", {}, {}, logger_);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  ticking.join();
  for (auto [status, path] : {std::pair{crash, "/crashreport"}, {installed, "/installreport"}}) {
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().message(),
              "JSON request to " + server_->url(path) + " got no answer within 30 seconds");
  }
  EXPECT_LT(took, std::chrono::seconds(20));
}

// URLs that are not http or https URLs are refused by the client before anything is sent,
// also when a server redirects to one: at once, without discovery or retry.
TEST_F(NetworkFaultsTest, UrlsOtherThanHttpAreRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Serve({"file:///etc/passwd", "ftp://127.0.0.1/x"}));
  struct Case {
    std::string url;
    std::string error;  // after "Get <url>: "
  };
  const std::vector<Case> cases = {
      {"not a url", "invalid URL: Bad scheme"},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"http://", "invalid URL: No host part in the URL"},
      {server_->url("/files/to/0"), ""},
      {server_->url("/files/to/1"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RequestOutcome outcome = SendGETRequest({}, c.url, logger_);
    EXPECT_TRUE(outcome.refused);
    EXPECT_EQ(outcome.status, -1);
    ASSERT_FALSE(outcome.error);
    EXPECT_THAT(outcome.error.error().message(), HasSubstr("Get \"" + c.url + "\": " + c.error));
    if (!c.error.empty()) {
      EXPECT_FALSE(CheckHttpUrl(c.url));
    }
  }
  EXPECT_FALSE(RetryMode());
  EXPECT_EQ(discoveries_, 0);

  for (const char* valid : {"http://127.0.0.1:8080/api", "HTTPS://stratock.norvane.ch/api/"}) {
    EXPECT_TRUE(CheckHttpUrl(valid)) << valid;
  }
}

}  // namespace
}  // namespace tolvar::network
