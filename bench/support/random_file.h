// A file of pseudo-random bytes in the temporary folder, made once per process: the input of
// the benchmarks that read a whole file (digests, the downloaded file's check).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/utils/files.h"
#include "platform/files.h"

namespace tolvar::bench {

inline std::string MakeRandomFile(const std::string& name, size_t size) {
  std::string path = platform::JoinPath(std::filesystem::temp_directory_path().string(), name);
  std::vector<uint8_t> data(size);
  uint32_t x = 2463534242u;  // xorshift32: fast, and not compressible by the file system
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  if (!utils::Write(path, data)) std::abort();
  return path;
}

}  // namespace tolvar::bench
