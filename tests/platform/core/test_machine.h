// A fresh machine for one test, made current for the process (see support/temp_machine.h: on
// Windows a temporary folder on the real machine, cleaned up afterwards).
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "support/temp_machine.h"

namespace tolvar::platform::testing {

class TempMachine {
 public:
  explicit TempMachine(const MachineSetup& setup = {}) : machine_(setup) {}

  const std::string& root() const { return machine_.root(); }
  std::string Path(std::string_view relative) const { return JoinPath(root(), relative); }

 private:
  tolvar::testing::TempMachine machine_;
};

// A fresh empty temporary folder of the host (removed by the caller).
std::string MakeHostTempFolder(std::string_view prefix);

// Whole-file text helpers.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

}  // namespace tolvar::platform::testing
