// A test fixture with a fresh emulated machine per test, in a folder of its own that is
// removed afterwards, and a file logger inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/logger.h"
#include "support/temp_machine.h"

namespace tolvar::testing {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<TempMachine>();
    root_ = machine_->root();
    logPath_ = machine_->path("test.log");
    logger_ = Logger::FileLogger(logPath_);
  }
  void TearDown() override { machine_.reset(); }

  // The log lines written so far, without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto arrow = line.find(" -> ");
      lines.push_back(arrow == std::string::npos ? line : line.substr(arrow + 4));
    }
    return lines;
  }
  void ClearLog() { std::filesystem::remove(logPath_); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<TempMachine> machine_;
  std::string root_;
  std::string logPath_;
  Logger logger_;
};

}  // namespace tolvar::testing
