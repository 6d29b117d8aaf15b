// A fresh emulated machine per test, in a folder of its own that is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/utils/logger.h"
#include "platform/machine.h"

namespace tolvar::testing {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The counter separates tests within one process, the random number separates processes
    // running side by side.
    root_ = std::filesystem::temp_directory_path() /
            ("tolvar-" + std::string(info->name()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_);
    // Set before the machine is initialised; child processes inherit the variable by default.
    setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
    // Drops what an earlier test cached, before the new root is opened.
    platform::ResetMachineCaches();
    ASSERT_TRUE(platform::InitMachine(root_.string(), {}));
    logPath_ = (root_ / "test.log").string();
    logger_ = Logger::FileLogger(logPath_);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a leftover file does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The log lines written so far, without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Cuts after the first arrow, which is 4 characters long; later arrows stay in the text. A
      // line without one is kept whole.
      auto arrow = line.find(" -> ");
      lines.push_back(arrow == std::string::npos ? line : line.substr(arrow + 4));
    }
    return lines;
  }
  // Later lines must create the file again; until then LogLines() is empty.
  void ClearLog() { std::filesystem::remove(logPath_); }

  std::filesystem::path root_;
  std::string logPath_;
  Logger logger_;
};

}  // namespace tolvar::testing
