// install.json and manifest.json as the loaders read them. Besides crashes, whatever loads
// must write back to a document that loads to the same record and writes the same text.
#include <string>

#include "common/model/model.h"
#include "fuzz/targets.h"

namespace tolvar::fuzz {
namespace {

template <typename Record>
int Check(std::string_view bytes) {
  auto first = json::Unmarshal<Record>(bytes);
  if (!first) return 0;
  std::string written = json::Marshal(*first);
  auto second = json::Unmarshal<Record>(written);
  if (!second) Fail("a loaded record writes a document that does not load: " + written);
  if (!(*second == *first)) Fail("a written record loads to another record: " + written);
  if (json::Marshal(*second) != written) Fail("a record writes two different texts: " + written);
  return 1;
}

}  // namespace

int FuzzMetadata(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == '1') return Check<model::InstallationConfig>(bytes);
  return Check<model::Manifest>(bytes);
}

}  // namespace tolvar::fuzz
