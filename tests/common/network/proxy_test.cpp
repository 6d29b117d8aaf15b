/*
 * Checks how a proxy is chosen and then used, from plain text rules up to real traffic. The first
 * tests hand environment values, proxy texts and PAC scripts directly to the functions that
 * interpret them. The traffic tests fetch from a local server through tinyproxy and read the
 * proxy's log, because a direct request would return the same body. The discovery tests write
 * Internet Settings values to a registry, let discovery choose from them and delete the values
 * again. Network state and registry outlive a single test, so the fixtures must put both back.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/network/api.h"
#include "common/network/http_client.h"
#include "common/network/network_fixture.h"
#include "common/network/network_internal.h"
#include "common/network/proxy.h"
#include "common/network/state.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace tolvar::network {
namespace {

using testing::NetworkTest;
using testing::ServerProcess;
using testing::TinyProxy;
using testing::WriteTextFile;

// The variables come from a reader function, so no case depends on the environment of the test
// process or changes it.
TEST(ProxyFromEnvironmentTest, FollowsThePlatformRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", "proxy:3128"}}, "http://example.com/x", "http://proxy:3128"},
      {{{"http_proxy", "http://low:1"}}, "http://example.com/x", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://example.com",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}}, "https://example.com", ""},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://example.com", "socks5://s:1080"},
      {{{"https_proxy", "p:1"}, {"HTTPS_PROXY", ""}}, "https://example.com", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://www.example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://badexample.com/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"no_proxy", ".example.com"}}, "http://example.com/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.org, example.com:8080"}}, "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + ::testing::PrintToString(c.env));
    auto reader = [&](const std::string& name) -> std::optional<std::string> {
      // A missing variable gives nullopt and an empty one gives an empty string; the https_proxy
      // case needs the second to show that empty counts as missing.
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(ProxyFromEnvironment(c.url, reader), c.proxy);
  }
}

TEST(ProxyTextTest, ConversionFilterAndPacResults) {
  // The text is split at "://"; without it the scheme is http and the whole text is the host.
  EXPECT_EQ(toProxyUrl("proxy.corp:8080"), (ProxyUrl{"http", "proxy.corp:8080"}));
  EXPECT_EQ(toProxyUrl("socks5://s:1080"), (ProxyUrl{"socks5", "s:1080"}));
  EXPECT_EQ(toProxyUrl("http=a:1;https=b:2"), (ProxyUrl{"http", "http=a:1;https=b:2"}));
  EXPECT_TRUE(isProxyFiltered("http://http=localhost:8080"));
  EXPECT_TRUE(isProxyFiltered("http://http=localhost"));
  // Without the scheme in front the same text passes the filter, so a caller also has to test the
  // converted address.
  EXPECT_FALSE(isProxyFiltered("http=localhost:8080"));
  EXPECT_FALSE(isProxyFiltered("proxy.corp:8080"));

  Logger silent;
  struct Case {
    std::string result;
    std::optional<ProxyUrl> proxy;
  };
  // Items are read from left to right. DIRECT and SOCKS end the search without a proxy, even when
  // a PROXY item follows, while HTTPS items and a PROXY without an address are passed over. In
  // "HTTPS h:443; PROXY p2:3128" the second item is therefore used. Having no value means a direct
  // connection.
  const std::vector<Case> cases = {
      {"PROXY p1:8080; DIRECT", ProxyUrl{"http", "p1:8080"}},
      {"DIRECT; PROXY p1:8080", std::nullopt},
      {"SOCKS s:1080; PROXY p1:8080", std::nullopt},
      {"HTTPS h:443; PROXY p2:3128", ProxyUrl{"http", "p2:3128"}},
      {" PROXY  https://p3:443 ", ProxyUrl{"https", "p3:443"}},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"PROXY ; PROXY p4:1", ProxyUrl{"http", "p4:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(proxyFromPacResult(c.result, silent), c.proxy);
  }
}

// The standard PAC functions as a script sees them, and the script's answer handed back as
// it is (the caller parses and logs it).
TEST(PacFunctionsTest, StandardFunctionsAndRawAnswers) {
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"return isPlainHostName('intranet') + ' ' + isPlainHostName('www.example.com');", "true false"},
      {"return dnsDomainIs('www.example.com', '.example.com') + ' ' +"
       " dnsDomainIs('www.example.org', '.example.com');",
       "true false"},
      {"return localHostOrDomainIs('www', 'www.example.com') + ' ' +"
       " localHostOrDomainIs('www.example.com', 'www.example.com') + ' ' +"
       " localHostOrDomainIs('ftp', 'www.example.com');",
       "true true false"},
      {"return dnsDomainLevels('www.example.com') + ' ' + dnsDomainLevels('intranet');", "2 0"},
      {"return shExpMatch('http://h/files/a.bin', '*/files/*') + ' ' + shExpMatch('a.b', 'a?b') +"
       " ' ' + shExpMatch('axxb', 'a?b') + ' ' + shExpMatch('a.txt', '*.bin');",
       "true true false false"},
      {"return isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0') + ' ' +"
       " isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0') + ' ' +"
       " isInNet('localhost', '127.0.0.0', '255.0.0.0');",
       "true false true"},
      {"return dnsResolve('127.0.0.1') + ' ' + dnsResolve('localhost') + ' ' +"
       " isResolvable('localhost') + ' ' + isResolvable('no-such-host.invalid');",
       "127.0.0.1 127.0.0.1 true false"},
      {"return /^[0-9]+[.][0-9]+[.][0-9]+[.][0-9]+$/.test(myIpAddress());", "true"},
      {"return weekdayRange('SUN', 'SAT') + ' ' + dateRange(1, 31) + ' ' + timeRange(0, 23) +"
       " ' ' + dateRange('JAN', 'DEC') + ' ' + weekdayRange('FOO');",
       "true true true true false"},
      {"return url + ' ' + host;", "http://h:8080/p?q=1 h:8080"},
      {"return 'SOCKS s:1080; PROXY p:1';", "SOCKS s:1080; PROXY p:1"},
      {"return 'DIRECT; PROXY p:1';", "DIRECT; PROXY p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string script = "function FindProxyForURL(url, host) {" + c.body + "}";
    // The check only loads the script; the call after it gets the script text again and evaluates
    // the function.
    ASSERT_TRUE(internal::CheckPacScript(script).has_value());
    // The host is passed on exactly as given, port included, which the case returning url and host
    // relies on.
    auto answer = internal::FindProxyForURL(script, "http://h:8080/p?q=1", "h:8080");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
  }
  // An URL is a value for the script, never script text.
  auto quoted = internal::FindProxyForURL("function FindProxyForURL(url, host) { return url; }",
                                          "http://h/?a=');throw 1;('", "h");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message();
  // Only the start is compared, since the quote in the URL may reach the script in an escaped
  // form. Had the URL been run as script text, its throw would have made the call fail.
  EXPECT_TRUE(quoted->starts_with("http://h/?a=")) << *quoted;
  // The missing closing brace is found on loading, before any address is asked for.
  EXPECT_FALSE(internal::CheckPacScript("function FindProxyForURL(url, host) {").has_value());
  // This script loads, so the failure appears only when the function is called, and comes back as
  // an error and not as an answer.
  auto thrown = internal::FindProxyForURL("function FindProxyForURL(u, h) { throw 'boom'; }", "http://h/", "h");
  EXPECT_FALSE(thrown.has_value());
}

TEST_F(NetworkTest, SocksPacItemIsLogged) {
  // SOCKS5 is treated like SOCKS: no proxy is returned, and the log is the only place that tells
  // why.
  EXPECT_EQ(proxyFromPacResult("SOCKS5 s:1", logger_), std::nullopt);
  EXPECT_NE(LogText().find("SOCKS protocol is not supported, fallback not using proxy"),
            std::string::npos);
}

// Real traffic through a real proxy: a fixed proxy tunnels every connection, a PAC script
// (from a local file or over HTTP) picks an ordinary proxy per request.
class ProxyTrafficTest : public NetworkTest {
 protected:
  // The base class creates the folders used here, so it has to run first. A port of 0 from either
  // program means that it did not start, and the test stops there.
  void SetUp() override {
    NetworkTest::SetUp();
    WriteTextFile(repo_ / "hello.txt", "hello");
    server_ = std::make_unique<ServerProcess>(repo_.string());
    ASSERT_NE(server_->port(), 0);
    proxy_ = std::make_unique<TinyProxy>(folder_);
    ASSERT_NE(proxy_->port(), 0) << "tinyproxy did not start";
  }

  // GETs hello.txt through the transport.
  HttpResponse Fetch(const std::shared_ptr<Transport>& transport) {
    // Uses a client of its own with the given transport, so the shared client and its proxy stay
    // untouched.
    HttpRequest request;
    request.url = server_->url() + "/files/hello.txt";
    return HttpClient(transport).Do(request, logger_);
  }
  std::string Pac(const std::string& body) {
    return "function FindProxyForURL(url, host) {" + body + "}";
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<TinyProxy> proxy_;
};

// The proxy's log line of a request through a tunnelling transport: a tunnel where the
// platform's client tunnels plain http, else the request itself in absolute form.
std::string TunnelledRequestLine(const ServerProcess& server, const std::string& method,
                                 const std::string& path) {
  return kTunnelsPlainHttp ? "CONNECT 127.0.0.1:" + std::to_string(server.port())
                           : method + " " + server.url() + path;
}

TEST_F(ProxyTrafficTest, FixedProxyTunnelsEveryConnection) {
  // The address has no scheme here, so this also covers the default of http.
  auto transport = transportFromFixedProxyUrl(proxy_->address(), logger_);
  ASSERT_TRUE(transport);
  HttpResponse response = Fetch(transport);
  ASSERT_FALSE(response.error) << response.error->message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "hello");
  EXPECT_NE(proxy_->Log().find(TunnelledRequestLine(*server_, "GET", "/files/hello.txt")), std::string::npos)
      << proxy_->Log();

  // A proxy that is not there is a transport failure, not a direct connection.
  auto dead = transportFromFixedProxyUrl("127.0.0.1:" + std::to_string(testing::FreePort()), logger_);
  // The server itself is still reachable, so a silent fallback to a direct connection would
  // succeed and be noticed.
  EXPECT_TRUE(Fetch(dead).TransportFailed());

  // A filtered address gives no transport at all, leaving the caller free to try another source.
  EXPECT_FALSE(transportFromFixedProxyUrl("http://http=localhost:8080", logger_));
  EXPECT_NE(LogText().find("proxy url http://http=localhost:8080 has been filtered"),
            std::string::npos);
}

TEST_F(ProxyTrafficTest, PacScriptFromFileOrUrlChoosesTheProxy) {
  std::string script = Pac("if (isPlainHostName(host)) return 'DIRECT';"
                           "if (shExpMatch(url, '*/files/*')) return 'PROXY " +
                           proxy_->address() + "; DIRECT'; return 'DIRECT';");
  WriteTextFile(folder_ / "local.pac", script);
  WriteTextFile(repo_ / "served.pac", script);
  // The absolute form shows that the request went through the proxy as an ordinary one; a tunnel
  // would have left a CONNECT line.
  std::string getLine = "GET " + server_->url() + "/files/hello.txt";

  for (std::string location : {(folder_ / "local.pac").string(), server_->url() + "/files/served.pac"}) {
    SCOPED_TRACE(location);
    // Both rounds share one proxy and its growing log, so the lines already there are counted
    // first: none in the first round, one in the second.
    size_t before = 0;
    for (size_t pos = proxy_->Log().find(getLine); pos != std::string::npos;
         pos = proxy_->Log().find(getLine, pos + 1)) {
      ++before;
    }
    auto transport = transportFromPacFile(location, logger_);
    ASSERT_TRUE(transport);
    // ProxyFor only evaluates the script and sends nothing, so these two checks add no line to the
    // proxy's log.
    EXPECT_EQ(transport->ProxyFor(server_->url() + "/files/hello.txt", logger_).proxyUrl,
              "http://" + proxy_->address());
    EXPECT_EQ(transport->ProxyFor(server_->url() + "/info/hello.txt", logger_).proxyUrl, "");
    HttpResponse response = Fetch(transport);
    ASSERT_FALSE(response.error) << response.error->message();
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "hello");
    size_t after = 0;
    for (size_t pos = proxy_->Log().find(getLine); pos != std::string::npos;
         pos = proxy_->Log().find(getLine, pos + 1)) {
      ++after;
    }
    // Exactly one more line: the fetch went through the proxy once. Loading the script over HTTP
    // cannot disturb the count, as the line searched for names hello.txt.
    EXPECT_EQ(after, before + 1) << proxy_->Log();
  }
}

TEST_F(ProxyTrafficTest, BrokenPacScriptsMeanDirectOrNoTransport) {
  // A script that throws: the request goes direct and the failure is logged.
  WriteTextFile(folder_ / "throws.pac", Pac("throw 'boom';"));
  // The script is valid and throws only when called, so a transport is created and the failure
  // shows up per request.
  auto throwing = transportFromPacFile((folder_ / "throws.pac").string(), logger_);
  ASSERT_TRUE(throwing);
  HttpResponse response = Fetch(throwing);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(LogText().find("could not find proxy for request at " + server_->url() +
                           "/files/hello.txt, fallback not using proxy: "),
            std::string::npos);
  // Garbage results go direct as well.
  WriteTextFile(folder_ / "garbage.pac", Pac("return 42;"));
  auto garbage = transportFromPacFile((folder_ / "garbage.pac").string(), logger_);
  ASSERT_TRUE(garbage);
  // The script answers with a number and no proxy item can be read from it, which counts as direct
  // and not as a failure.
  EXPECT_EQ(garbage->ProxyFor(server_->url() + "/x", logger_).proxyUrl, "");
  EXPECT_EQ(Fetch(garbage).status, 200);

  // Scripts that cannot be loaded give no transport.
  WriteTextFile(folder_ / "syntax.pac", "function FindProxyForURL(url, host) {");
  // A script that does not parse is refused on loading, unlike the two above that fail on use.
  EXPECT_FALSE(transportFromPacFile((folder_ / "syntax.pac").string(), logger_));
  EXPECT_NE(LogText().find("could not parse local PAC file at " + (folder_ / "syntax.pac").string()),
            std::string::npos);
  // The PAC address is answered with a 404, and the status ends up in the log text as the reason.
  EXPECT_FALSE(transportFromPacFile(server_->url() + "/files/missing.pac", logger_));
  EXPECT_NE(LogText().find("could not parse network PAC file at " + server_->url() +
                           "/files/missing.pac: received status code 404"),
            std::string::npos);
  // Covers the whole test: both successful fetches bypassed the running proxy.
  EXPECT_EQ(proxy_->Log().find("GET " + server_->url()), std::string::npos);
}

// The first transport failure discovers a proxy once; every later attempt goes through it.
TEST_F(ProxyTrafficTest, FirstFailureSwitchesTheSharedClientToTheDiscoveredProxy) {
  ScopedFakeClock clock;
  // Counted on the request's thread and read by the test thread, hence atomic.
  std::atomic<int> discoveries = 0;
  SetProxyDiscoveryForTests([&](const Logger& logger) {
    ++discoveries;
    return transportFromFixedProxyUrl(proxy_->address(), logger);
  });
  int port = testing::FreePort();
  env_.Set("NORVANE_STRATOCK_SERVER_HOST", "http://127.0.0.1:" + std::to_string(port));
  WriteTextFile(repo_ / "catalogue.json", R"({"WindowsVersions": []})");

  // Starts as an error, so a request that never stored a result cannot pass for a success.
  Result<std::vector<WindowsManagedVersion>> result = Error("not run");
  CancellationToken token;
  std::thread request([&] { result = SendWindowsVersionsRequest(token, {}, logger_); });
  // A pause of 3 seconds means that the direct attempt has failed, discovery has run and an
  // attempt through the proxy has failed too. The server is started only after that, so the answer
  // must have come through the proxy.
  if (!testing::AwaitFakeSleep(clock.clock(), std::chrono::seconds(3))) {
    // The retry would never end by itself, and FAIL leaves the test at once. The thread therefore
    // has to be cancelled and joined first, or its destructor would terminate the process.
    token.Cancel();
    request.join();
    FAIL() << "the request was not retried through the proxy: "
           << (result ? std::string("it succeeded") : result.error().message()) << "\n" << LogText();
  }
  // Has to use the port chosen earlier, because the request keeps trying that address.
  ServerProcess late(repo_.string(), port);
  ASSERT_EQ(late.port(), port);
  request.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(discoveries, 1);
  EXPECT_NE(proxy_->Log().find(TunnelledRequestLine(late, "POST", "/windowsversions")),
            std::string::npos)
      << proxy_->Log();
  // The discovered transport stays in the shared client after the request, so later requests use
  // the proxy from their first attempt.
  EXPECT_NE(SharedClient()->transport(), nullptr);
  EXPECT_EQ(SharedClient()->transport()->ProxyFor("http://any/", logger_).proxyUrl,
            "http://" + proxy_->address());
}

// Discovery from the Internet Settings of the emulated machine's registry.
class ProxyDiscoveryTest : public NetworkTest {
 protected:
  // The new machine root is set before the caches are dropped, so whatever is read next belongs to
  // this test's folder.
  void SetUp() override {
    NetworkTest::SetUp();
    root_ = (folder_ / "machine").string();
    env_.Set("TOLVAR_MACHINE_ROOT", root_);
    platform::ResetMachineCaches();
    ASSERT_TRUE(testing::InitMachineForTests(root_).has_value());
  }
  // Values are removed while the machine root is still in place; the base class then deletes the
  // folder that contains it.
  void TearDown() override {
    // The Windows build's machine is the test program's Wine prefix, shared by its tests.
    for (const auto& [root, key, name] : written_) {
      // A value may be listed several times or already be deleted by the test, so failing to open
      // or delete it is ignored. Only values are removed; the keys stay.
      if (auto handle = platform::RegOpenKeyExW(root, key, platform::RegAccess::AllAccess,
                                                platform::RegView::Native)) {
        (void)platform::RegDeleteValueW(*handle, name);
      }
    }
    platform::ResetMachineCaches();
    NetworkTest::TearDown();
  }
  // Creates the key when it is missing and notes the value for TearDown only after it was written.
  // The assertions leave this helper only, not the calling test.
  void Set(platform::HKEY_ROOT root, const std::string& key, const std::string& name,
           const platform::RegValue& value) {
    auto handle = platform::RegCreateKeyExW(root, key, platform::RegAccess::AllAccess,
                                            platform::RegView::Native);
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    ASSERT_TRUE(platform::RegSetValueExW(*handle, name, value).has_value());
    written_.emplace_back(root, key, name);
  }
  // Root, key and value name of each value written through Set, in the order of writing.
  std::vector<std::tuple<platform::HKEY_ROOT, std::string, std::string>> written_;
  // The path is the same in each hive; under HKEY_USERS the name of the hive goes in front of it.
  static constexpr const char* kSettings =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  std::string root_;
};

TEST_F(ProxyDiscoveryTest, KeysSkipDefaultAndClassesHives) {
  using platform::HKEY_ROOT;
  using platform::RegValue;
  std::string hive = "S-1-5-21-42-1001";
  // A user's hive that is not the current user's. Windows only makes one by loading a hive
  // file; the emulated machine and Wine let a key be made under HKEY_USERS directly.
  if (!platform::RegCreateKeyExW(HKEY_ROOT::USERS, hive, platform::RegAccess::AllAccess,
                                 platform::RegView::Native)) {
    GTEST_SKIP() << "no user hive can be made under HKEY_USERS here (Windows loads hive files)";
  }
  // Each decoy carries its own server text, so a wrong choice can be told from the result:
  // "default:1", "classes:1" or "disabled:1". This one is enabled and would be usable if the hive
  // were not skipped.
  Set(HKEY_ROOT::USERS, ".DEFAULT\\" + std::string(kSettings), "ProxyEnable", RegValue::Dword(1));
  Set(HKEY_ROOT::USERS, ".DEFAULT\\" + std::string(kSettings), "ProxyServer", RegValue::Sz("default:1"));
  auto current = utils::GetRegistryStringValue("HKEY_CURRENT_USER", kSettings, "ProxyServer", false);
  // Tests in turn that the read succeeded, that the value exists and that it is the text just
  // written under .DEFAULT. If so, the current user's key would rightly supply default:1 and hide
  // the proxy this test is looking for, so both values are deleted.
  if (current && *current && **current == "default:1") {
    testing::NoteWineDeparture("HKEY_USERS\\.DEFAULT is the current user's hive (on Windows the system "
                               "account's): the .DEFAULT case is left out");
    auto handle = platform::RegOpenKeyExW(HKEY_ROOT::USERS, ".DEFAULT\\" + std::string(kSettings),
                                          platform::RegAccess::AllAccess, platform::RegView::Native);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(platform::RegDeleteValueW(*handle, "ProxyEnable").has_value());
    ASSERT_TRUE(platform::RegDeleteValueW(*handle, "ProxyServer").has_value());
  }
  Set(HKEY_ROOT::USERS, hive + "_Classes\\" + std::string(kSettings), "ProxyEnable", RegValue::Dword(1));
  Set(HKEY_ROOT::USERS, hive + "_Classes\\" + std::string(kSettings), "ProxyServer", RegValue::Sz("classes:1"));
  // Hive names are compared without case.
  Set(HKEY_ROOT::USERS, "S-1-5-21-42-1002_CLASSES\\" + std::string(kSettings), "ProxyEnable", RegValue::Dword(1));
  // A server text with ProxyEnable 0 must be passed over, although this key comes before the user
  // hives.
  Set(HKEY_ROOT::LOCAL_MACHINE, kSettings, "ProxyEnable", RegValue::Dword(0));
  Set(HKEY_ROOT::LOCAL_MACHINE, kSettings, "ProxyServer", RegValue::Sz("disabled:1"));
  // The only enabled proxy in a hive that counts, and it comes after the two fixed keys, so the
  // search has to go on past them.
  Set(HKEY_ROOT::USERS, hive + "\\" + std::string(kSettings), "ProxyEnable", RegValue::Dword(1));
  Set(HKEY_ROOT::USERS, hive + "\\" + std::string(kSettings), "ProxyServer", RegValue::Sz("10.0.0.5:3128"));

  // Key names are compared without case: the default hive is listed as ".DEFAULT" by Windows.
  auto users = utils::GetRegistrySubKeyNames("HKEY_USERS", "", false);
  ASSERT_TRUE(users.has_value()) << users.error().message();
  for (const auto& user : *users) {
    if (utils::AsciiLower(user) == ".default" && user != ".DEFAULT") {
      testing::NoteWineDeparture("HKEY_USERS lists the default hive as \"" + user +
                                 "\", not \".DEFAULT\": the hive names are compared without case");
    }
  }
  auto keys = retrieveInternetSettingsRegistryKeys(logger_);
  // A lower bound, since the machine may have hives of other users. The two fixed keys and the
  // hive made here are the three that must be present.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], (InternetSettingsKey{"HKEY_CURRENT_USER", kSettings}));
  EXPECT_EQ(keys[1], (InternetSettingsKey{"HKEY_LOCAL_MACHINE", kSettings}));
  // The names are lowered before comparing, otherwise a hive listed as ".Default" or "_CLASSES"
  // would slip through this check.
  for (size_t i = 2; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].root, "HKEY_USERS");
    EXPECT_FALSE(utils::AsciiLower(keys[i].key).starts_with(".default\\")) << keys[i].key;
    EXPECT_EQ(utils::AsciiLower(keys[i].key).find("_classes\\"), std::string::npos) << keys[i].key;
  }
  EXPECT_NE(std::find(keys.begin(), keys.end(),
                      InternetSettingsKey{"HKEY_USERS", hive + "\\" + kSettings}),
            keys.end());

  // The registry text is returned as stored; the scheme is added only when the transport is built,
  // as the choice below shows.
  EXPECT_EQ(tryRetrieveInternetSettingsProxy(keys, logger_), "10.0.0.5:3128");
  auto transport = tryInitializeProxyTransport(logger_);
  ASSERT_TRUE(transport);
  ProxyChoice choice = transport->ProxyFor("https://example.com/", logger_);
  EXPECT_EQ(choice.proxyUrl, "http://10.0.0.5:3128");
  // A fixed proxy is used with a tunnel, in contrast to one chosen by a PAC script.
  EXPECT_TRUE(choice.tunnel);
  EXPECT_NE(LogText().find("custom proxy settings have been detected, using proxy url 10.0.0.5:3128"),
            std::string::npos);

  // The environment's proxy wins: the registry is not consulted.
  env_.Set("HTTPS_PROXY", "http://env:1");
  // The registry still holds a usable proxy, so getting no transport here is due to the variable
  // alone.
  EXPECT_FALSE(tryInitializeProxyTransport(logger_));
}

// The filter applies to the registry text and to the address it converts to: a per-protocol
// text without a scheme must not become the proxy "http://http=localhost:8888".
TEST_F(ProxyDiscoveryTest, FilteredProxyFallsBackToThePacLocation) {
  using platform::HKEY_ROOT;
  using platform::RegValue;
  WriteTextFile(folder_ / "corp.pac", "function FindProxyForURL(u, h) { return 'PROXY pac:8080'; }");
  Set(HKEY_ROOT::CURRENT_USER, kSettings, "ProxyEnable", RegValue::Dword(1));
  // The script location is under another root than the filtered proxy, so the search for it must
  // cover the other keys and not stop at the one with the proxy.
  Set(HKEY_ROOT::LOCAL_MACHINE, kSettings, "AutoConfigURL", RegValue::Sz((folder_ / "corp.pac").string()));

  for (const char* proxyServer : {"http://http=localhost:8080", "http=localhost:8888", "http=localhost"}) {
    SCOPED_TRACE(proxyServer);
    Set(HKEY_ROOT::CURRENT_USER, kSettings, "ProxyServer", RegValue::Sz(proxyServer));
    auto transport = tryInitializeProxyTransport(logger_);
    ASSERT_TRUE(transport);
    ProxyChoice choice = transport->ProxyFor("http://example.com/", logger_);
    EXPECT_EQ(choice.proxyUrl, "http://pac:8080");
    // The script's proxy is an ordinary one, which also shows that the choice did not come from a
    // fixed proxy.
    EXPECT_FALSE(choice.tunnel);
    std::string log = LogText();
    // The log names the text as stored in the registry, not the converted address. The log grows
    // over the rounds, but each round searches for its own text.
    EXPECT_NE(log.find(std::string("proxy url ") + proxyServer + " has been filtered"), std::string::npos);
    EXPECT_NE(log.find("custom pac file has been detected at path " + (folder_ / "corp.pac").string()),
              std::string::npos);
  }
  // Only the filtered addresses: a plain host and port is a proxy.
  EXPECT_TRUE(transportFromFixedProxyUrl("proxy.corp:8080", logger_));
}

}  // namespace
}  // namespace tolvar::network

// The PAC library keeps one small allocation of its own for the life of the process; the leak
// checker of the sanitizer build is told to ignore it (and only it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }
