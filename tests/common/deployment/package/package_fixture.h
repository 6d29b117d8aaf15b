// A fresh machine with its product folder, small packages built from a fixture folder (by
// tolvar-pack, or raw for layouts tolvar-pack refuses), and the image tool in the tools folder:
// the host's real wimlib-imagex, or a stand-in script that exits with a chosen code.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/deployment/paths.h"
#include "common/localization/localization.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/machine_test.h"

namespace tolvar::deployment {

namespace fs = std::filesystem;

inline std::string BuildDir() {
  const char* build = std::getenv("TOLVAR_BUILD_DIR");
  return build ? build : ".";
}
inline std::string BuiltTool(const std::string& relative) { return BuildDir() + "/tools/" + relative; }

// Runs a host program; the test fails when it does not exit with 0.
inline std::string RunHost(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessStartInfo info;
  info.executable = program;
  info.arguments = arguments;
  auto outcome = platform::RunProcess(info);
  EXPECT_TRUE(outcome) << program << ": " << outcome.error().message();
  if (!outcome) return "";
  EXPECT_EQ(outcome->exitCode, 0) << program << " " << (arguments.empty() ? "" : arguments[0]) << ":\n"
                                  << outcome->standardOutput << outcome->standardError;
  return outcome->standardOutput;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline constexpr const char* kManifest =
    R"({"PackageFormatVersion": "1.0.0", "PackageVersion": "", "SizeOnDisk": 0})";
inline constexpr const char* kInstallConfig =
    R"({"Modules": [{"Name": "tv.ledger", "ExecutablePath": "ledger/ledger.exe"}]})";

// Packages shared by the tests of one program, built once.
struct PackageFixtures {
  std::string folder;
  std::string package;           // tolvar-pack, version 1.0.0: updater, a module, "café.txt"
  std::string withoutUpdater;    // the same layout without the updater (packed raw)

  static const PackageFixtures& Get() {
    static PackageFixtures fixtures = Build();
    return fixtures;
  }

  static PackageFixtures Build() {
    PackageFixtures f;
    std::string pattern = (fs::temp_directory_path() / "tolvar-packages-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    f.folder = pattern;
    const std::string source = f.folder + "/source";
    WriteFile(source + "/stratock/meta/install.json", kInstallConfig);
    WriteFile(source + "/stratock/meta/manifest.json", kManifest);
    WriteFile(source + "/docs/café.txt", "menu\n");
    fs::create_directories(source + "/empty");
    fs::create_directories(source + "/ledger");
    fs::copy_file(BuiltTool("tolvar-module/tolvar-module.exe"), source + "/ledger/ledger.exe");
    fs::copy_file(BuiltTool("tolvar-update/tolvar-update.exe"), source + "/stratock/tolvar-update.exe");
    f.package = f.folder + "/suite-1.0.0.wim.zst";
    RunHost(BuiltTool("tolvar-pack/tolvar-pack"),
            {"package", "--source", source, "--version", "1.0.0", "--output", f.package});

    fs::remove(source + "/stratock/tolvar-update.exe");
    f.withoutUpdater = f.folder + "/no-updater.wim.zst";
    RunHost("wimlib-imagex", {"capture", source, f.folder + "/no-updater.wim", "--compress=none"});
    RunHost("zstd", {"-q", "--rm", f.folder + "/no-updater.wim", "-o", f.withoutUpdater});
    // Constructed before the handler is registered, so it outlives the handler.
    static std::string created;
    created = f.folder;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(created, ignored);
    });
    return f;
  }
};

class PackageTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    product_ = fs::canonical(root_).string() + "/Program Files/Tolvar";
    SetCustomInstallationFolder(product_);
    localization::InitializeLocalizedTexts("en-us");
  }
  void TearDown() override {
    SetCustomInstallationFolder("");
    MachineTest::TearDown();
  }

  const PackageFixtures& fixtures() const { return PackageFixtures::Get(); }

  std::string ToolPath() const { return ToolsFolder() + "/wimlib-imagex.exe"; }

  // The host's wimlib-imagex as the machine's tool.
  void InstallRealTool() {
    fs::create_directories(ToolsFolder());
    fs::copy_file("/usr/bin/wimlib-imagex", ToolPath(), fs::copy_options::overwrite_existing);
  }
  // A stand-in tool: a script that runs `body`.
  void InstallScriptTool(const std::string& body) {
    WriteFile(ToolPath(), "#!/bin/sh\n" + body + "\n");
    fs::permissions(ToolPath(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // A copy of a fixture package in the downloaded folder, under `name`.
  std::string CopyPackage(const std::string& fixture, const std::string& name) {
    const std::string target = DownloadedSourceFolder() + "/" + name;
    fs::create_directories(DownloadedSourceFolder());
    fs::copy_file(fixture, target, fs::copy_options::overwrite_existing);
    return target;
  }

  bool Logged(const std::string& line) const {
    for (const auto& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool LoggedPrefix(const std::string& prefix) const {
    for (const auto& l : LogLines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  std::string product_;
};

}  // namespace tolvar::deployment
