/*
 * Prints the reason, flushed before the abort, so a broken check ends the process as a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

namespace tolvar::fuzz {

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tolvar::fuzz
