/*
 * Gives the codecs their non-template helpers: parsing and printing of documents, wording of
 * errors, key matching and Base64. When reading, the tree from Parse goes to the codecs, which
 * pick fields with KeyEquals, decode byte members with DecodeBase64 and report mismatches through
 * TypeError. When writing, byte members pass through EncodeBase64 and the finished tree ends in
 * Dump. Nothing here keeps state between calls, so no order is needed.
 */
#include "common/model/json_fields.h"

#include <array>
#include <string>

namespace tolvar::json {

// Only numbers show their value, so error messages don't repeat the content of texts, lists or
// objects.
std::string DescribeValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + value.dump();
    default:
      return "value";
  }
}

Error TypeError(const Json& value, std::string_view where, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", DescribeValue(value), where,
                type);
}

// Folds A to Z only; bytes of non-ASCII UTF-8 characters must match exactly.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. The single byte 0x4D becomes "TQ==", two bytes give three
  // characters and one '='.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int>(i);
  // Line breaks are skipped, as standard decoders do.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Whole groups of four are required, so the reads up to clean[i + 3] below stay in range. Empty
  // text passes and gives no bytes.
  if (clean.size() % 4 != 0) return Errorf("illegal base64 data at input byte {}", clean.size());
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      bool last = i + 4 == clean.size();
      // '=' counts as padding only at the end of the last group: in its fourth place, or in its
      // third if the fourth is '=' too. Elsewhere the table lookup rejects it.
      if (c == '=' && last && j >= 2 && (j == 3 || clean[i + 3] == '=')) {
        values[j] = 0;
        ++padding;
        continue;
      }
      values[j] = table[static_cast<uint8_t>(c)];
      if (values[j] < 0 || padding > 0) return Errorf("illegal base64 data at input byte {}", i + j);
    }
    uint32_t n = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    // "TQ==" gives the values 19, 16, 0, 0, so n is 0x4D0000; with padding 2 only the top byte
    // 0x4D is kept.
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

Result<Json> Parse(std::string_view bytes) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view text = e.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    return Errorf("json: {}", text);
  }
}

std::string Dump(const Json& document) {
  // The default handler would throw on invalid UTF-8.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpIndented(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvar::json
