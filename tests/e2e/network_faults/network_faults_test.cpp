// Whole runs of the install action while the network fails: one case per fault of the
// server's switches, the server going away and coming back, and a real proxy. Each run either
// goes on from where the transfer stopped and completes, or ends with the error meant for it;
// a failed update leaves the installed suite as it was: `latest` on S1, the setup values
// unchanged, no temporary series, the updater running again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"
#include "support/host/host.h"

namespace tolvar::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kNetwork = 2;
constexpr const char* kInternetSettings =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// What happens to the server while the run goes on.
enum class Event {
  kNone,
  kDownAtStart,         // unreachable when the run starts, back once the owner shows it
  kDownDuringTransfer,  // gone in the middle of the package transfer, back once the owner shows it
  kProxyAndDownAtStart, // as kDownAtStart, with a real proxy in the machine's Internet Settings
};

struct NetworkFault {
  std::string name;
  bool update;         // version 1 installed first; the faulty run updates to version 2
  // The server's fault rules during the faulty run (JSON); "{N/D}" stands for that fraction
  // of the package's size (the packages of a sanitizer build are much larger).
  std::string faults;
  Event event = Event::kNone;
  bool completes = true;
  std::string error;   // a failed run: the text of the owner's result (a part of it)
  bool disconnected = false;  // the owner was shown the disconnected state
  bool resumed = false;       // the package transfer went on from where it had stopped
};

std::ostream& operator<<(std::ostream& out, const NetworkFault& fault) { return out << fault.name; }

// The fault rules with each "{N/D}" replaced by N/D of `size` bytes.
std::string WithSizes(std::string rules, uint64_t size) {
  for (size_t open = rules.find('{'); open != std::string::npos; open = rules.find('{', open)) {
    size_t slash = rules.find_first_not_of("0123456789", open + 1);
    size_t close = slash == std::string::npos ? slash : rules.find_first_not_of("0123456789", slash + 1);
    if (close == std::string::npos || slash == open + 1 || rules[slash] != '/' ||
        close == slash + 1 || rules[close] != '}') {
      ++open;
      continue;
    }
    uint64_t n = std::stoull(rules.substr(open + 1, slash - open - 1));
    uint64_t d = std::stoull(rules.substr(slash + 1, close - slash - 1));
    rules.replace(open, close - open + 1, std::to_string(size * n / d));
  }
  return rules;
}

std::string PackageFault(const std::string& fields) {
  return R"([{"Path":"/files/packages/*","Method":"GET",)" + fields + "}]";
}
std::string EndpointFault(const std::string& path, const std::string& fields) {
  return R"([{"Path":")" + path + R"(",)" + fields + "}]";
}
std::string Business(const std::string& path, int code, const std::string& message) {
  return EndpointFault(path, R"("BusinessCode":)" + std::to_string(code) +
                                 R"(,"BusinessMessage":")" + message + "\"");
}
std::string FirewallText() {
  return "Contactez votre administrateur système afin qu'il débloque toute requête vers "
         "127.0.0.1";
}

// tinyproxy on a free loopback port, logging every request.
class Proxy {
 public:
  explicit Proxy(const fs::path& folder) : folder_(folder) {
    port_ = testing::FreePort();
    std::ofstream(folder_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" << (folder_ / "tinyproxy.log").string()
        << "\"\n";
    if (!child_.Start({"/usr/bin/tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()})) {
      port_ = 0;
    }
  }
  int port() const { return port_; }
  std::string log() const { return ReadText(folder_ / "tinyproxy.log"); }

 private:
  fs::path folder_;
  testing::ChildProcess child_;
  int port_ = 0;
};

class NetworkFaultRun : public SuiteMachine, public ::testing::WithParamInterface<NetworkFault> {
 protected:
  // The server of the faulty run, on a port of its own so that it can go and come back.
  void startOwnServer(int port) {
    own_ = std::make_unique<testing::ServerProcess>(repo_.string(), port, 120);
    ASSERT_NE(own_->port(), 0) << own_->firstLine();
  }
  void stopOwnServer() { own_.reset(); }

  bool ownerSawNetworkState(int state) const {
    return Find(messages(), kNetwork, state) >= 0;
  }
  bool transferStarted() const { return !packageTransfers().empty(); }

  bool resumedTransfer() const {
    for (const auto& line : Lines(ReadText(repo_ / "requests.jsonl"))) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.value("Method", "") == "GET" &&
          json.value("Path", "").find("/packages/") != std::string::npos &&
          !json.value("Range", "").empty()) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<testing::ServerProcess> own_;
};

TEST_P(NetworkFaultRun, EndsAsTheFaultAllows) {
  const NetworkFault& fault = GetParam();
  std::string url = serve({"1.0.0"});
  ASSERT_FALSE(url.empty());
  if (fault.update) {
    RunOutcome first = install(url, "first");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(latestTarget(), "S1") << ReadText(logFile("first"));
    ASSERT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
  }
  serve({"1.0.0", "2.0.0"});
  const auto valuesBefore = setupValues();
  fs::remove(repo_ / "requests.jsonl");
  fs::remove(record());
  uint64_t size = 0;
  auto catalogue = nlohmann::json::parse(ReadText(packages() / "catalogue.json"));
  for (const auto& package : catalogue["Packages"]) {
    if (package["Version"] == "2.0.0") size = package["Size"].get<uint64_t>();
  }
  ASSERT_GT(size, 0u);
  std::ofstream(repo_ / "faults.json") << WithSizes(fault.faults, size);

  std::unique_ptr<Proxy> proxy;
  if (fault.event == Event::kProxyAndDownAtStart) {
    proxy = std::make_unique<Proxy>(base_);
    ASSERT_NE(proxy->port(), 0) << "tinyproxy did not start";
    for (auto [name, type, data] :
         {std::tuple<std::string, std::string, std::string>{"ProxyEnable", "REG_DWORD", "1"},
          {"ProxyServer", "REG_SZ", "127.0.0.1:" + std::to_string(proxy->port())}}) {
      RunOutcome added = runTool("tolvar-reg", {"add", kInternetSettings, "/v", name, "/t", type,
                                                "/d", data, "/f"});
      ASSERT_EQ(added.exitCode, 0) << added.err;
    }
  }

  startOwnServer(0);
  const int port = own_->port();
  const std::string ownUrl = own_->url();
  if (fault.event == Event::kDownAtStart || fault.event == Event::kProxyAndDownAtStart) {
    stopOwnServer();
  }
  const std::string dateTime = "faulty";
  pid_t owner = startOwned({"--url", ownUrl, "--datetime", dateTime, "--locale", "en-us"});
  ASSERT_GT(owner, 0);
  switch (fault.event) {
    case Event::kNone:
      break;
    case Event::kDownAtStart:
    case Event::kProxyAndDownAtStart:
      EXPECT_TRUE(WaitFor([&] { return ownerSawNetworkState(1); }, 60s));
      startOwnServer(port);
      break;
    case Event::kDownDuringTransfer:
      EXPECT_TRUE(WaitFor([&] { return transferStarted(); }, 60s));
      std::this_thread::sleep_for(500ms);
      stopOwnServer();
      EXPECT_TRUE(WaitFor([&] { return ownerSawNetworkState(1); }, 60s));
      fs::remove(repo_ / "faults.json");
      startOwnServer(port);
      break;
  }
  RunOutcome outcome = finish(owner, 200s);
  // The owner tool ends with 2 when it received a failure.
  EXPECT_EQ(outcome.exitCode, fault.completes ? 0 : 2) << outcome.out << outcome.err;
  const std::string log = ReadText(logFile(dateTime));
  const auto received = messages();

  if (fault.completes) {
    EXPECT_EQ(ResultValue(received), 0) << log;
    EXPECT_THAT(Texts(received, kResult), IsEmpty());
    const std::string latest = fault.update ? "S2" : "S1";
    EXPECT_EQ(latestTarget(), latest) << log;
    EXPECT_EQ(packageVersionOf(latest), "2.0.0");
    EXPECT_EQ(series(), fault.update ? (std::set<std::string>{"S1", "S2"})
                                     : (std::set<std::string>{"S1"}));
    EXPECT_THAT(log, HasSubstr("Install ended successfully"));
  } else {
    auto texts = Texts(received, kResult);
    ASSERT_EQ(texts.size(), 1u) << log;
    EXPECT_THAT(texts.front(), HasSubstr(fault.error)) << log;
    if (fault.update) {
      EXPECT_EQ(latestTarget(), "S1") << log;
      EXPECT_EQ(series(), (std::set<std::string>{"S1"})) << log;
      EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
      EXPECT_EQ(setupValues(), valuesBefore);
      EXPECT_THAT(valueOf(std::string(kSuiteKey) + "\\Suite", "Version"), HasSubstr("1.0.0"));
    } else {
      EXPECT_THAT(series(), IsEmpty()) << log;
      EXPECT_TRUE(latestTarget().empty());
    }
  }
  if (fault.update) {
    EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s)) << log;
  }

  // The owner is told about the network only when the server could not be reached, and the
  // trouble it was shown is over once the server answered again.
  EXPECT_EQ(ownerSawNetworkState(1), fault.disconnected) << log;
  if (fault.disconnected && fault.completes) {
    int down = Find(received, kNetwork, 1);
    EXPECT_GE(Find(received, kNetwork, 0, static_cast<size_t>(down)), 0);
  }
  EXPECT_EQ(resumedTransfer(), fault.resumed) << ReadText(repo_ / "requests.jsonl");
  if (proxy) {
    EXPECT_THAT(proxy->log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(log, HasSubstr("custom proxy settings have been detected"));
  }
}

const NetworkFault kFaults[] = {
    // Connections dropped during the package transfer: the owner is shown the trouble, and
    // the transfer goes on from where it stopped.
    {"DroppedAtTheStart", false, PackageFault(R"("DropAfterBytes":4096,"Times":1)"),
     Event::kNone, true, "", true, true},
    {"DroppedHalfway", true, PackageFault(R"("DropAfterBytes":{1/2},"Times":1)"), Event::kNone,
     true, "", true, true},
    {"DroppedNearTheEnd", true, PackageFault(R"("DropAfterBytes":{999/1000},"Times":1)"),
     Event::kNone, true, "", true, true},
    {"DroppedOnEveryTransfer", true, PackageFault(R"("DropAfterBytes":{1/4})"), Event::kNone,
     true, "", true, true},
    {"DroppedMoreOftenThanRetried", true, PackageFault(R"("DropAfterBytes":{1/12})"), Event::kNone,
     false, "transfer closed", true, true},
    // A firewall page announced in place of the package.
    {"FirewallContentLength", true,
     R"([{"Path":"/files/packages/*","Method":"HEAD","HeadContentLength":1234}])", Event::kNone,
     false, FirewallText(), false, false},
    // HTTP 500: retried on the package file, fatal on an API call.
    {"Http500OnThePackageOnce", false, PackageFault(R"("Status":500,"Times":1)"), Event::kNone,
     true, "", false, false},
    {"Http500OnThePackage", true, PackageFault(R"("Status":500)"), Event::kNone, false,
     "server returned 500", false, false},
    {"Http500OnThePackageRequest", true, EndpointFault("/package", R"("Status":500)"),
     Event::kNone, false, "received status code 500", false, false},
    {"Http500OnTheToolRequest", false, EndpointFault("/downloadtool", R"("Status":500)"),
     Event::kNone, false, "received status code 500", false, false},
    {"StatusCodeInTheAnswer", false,
     EndpointFault("/package", R"("StatusCode":403,"Message":"not for you")"), Event::kNone,
     false, "received status code 403, message: not for you", false, false},
    // Business codes: the expected ones carry the server's wording to the owner.
    {"Business10", false, Business("/package", 10, "no package for you"), Event::kNone, false,
     "no package for you"},
    {"Business30", true, Business("/package", 30, "distribution withdrawn"), Event::kNone, false,
     "distribution withdrawn"},
    {"Business31", false, Business("/package", 31, "channel closed"), Event::kNone, false,
     "channel closed"},
    {"Business50", false, Business("/package", 50, "licence expired"), Event::kNone, false,
     "licence expired"},
    {"Business51", false, Business("/package", 51, "licence unknown"), Event::kNone, false,
     "licence unknown"},
    {"Business52", false, Business("/package", 52, "too many installations"), Event::kNone,
     false, "too many installations"},
    {"Business53", false, Business("/package", 53, "windows too old"), Event::kNone, false,
     "windows too old"},
    {"BusinessUnexpected", false, Business("/package", 99, "odd"), Event::kNone, false,
     "received business code 99, message: odd"},
    {"Business10OnTheTool", false, Business("/downloadtool", 10, "no such tool"), Event::kNone,
     false, "no such tool"},
    {"Business30OnTheTool", false, Business("/downloadtool", 30, "tool withdrawn"), Event::kNone,
     false, "received business code 30, message: tool withdrawn"},
    {"Business10OnWindowsVersions", false, Business("/windowsversions", 10, "unknown windows"),
     Event::kNone, false, "unknown windows"},
    // The server away and back within the retries.
    {"UnreachableThenBack", true, "[]", Event::kDownAtStart, true, "", true, false},
    {"GoneDuringTheTransferThenBack", true, PackageFault(R"("BytesPerSecond":{1/5})"),
     Event::kDownDuringTransfer, true, "", true, true},
    // Slow answers and a slow transfer are waited for.
    {"SlowServer", false,
     R"([{"Path":"/package","StallSeconds":4},)"
     R"({"Path":"/files/packages/*","Method":"GET","BytesPerSecond":{1/2}}])",
     Event::kNone, true, "", false, false},
    // Through a real proxy found once the server could not be reached, with a dropped
    // transfer resumed through it.
    {"ProxyWithADroppedTransfer", true, PackageFault(R"("DropAfterBytes":{2/5},"Times":1)"),
     Event::kProxyAndDownAtStart, true, "", true, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaultRun, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvar::e2e
