// The request primitives against a loopback server of the test's own that misbehaves: an
// answer without end, a redirect to a port where nobody listens or to another scheme; and
// URLs that the HTTP client refuses before anything is sent.
#include "common/network/network_fixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/network/api.h"
#include "common/network/http_client.h"
#include "common/network/state.h"

namespace tolvar::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A loopback server with the routes a test gives it, on a free port, stopped at the end.
class MisbehavingServer {
 public:
  MisbehavingServer() {
    server_.Post(R"(/endless.*)", [](const httplib::Request&, httplib::Response& res) { Endless(res); });
    server_.Get(R"(/endless.*)", [](const httplib::Request&, httplib::Response& res) { Endless(res); });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxResponseBodyBytes, 'x'), "application/json");
    });
    server_.Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.matches[1].str());
    });
    server_.set_keep_alive_max_count(1);  // one request per connection: a quick stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MisbehavingServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // A JSON body that never ends (until the client goes away).
  static void Endless(httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, ' ');
      return sink.write(chunk.data(), chunk.size());
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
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
  MisbehavingServer server_;
  std::atomic<int> discoveries_ = 0;
};

// An answer past the limit ends the request with a clear error; nothing is retried.
TEST_F(NetworkFaultsTest, AnswersPastTheLimitFailClearly) {
  const std::string limit = "response body larger than the limit of 8388608 bytes";
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", server_.url("/endless"));
  Status report = SendCrashReportRequest({}, "win", std::vector<uint8_t>{1}, {}, logger_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "Post \"" + server_.url("/endless/crashreport") + "\": " + limit);

  auto info = DownloadFileInMemory({}, server_.url("/endless"), nullptr, logger_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "Get \"" + server_.url("/endless") + "\": " + limit);

  // An answer of exactly the limit is kept.
  RequestOutcome big = SendGETRequest({}, server_.url("/big"), logger_);
  ASSERT_TRUE(big.error) << big.error.error().message();
  EXPECT_EQ(big.body.size(), kMaxResponseBodyBytes);
  EXPECT_FALSE(RetryMode());
  EXPECT_EQ(discoveries_, 0);
}

// A redirect to a port where nobody listens is a transport failure like any other: proxy
// discovery once, state 1 to the listener, a retry every 3 seconds until cancelled.
TEST_F(NetworkFaultsTest, RedirectThatGetsNoAnswerIsRetried) {
  ScopedFakeClock clock;
  StateRecorder recorder;
  ASSERT_TRUE(ListenConnectionState(recorder.Callback(), logger_));
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tolvar::testing::FreePort()) + "/x";

  CancellationToken token;
  RequestOutcome outcome;
  std::thread request([&] { outcome = SendGETRequest(token, server_.url("/to/" + nowhere), logger_); });
  while (clock.clock().Slept() < std::chrono::seconds(9)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  token.Cancel();
  request.join();
  ASSERT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.error.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(discoveries_, 1);
  EXPECT_TRUE(RetryMode());
  ReportConnectionState(kConnectionDisconnected, std::nullopt);  // sync with the listener
  EXPECT_THAT(recorder.Get(), ElementsAre(kConnectionDisconnected));
  EXPECT_THAT(LogText(), HasSubstr("Connection error: Get \"" + server_.url("/to/" + nowhere)));
}

// URLs that are not http or https URLs are refused by the client before anything is sent,
// also when a server redirects to one: at once, without discovery or retry.
TEST_F(NetworkFaultsTest, UrlsOtherThanHttpAreRefusedAtOnce) {
  struct Case {
    std::string url;
    std::string error;  // after "Get <url>: "
  };
  const std::vector<Case> cases = {
      {"not a url", "invalid URL: Bad scheme"},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"http://", "invalid URL: No host part in the URL"},
      {server_.url("/to/file:///etc/passwd"), ""},
      {server_.url("/to/ftp://127.0.0.1/x"), ""},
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
