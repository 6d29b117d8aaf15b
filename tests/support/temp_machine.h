// A fresh machine for the duration of a test (or suite). On the emulated machine it is a new
// machine in a temporary folder, made current for the process (TOLVAR_MACHINE_ROOT) while it
// lives. On Windows the machine is the real one (each test program runs in a Wine prefix of
// its own): the object is a temporary folder, and at its end it removes what tests leave on
// the machine (the product's registry keys and folders, the test settings, the updater
// service and its files, the installation lock).
#pragma once

#include <string>

#include "platform/machine.h"

namespace tolvar::testing {

class TempMachine {
 public:
  explicit TempMachine(const platform::MachineSetup& setup = {});
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  // A folder of the test's own: the machine root on the emulated machine.
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const;

 private:
  std::string root_;
  std::string previousRoot_;
  bool hadPreviousRoot_ = false;
};

}  // namespace tolvar::testing
