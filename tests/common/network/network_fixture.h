// Test support for the server communication: a repository served by the real tolvar-server,
// a real proxy (tinyproxy) on loopback, a log file to read back, and environment variables
// restored after each test. The server and the proxy are programs of the Linux host, also for
// the Windows build under Wine (support/host).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/network/state.h"
#include "common/utils/logger.h"
#include "platform/process.h"
#include "support/host/host.h"
#include "tools/server/server_process.h"

namespace tolvar::testing {

namespace fs = std::filesystem;

inline void WriteTextFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline fs::path MakeTempFolder(const std::string& prefix) {
  fs::path path = fs::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
  fs::create_directories(path);
  return path;
}

// Waits until the fake clock has slept `fakeTime` (a request retrying in its pauses), at most
// `limit` of real time: false when it did not, so that a request that never retries fails the
// test instead of keeping it waiting.
inline bool AwaitFakeSleep(FakeClock& clock, Clock::Duration fakeTime,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (clock.Slept() < fakeTime) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) SetEnvironmentForTests(name, value);
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = platform::GetEnvironmentVariableW(name);
    SetEnvironmentForTests(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// tinyproxy on a free loopback port, logging every request to a file.
class TinyProxy {
 public:
  explicit TinyProxy(const fs::path& folder) : folder_(folder) {
    if (UnderWine()) {
      // Wine's WinHTTP sends a request to a proxy in origin form ("GET /path") when the proxy
      // has the host name of the target, whatever the ports; the proxy then refuses it.
      listen_ = "127.0.0.2";
      NoteWineDeparture("a proxy on the target's host name gets origin-form requests from WinHTTP: "
                        "the proxy listens on 127.0.0.2, the server on 127.0.0.1");
    }
    port_ = FreePort();
    WriteTextFile(folder_ / "tinyproxy.conf",
                  "Port " + std::to_string(port_) + "\nListen " + listen_ +
                      "\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                      "LogLevel Info\nLogFile \"" +
                      HostPath((folder_ / "tinyproxy.log").string()) + "\"\n");
    if (!child_.Start({"/usr/bin/tinyproxy", "-d", "-c", HostPath((folder_ / "tinyproxy.conf").string())})) {
      port_ = 0;
      return;
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 500; ++i) {
      if (PortAnswers(port_, listen_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = 0;
  }
  int port() const { return port_; }
  std::string address() const { return listen_ + ":" + std::to_string(port_); }
  std::string Log() const { return ReadTextFile(folder_ / "tinyproxy.log"); }

 private:
  fs::path folder_;
  ChildProcess child_;
  std::string listen_ = "127.0.0.1";
  int port_ = 0;
};

// A fresh network state, a temporary folder with a repository, and a log file.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network::ResetNetworkStateForTests();
    for (const char* name : {"NORVANE_STRATOCK_SERVER_HOST", "HTTP_PROXY", "HTTPS_PROXY",
                             "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Set(name, std::nullopt);
    }
    folder_ = MakeTempFolder("tolvar-network-test-");
    repo_ = folder_ / "repo";
    logger_ = Logger::FileLogger((folder_ / "run.log").string());
  }
  void TearDown() override {
    network::ResetNetworkStateForTests();
    fs::remove_all(folder_);
  }
  std::string LogText() const { return ReadTextFile(folder_ / "run.log"); }
  void UseServer(const ServerProcess& server) {
    env_.Set("NORVANE_STRATOCK_SERVER_HOST", server.url());
  }

  ScopedEnv env_;
  fs::path folder_;
  fs::path repo_;
  Logger logger_;
};

}  // namespace tolvar::testing
