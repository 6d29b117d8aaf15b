// A fresh machine per test with the product folder in its applications folder, the folder
// caches forgotten, the texts loaded in English, and a `latest` folder to put package files in.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/localization/localization.h"
#include "support/machine_test.h"

namespace tolvar::testing {

// Waits with the real clock (other processes take real time) until `done` holds or ten
// seconds have passed.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ModuleTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    environment::ResetEnvironmentCachesForTests();
    deployment::SetCustomInstallationFolder("");
    localization::InitializeLocalizedTexts("en-us");
    std::filesystem::create_directories(deployment::LatestFolder());
  }
  void TearDown() override {
    environment::ResetEnvironmentCachesForTests();
    MachineTest::TearDown();
  }

  // `relative` below `latest`, with its folders created.
  static std::string InLatest(const std::string& relative) {
    std::filesystem::path path = std::filesystem::path(deployment::LatestFolder()) / relative;
    std::filesystem::create_directories(path.parent_path());
    return path.string();
  }
  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  bool LogHas(const std::string& line) const {
    for (const auto& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  int LogCount(const std::string& line) const {
    int n = 0;
    for (const auto& l : LogLines()) n += l == line ? 1 : 0;
    return n;
  }
};

}  // namespace tolvar::testing
