// A prerequisite installer for the tests.
//   module_test_prereq EXIT_CODE [ROOT KEY VALUE_NAME NUMBER [32]]
// Stores NUMBER (DWORD) under ROOT\KEY as VALUE_NAME (32-bit view when "32" follows), then
// ends with EXIT_CODE (any 32-bit value, negative ones included).
//   module_test_prereq hang
// Never ends by itself (within ten minutes): an installer that hangs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/utils/logger.h"
#include "common/utils/registry.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s EXIT_CODE [ROOT KEY VALUE_NAME NUMBER [32]]\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 1;
  }
  const long long code = std::strtoll(argv[1], nullptr, 10);
  if (argc >= 6) {
    const bool use32 = argc == 7 && std::string(argv[6]) == "32";
    auto status = tolvar::utils::SetRegistryValue(argv[2], argv[3], argv[4], "DWORD", true,
                                                  argv[5], false, use32, tolvar::Logger());
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().message().c_str());
      return 2;
    }
  }
  tolvar::platform::ExitProcess(static_cast<tolvar::platform::UINT>(code));
}
