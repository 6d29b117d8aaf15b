#include "platform/unicode.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "base/utf16.h"

namespace tolvar::platform {

namespace {

// utf8proc allocates its results with malloc, so they must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

}  // namespace

std::string RemoveNonSpacingMarks(std::string_view text) {
  utf8proc_uint8_t* decomposed = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &decomposed,
                                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE |
                                                                  UTF8PROC_DECOMPOSE));
  if (length < 0) return "";
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owner(decomposed);

  std::string stripped;
  stripped.reserve(static_cast<size_t>(length));
  const utf8proc_uint8_t* at = decomposed;
  utf8proc_ssize_t left = length;
  while (left > 0) {
    utf8proc_int32_t codepoint = 0;
    const auto n = utf8proc_iterate(at, left, &codepoint);
    if (n <= 0) return "";
    // A precomposed é arrives as e and U+0301; the second is category Mn and is dropped, leaving
    // e. Spacing and enclosing marks have other categories and stay.
    if (utf8proc_category(codepoint) != UTF8PROC_CATEGORY_MN) {
      AppendUtf8(stripped, static_cast<uint32_t>(codepoint));
    }
    at += n;
    left -= n;
  }
  // Letters that were split but lost no mark, such as Hangul syllables, are joined again here.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> composed(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(stripped.c_str())));
  if (!composed) return "";
  return std::string(reinterpret_cast<const char*>(composed.get()));
}

std::string FileNameCaseKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t codePoint = 0;
    const size_t n = DecodeUtf8(name, i, codePoint);
    if (n == 0) {
      // Not UTF-8: the byte stands for itself.
      key.push_back(name[i++]);
      continue;
    }
    AppendUtf8(key, static_cast<uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(codePoint))));
    i += n;
  }
  return key;
}

}  // namespace tolvar::platform
