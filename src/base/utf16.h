// UTF-8 and UTF-16 conversions for the texts that cross into Windows' wide-character world
// (window messages, shell links, task documents). Invalid input never fails: each invalid
// UTF-8 byte and each unpaired surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar {

// Length of the valid UTF-8 sequence at `text[i]` (1 to 4), storing its code point in
// `codePoint`; 0 when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& codePoint);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or one beyond U+10FFFF).
void AppendUtf8(std::string& out, uint32_t codePoint);

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace tolvar
