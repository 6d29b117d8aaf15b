// JSON decoding with a console trace of what could not be decoded.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tolvar::utils {

// Decodes `bytes` and hands the document to `parse`, which fills its target. On failure
// (malformed JSON or an error of `parse`) writes "JSON (<text>) cannot be deserialized : <err>"
// to standard output, not to the log, and returns the decoder's error.
Status ParseJSONBytes(std::span<const uint8_t> bytes,
                      const std::function<Status(const nlohmann::json&)>& parse);
Status ParseJSONBytes(std::string_view bytes,
                      const std::function<Status(const nlohmann::json&)>& parse);

// The member of `object` whose key equals `name` regardless of case (an exact match wins);
// null when there is none or `object` is not an object.
const nlohmann::json* FindKeyInsensitive(const nlohmann::json& object, std::string_view name);

}  // namespace tolvar::utils
