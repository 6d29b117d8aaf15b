/*
 * Quotes text in one pass, escaping ASCII byte by byte and copying each valid multi-byte UTF-8
 * sequence whole.
 */
#include "base/format.h"

#include <cstdint>

#include "base/utf16.h"

namespace tolvar {


std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass the ASCII test.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(text, i, codePoint);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: a lone 0xFF becomes
      // \xff and the text after it survives.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvar
