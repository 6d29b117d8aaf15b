/*
 * Decodes JSON text and lets the caller's function read the document, turning exceptions derived
 * from std::exception into a returned Status. Key lookup tries an exact match before one that
 * ignores case.
 */
#include "common/utils/json.h"

#include <cctype>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace tolvar::utils {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts keep bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status ParseJSONBytes(std::string_view bytes,
                      const std::function<Status(const nlohmann::json&)>& parse) {
  Status result;
  try {
    nlohmann::json document = nlohmann::json::parse(bytes);
    // The document is destroyed when this block ends, so parse must copy whatever it keeps.
    result = parse(document);
  } catch (const std::exception& e) {
    // Decoder errors, and whatever a parse function's conversions throw, stay inside.
    result = Error(e.what());
  }
  if (!result) {
    // A console trace only: the raw text may be large and does not belong in the log.
    fmt::print("JSON ({}) cannot be deserialized : {}\n", bytes, result.error());
    std::fflush(stdout);
  }
  return result;
}

Status ParseJSONBytes(std::span<const uint8_t> bytes,
                      const std::function<Status(const nlohmann::json&)>& parse) {
  return ParseJSONBytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), parse);
}

const nlohmann::json* FindKeyInsensitive(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // With both "Name" and "name" present, "name" gets its own member, while "NAME" gets the first
  // in iteration order. The pointer refers into object and lives no longer than it.
  if (auto exact = object.find(name); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) return &it.value();
  }
  return nullptr;
}

}  // namespace tolvar::utils
