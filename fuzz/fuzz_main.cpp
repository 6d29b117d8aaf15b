// The libFuzzer program of one target; TOLVAR_FUZZ_FUNCTION names its entry function.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tolvar::fuzz::TOLVAR_FUZZ_FUNCTION(data, size);
  return 0;
}
