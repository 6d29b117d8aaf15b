// Text helpers for messages built with {fmt}: the quoted form of a text ("%q") and the
// default form of a list ("%v": items separated by single blanks inside square brackets).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvar {

// The text double-quoted, with backslash escapes for quotes, backslashes, control
// characters and invalid UTF-8 bytes; printable characters stay as they are.
std::string Quote(std::string_view text);

// "[a b c]" for the items a, b and c.
template <typename Range>
std::string FormatList(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace tolvar
