#include "test_machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace tolvar::platform::testing {

std::string MakeTempFolder(std::string_view prefix) {
  std::string pattern = JoinPath(std::filesystem::temp_directory_path().string(), std::string(prefix) + "XXXXXX");
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

TempMachine::TempMachine(const MachineSetup& setup) : root_(MakeTempFolder("tolvar-machine-")) {
  if (const char* env = std::getenv("TOLVAR_MACHINE_ROOT")) {
    previous_ = env;
    hadPrevious_ = true;
  }
  auto status = InitMachine(root_, setup);
  EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message());
  setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
  ResetMachineCaches();
}

TempMachine::~TempMachine() {
  if (hadPrevious_) {
    setenv("TOLVAR_MACHINE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("TOLVAR_MACHINE_ROOT");
  }
  ResetMachineCaches();
  std::error_code ec;
  // Attributes that refuse removal are cleared first.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)SetFileAttributesW(it->path().string(), 0);
  }
  std::filesystem::remove_all(root_, ec);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string TempMachine::Path(std::string_view relative) const { return JoinPath(root_, relative); }

}  // namespace tolvar::platform::testing
