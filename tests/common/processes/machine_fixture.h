// A fresh emulated machine per test, in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/machine.h"
#include "platform/process.h"

namespace tolvar::testing {

// Gives each test its own root folder, named in TOLVAR_MACHINE_ROOT. A derived SetUp has to call
// this one before it uses root_.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the counter the tests within
    // one: "tolvar-ps-4711-0", then "tolvar-ps-4711-1".
    root_ = (std::filesystem::temp_directory_path() /
             ("tolvar-ps-" + std::to_string(platform::GetCurrentProcessId()) + "-" +
              std::to_string(counter++)))
                .string();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
    platform::ResetMachineCaches();
    auto status = platform::InitMachine(root_, {});
    ASSERT_TRUE(status) << status.error().message();
  }

  void TearDown() override {
    // With an error code passed in, a failed deletion does not throw out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Binary mode keeps line ends as stored; an unopenable file reads as empty.
  static std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::string root_;
};

}  // namespace tolvar::testing
