// Test support: the real tolvar-server (a program of the Linux host) on a free loopback port,
// serving a repository folder.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/host/host.h"

namespace tolvar::testing {

inline std::string TolvarServerPath() { return HostBuildDir() + "/tools/tolvar-server/tolvar-server"; }

class ServerProcess {
 public:
  // Starts the server on `repo` (a path of this test program), with `options` after the
  // others; port() is 0 when it did not start.
  explicit ServerProcess(const std::string& repo, int port = 0, int maxSeconds = 120,
                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> command = {TolvarServerPath(), "--repo", HostPath(repo),
                                        "--port", std::to_string(port),
                                        "--max-seconds", std::to_string(maxSeconds)};
    command.insert(command.end(), options.begin(), options.end());
    if (!child_.Start(command)) return;
    firstLine_ = child_.ReadLine();
    auto colon = firstLine_.rfind(':');
    if (firstLine_.starts_with("listening on http://127.0.0.1:") && colon != std::string::npos) {
      port_ = std::atoi(firstLine_.c_str() + colon + 1);
    }
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& firstLine() const { return firstLine_; }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
  std::string firstLine_;
  int port_ = 0;
};

}  // namespace tolvar::testing
