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
#include "support/log_lines.h"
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
    return testing::LogLinesOf(logPath_);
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
