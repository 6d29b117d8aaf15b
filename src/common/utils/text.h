// Text helpers: accent removal for name matching, line ends, Windows-1252, hexadecimal, and
// the running program's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvar::utils {

// NFD, every nonspacing mark (category Mn) removed, NFC; case is kept. Bytes that are not
// valid UTF-8 become U+FFFD first.
std::string Normalize(std::string_view text);
// ASCII letters in lower case; other bytes (UTF-8 included) are kept.
std::string AsciiLower(std::string_view text);
// Without the ASCII white space at both ends.
std::string_view TrimSpaces(std::string_view text);
// "\n\r" then "\r\n" replaced by "\n".
std::string NormalizeNewLines(std::string_view text);
// Each byte decoded with the Windows-1252 code page, as UTF-8.
std::string Windows1252BytesToString(std::span<const uint8_t> bytes);
std::string Windows1252BytesToString(std::string_view bytes);

// The bytes of a hexadecimal text (either case). On an invalid character or an odd length
// the bytes decoded so far come with the error.
struct HexDecoded {
  std::vector<uint8_t> bytes;
  Status status;
};
HexDecoded HexaStringToBytes(std::string_view text);
// The bytes as lower-case hexadecimal digits.
std::string HexEncode(std::span<const uint8_t> bytes);

// A random version-4 UUID in canonical form: 32 lower-case hexadecimal digits in groups of
// 8-4-4-4-12 separated by hyphens.
Result<std::string> NewUuid();

// The file name of the running executable; the last element of the first command-line
// argument (see SetProgramArgument) when its path cannot be read.
std::string GetSoftwareName();
// Records the program's first command-line argument (program entry).
void SetProgramArgument(std::string argument0);

}  // namespace tolvar::utils
