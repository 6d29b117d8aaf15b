// A fresh machine in a temporary folder for one test, made current for the process.
#pragma once

#include <string>

#include "platform/machine.h"

namespace tolvar::platform::testing {

class TempMachine {
 public:
  explicit TempMachine(const MachineSetup& setup = {});
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view relative) const;

 private:
  std::string root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// A fresh empty temporary folder of the host (removed by the caller).
std::string MakeTempFolder(std::string_view prefix);

// Whole-file text helpers.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

}  // namespace tolvar::platform::testing
