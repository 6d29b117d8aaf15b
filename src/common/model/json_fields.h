// Field tables that map records to JSON and back with one description per record.
//
// A record describes its fields once, next to its definition, with a function found by
// argument-dependent lookup:
//
//   constexpr auto JsonFields(std::type_identity<Font>) {
//     return json::Fields<Font>("Font", json::Field("Name", &Font::Name),
//                               json::Field("FilePath", &Font::FilePath));
//   }
//
// Writing emits every field in table order (null for an absent optional, list or map).
// Reading matches object keys regardless of ASCII letter case, ignores unknown keys, leaves a
// field at its empty value when its key is missing or null, and fails on a value of the wrong
// JSON type (text for a list, a negative or fractional number for an unsigned field, ...).
// A later duplicate key (in any letter case) overwrites an earlier one.
//
// Supported member types: std::string, bool, signed and unsigned integers, double,
// std::vector<uint8_t> (Base64 text), std::vector<T>, std::map<std::string, T>,
// std::optional<T>, and any record that has a JsonFields description.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tolvar::json {

// Documents keep their key order, so written records list their fields in table order.
using Json = nlohmann::ordered_json;

// One field: its JSON name and the member it maps to.
template <typename Record, typename Member>
struct FieldDesc {
  std::string_view name;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr FieldDesc<Record, Member> Field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// A record's name (used in error messages) and its fields in JSON order.
template <typename Record, typename... Descs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Descs...> fields;
};

template <typename Record, typename... Descs>
constexpr RecordDesc<Record, Descs...> Fields(std::string_view name, Descs... fields) {
  return {name, std::tuple<Descs...>(fields...)};
}

template <typename T>
concept Described = requires { JsonFields(std::type_identity<T>{}); };

// ---- helpers shared by the codecs (json_fields.cpp) ----

// "string", "number -1", "array", ... as decoding errors name the offending value.
std::string DescribeValue(const Json& value);
Error TypeError(const Json& value, std::string_view where, std::string_view type);
bool KeyEquals(std::string_view a, std::string_view b);
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// Parses a whole document; trailing non-blank content is an error.
Result<Json> Parse(std::string_view bytes);
// Compact text of a document; invalid UTF-8 in texts is replaced, never an error.
std::string Dump(const Json& document);
// Indented text of a document (tab-free, two blanks per level).
std::string DumpIndented(const Json& document);

// ---- codecs ----

template <typename T, typename = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view kType = "string";
  static Json Write(const std::string& value) { return value; }
  static Status Read(const Json& json, std::string& out, std::string_view where) {
    if (!json.is_string()) return TypeError(json, where, kType);
    out = json.get_ref<const std::string&>();
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kType = "bool";
  static Json Write(bool value) { return value; }
  static Status Read(const Json& json, bool& out, std::string_view where) {
    if (!json.is_boolean()) return TypeError(json, where, kType);
    out = json.get<bool>();
    return Ok();
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kType = std::is_unsigned_v<T> ? "unsigned integer" : "integer";
  static Json Write(T value) { return value; }
  static Status Read(const Json& json, T& out, std::string_view where) {
    // Fractional numbers are floats to the parser; so are integers too large for 64 bits.
    if (json.is_number_unsigned()) {
      auto value = json.get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(json, where, kType);
      }
      out = static_cast<T>(value);
      return Ok();
    }
    if (json.is_number_integer() && std::is_signed_v<T>) {
      auto value = json.get<int64_t>();
      if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return TypeError(json, where, kType);
      }
      out = static_cast<T>(value);
      return Ok();
    }
    return TypeError(json, where, kType);
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kType = "number";
  static Json Write(double value) { return value; }
  static Status Read(const Json& json, double& out, std::string_view where) {
    if (!json.is_number()) return TypeError(json, where, kType);
    out = json.get<double>();
    return Ok();
  }
};

// Byte arrays travel as standard Base64 text.
template <>
struct Codec<std::vector<uint8_t>> {
  static constexpr std::string_view kType = "bytes";
  static Json Write(const std::vector<uint8_t>& value) { return EncodeBase64(value); }
  static Status Read(const Json& json, std::vector<uint8_t>& out, std::string_view where) {
    if (!json.is_string()) return TypeError(json, where, kType);
    auto bytes = DecodeBase64(json.get_ref<const std::string&>());
    if (!bytes) return Wrapf(bytes.error(), "json: field {}: {}", where, bytes.error());
    out = std::move(*bytes);
    return Ok();
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kType = Codec<T>::kType;
  static Json Write(const std::optional<T>& value) {
    return value ? Codec<T>::Write(*value) : Json(nullptr);
  }
  static Status Read(const Json& json, std::optional<T>& out, std::string_view where) {
    if (json.is_null()) {
      out.reset();
      return Ok();
    }
    T value{};
    RETURN_IF_ERROR(Codec<T>::Read(json, value, where));
    out = std::move(value);
    return Ok();
  }
};

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static constexpr std::string_view kType = "array";
  static Json Write(const std::vector<T>& value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(Codec<T>::Write(item));
    return array;
  }
  static Status Read(const Json& json, std::vector<T>& out, std::string_view where) {
    if (!json.is_array()) return TypeError(json, where, kType);
    std::vector<T> items;
    items.reserve(json.size());
    for (const auto& element : json) {
      T item{};
      // A null element is the element's empty value.
      if (!element.is_null()) RETURN_IF_ERROR(Codec<T>::Read(element, item, where));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Ok();
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kType = "object";
  static Json Write(const std::map<std::string, T>& value) {
    Json object = Json::object();
    for (const auto& [key, item] : value) object[key] = Codec<T>::Write(item);
    return object;
  }
  static Status Read(const Json& json, std::map<std::string, T>& out, std::string_view where) {
    if (!json.is_object()) return TypeError(json, where, kType);
    std::map<std::string, T> items;
    for (const auto& [key, element] : json.items()) {
      T item{};
      if (!element.is_null()) RETURN_IF_ERROR(Codec<T>::Read(element, item, where));
      items[key] = std::move(item);
    }
    out = std::move(items);
    return Ok();
  }
};

template <Described T>
struct Codec<T> {
  static constexpr std::string_view kType = "object";

  static Json Write(const T& value) {
    constexpr auto desc = JsonFields(std::type_identity<T>{});
    Json object = Json::object();
    std::apply(
        [&](const auto&... field) {
          ((object[std::string(field.name)] = WriteMember(value.*(field.member))), ...);
        },
        desc.fields);
    return object;
  }

  static Status Read(const Json& json, T& out, std::string_view where) {
    constexpr auto desc = JsonFields(std::type_identity<T>{});
    if (!json.is_object()) {
      return TypeError(json, where.empty() ? desc.name : where, desc.name);
    }
    T record{};
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& key = it.key();
      const Json& element = it.value();
      if (element.is_null()) continue;
      Status status = Ok();
      bool matched = false;
      // Only the first field whose name matches the key takes the value.
      auto readField = [&](const auto& field) {
        if (matched || !KeyEquals(field.name, key)) return;
        matched = true;
        status = ReadMember(element, record.*(field.member),
                            fmt::format("{}.{}", desc.name, field.name));
      };
      std::apply([&](const auto&... field) { (readField(field), ...); }, desc.fields);
      RETURN_IF_ERROR(status);
    }
    out = std::move(record);
    return Ok();
  }

 private:
  template <typename M>
  static Json WriteMember(const M& member) {
    return Codec<M>::Write(member);
  }
  template <typename M>
  static Status ReadMember(const Json& json, M& member, const std::string& where) {
    return Codec<M>::Read(json, member, where);
  }
};

// ---- entry points ----

template <typename T>
Json ToJson(const T& value) {
  return Codec<T>::Write(value);
}

// Decodes `json` into a fresh value; on error nothing of the partly read value is returned.
template <typename T>
Result<T> FromJson(const Json& json) {
  T value{};
  if (json.is_null()) return value;
  RETURN_IF_ERROR(Codec<T>::Read(json, value, ""));
  return value;
}

// Compact JSON text of a value.
template <typename T>
std::string Marshal(const T& value) {
  return Dump(ToJson(value));
}

// Parses and decodes a whole document, failing as a whole on invalid JSON or a wrong type.
template <typename T>
Result<T> Unmarshal(std::string_view bytes) {
  ASSIGN_OR_RETURN(Json document, Parse(bytes));
  return FromJson<T>(document);
}

}  // namespace tolvar::json
