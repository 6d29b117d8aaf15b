// Unicode services of the system: normalization.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::platform {

// The text (valid UTF-8) with its accents removed: canonically decomposed, without its
// non-spacing marks, and composed again (NFC). Empty when the system cannot normalize it.
std::string RemoveNonSpacingMarks(std::string_view text);

}  // namespace tolvar::platform
