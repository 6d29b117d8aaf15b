/*
 * Points the process at a new emulated machine by setting TOLVAR_MACHINE_ROOT, and puts the
 * earlier value back at the end, so machines can nest if destroyed in reverse order.
 */
#include "support/temp_machine.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/files.h"
#include "support/test_support.h"

namespace tolvar::testing {

TempMachine::TempMachine(const platform::MachineSetup& setup) : root_(MakeTempFolder("tolvar-machine-")) {
  if (const char* previous = std::getenv("TOLVAR_MACHINE_ROOT")) {
    previousRoot_ = previous;
    hadPreviousRoot_ = true;
  }
  SetEnv("TOLVAR_MACHINE_ROOT", root_);
  platform::ResetMachineCaches();
  auto status = platform::InitMachine(root_, setup);
  if (!status) throw std::runtime_error(status.error().message());
}

TempMachine::~TempMachine() {
  // An earlier empty value differs from an unset variable, hence the separate flag.
  if (hadPreviousRoot_) {
    SetEnv("TOLVAR_MACHINE_ROOT", previousRoot_);
  } else {
    UnsetEnv("TOLVAR_MACHINE_ROOT");
  }
  platform::ResetMachineCaches();
  RemoveTree(root_);
}

std::string TempMachine::path(const std::string& relative) const { return platform::JoinPath(root_, relative); }

}  // namespace tolvar::testing
