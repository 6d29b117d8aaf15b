// A fresh machine whose product folder holds whatever series a test lays out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment/series.h"
#include "platform/files.h"
#include "platform/process.h"
#include "ps/ps.h"
#include "support/machine_test.h"

namespace tolvar::deployment {

namespace fs = std::filesystem;

class SeriesTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The canonical text: running programs are placed by their resolved image paths.
    product_ = fs::canonical(root_).string() + "/Program Files/Tolvar";
    SetCustomInstallationFolder(product_);
  }
  void TearDown() override {
    for (platform::DWORD pid : started_) {
      (void)platform::TerminateProcess(pid, 1);
      (void)platform::WaitForProcess(pid);
    }
    SetRunningProcessesSource({});
    SetLatestLinkInterruption({});
    SetCustomInstallationFolder("");
    MachineTest::TearDown();
  }

  std::string Product(const std::string& name) const { return product_ + "/" + name; }

  // A series folder with the updater and, when given, an install.json.
  void MakeSerie(const std::string& name, const std::string& installJson = "") {
    WriteFile(Product(name) + "/stratock/tolvar-update.exe", "updater");
    if (!installJson.empty()) WriteFile(Product(name) + "/stratock/meta/install.json", installJson);
  }

  static void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Whether the path exists, without following a link.
  static bool Present(const std::string& path) {
    return fs::exists(fs::symlink_status(path));
  }

  // A process list of six programs that all run outside the product folder.
  void UseProcessesOutside() {
    SetRunningProcessesSource([]() -> Result<std::vector<Process>> {
      std::vector<Process> list;
      for (int i = 0; i < 6; ++i) {
        list.push_back({fmt::format("p{}.exe", i), fmt::format("/usr/bin/p{}.exe", i), 100 + i});
      }
      return list;
    });
  }

  // Starts a copy of a system program at `path`, and waits until the machine sees the
  // process with that image (the copy is executed only once the child has started).
  platform::DWORD StartProgramAt(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    platform::ProcessStartInfo info;
    info.executable = path;
    info.arguments = {"60"};
    auto pid = platform::CreateProcessW(info);
    EXPECT_TRUE(pid) << pid.error().message();
    if (!pid) return 0;
    started_.push_back(*pid);
    const std::string resolved = fs::canonical(path).string();
    for (int i = 0; i < 500; ++i) {
      auto image = ps::imagePath(static_cast<int>(*pid));
      if (image && *image == resolved) return *pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the program never ran from " << path;
    return *pid;
  }

  // Programs of the machine that run outside the product folder, so that the process list
  // is long enough to be trusted even in a bare container.
  void StartProgramsOutside() {
    for (int i = 0; i < 6; ++i) StartProgramAt(fmt::format("{}/Tools/idle{}.exe", root_, i));
  }

  template <typename T>
  static std::vector<T> Sorted(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values;
  }

  std::string product_;
  std::vector<platform::DWORD> started_;
};

}  // namespace tolvar::deployment
