// Feeds arbitrary bytes to the install.json and manifest.json loaders. Besides crashes, it
// checks that whatever loads writes back to a document that loads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/model/model.h"

namespace {

template <typename Record>
void Check(std::string_view bytes) {
  auto first = tolvar::json::Unmarshal<Record>(bytes);
  if (!first) return;
  std::string written = tolvar::json::Marshal(*first);
  auto second = tolvar::json::Unmarshal<Record>(written);
  if (!second || !(*second == *first)) std::abort();
  if (tolvar::json::Marshal(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Check<tolvar::model::InstallationConfig>(bytes);
  } else {
    Check<tolvar::model::Manifest>(bytes);
  }
  return 0;
}
