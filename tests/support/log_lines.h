// What a test reads of a log the engine wrote.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace tolvar::testing {

// The lines of the log at `path`, without their time stamps.
inline std::vector<std::string> LogLinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto arrow = line.find(" -> ");
    lines.push_back(arrow == std::string::npos ? line : line.substr(arrow + 4));
  }
  return lines;
}

}  // namespace tolvar::testing
