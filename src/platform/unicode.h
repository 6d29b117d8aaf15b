// Unicode services of the system: normalization and the case of file names.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::platform {

// The text (valid UTF-8) with its accents removed: canonically decomposed, without its
// non-spacing marks, and composed again (NFC). Empty when the system cannot normalize it.
std::string RemoveNonSpacingMarks(std::string_view text);

// The name (valid UTF-8) in upper case as Windows' file systems compare names: each
// character by its simple upper-case mapping, so that two names that are one file on
// Windows ("README.txt", "readme.txt", "É", "é") give the same text.
std::string FileNameCaseKey(std::string_view name);

}  // namespace tolvar::platform
