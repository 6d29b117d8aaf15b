// The entry of every test program: gtest's, on an emulated machine of the program's own unless
// the caller named one, so that no test reaches the shared default machine of the user's
// profile, which every other test program running at the same time would see too. Helpers the
// program starts inherit the choice. On Windows the machine is the real one (each test program
// runs in a Wine prefix of its own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string ownRoot;
  if (!::testing::GTEST_FLAG(list_tests) && tolvar::testing::MachineFactsFollowSetup() &&
      std::getenv("TOLVAR_MACHINE_ROOT") == nullptr) {
    ownRoot = tolvar::testing::MakeTempFolder("tolvar-test-machine-");
    tolvar::testing::SetEnv("TOLVAR_MACHINE_ROOT", ownRoot);
  }
  const int result = RUN_ALL_TESTS();
  if (!ownRoot.empty()) tolvar::testing::RemoveTree(ownRoot);
  return result;
}
