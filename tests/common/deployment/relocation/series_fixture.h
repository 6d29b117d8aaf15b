// A fresh machine whose product folder holds series laid out by hand, as a deployment leaves
// them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "platform/files.h"
#include "support/machine_test.h"

namespace tolvar::testing {

class SeriesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    environment::ResetEnvironmentCachesForTests();
    deployment::SetCustomInstallationFolder("");
    product_ = deployment::ProductFolder();
  }
  void TearDown() override {
    environment::ResetEnvironmentCachesForTests();
    MachineTest::TearDown();
  }

  // The path below the product folder.
  std::string At(const std::string& relative) const { return product_ + "/" + relative; }

  // Writes a file below the product folder, creating its folders.
  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::path path = At(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // A series folder with the updater and the bootstrapper, and `latest` pointing at it.
  void DeploySeries(const std::string& name) const {
    WriteFile(name + "/stratock/tolvar-update.exe", "updater of " + name);
    WriteFile(name + "/stratock/tolvar-boot.exe", "bootstrapper of " + name);
    auto linked = platform::CreateSymbolicLinkW(deployment::LatestFolder(), At(name));
    ASSERT_TRUE(linked) << linked.error().message();
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  std::string product_;
};

}  // namespace tolvar::testing
