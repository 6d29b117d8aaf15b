// A fresh emulated machine in a temporary folder for the duration of a test (or suite): the
// process's TOLVAR_MACHINE_ROOT points at it while it lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/machine.h"

namespace tolvar::testing {

class TempMachine {
 public:
  explicit TempMachine(const platform::MachineSetup& setup = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-machine-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
    platform::ResetMachineCaches();
    auto status = platform::InitMachine(root_, setup);
    if (!status) throw std::runtime_error(status.error().message());
  }
  ~TempMachine() {
    unsetenv("TOLVAR_MACHINE_ROOT");
    platform::ResetMachineCaches();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  std::string root_;
};

}  // namespace tolvar::testing
