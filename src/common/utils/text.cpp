#include "common/utils/text.h"

#include <array>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/utf16.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "platform/unicode.h"

namespace tolvar::utils {

namespace {

// 0x80-0x9F of Windows-1252. The five bytes the code page leaves undefined map to the C1
// control with the same number, as the system's own conversion does.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0078 'x'" as the earlier tools logged it; the character is
// shown only when it is printable.
Error InvalidHexByte(uint8_t byte) {
  const bool printable = (byte >= 0x20 && byte < 0x7F) || (byte >= 0xA1 && byte != 0xAD);
  if (!printable) return Errorf("encoding/hex: invalid byte: U+{:04X}", byte);
  std::string shown;
  AppendUtf8(shown, byte);
  return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", byte, shown);
}

std::mutex gArgumentMutex;
std::string gArgument0;  // the program's first command-line argument

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    const size_t n = DecodeUtf8(text, i, codePoint);
    if (n == 0) {
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(text.substr(i, n));
      i += n;
    }
  }
  return valid;
}

}  // namespace

std::string Normalize(std::string_view raw) {
  // A name read from the system may hold bytes that are not UTF-8; they are replaced, not
  // allowed to empty the whole name (an empty name is contained in every other).
  return platform::RemoveNonSpacingMarks(ValidUtf8(raw));
}

std::string NormalizeNewLines(std::string_view text) {
  auto replaceAll = [](std::string_view in, std::string_view pair) {
    std::string out;
    out.reserve(in.size());
    size_t start = 0;
    for (size_t at; (at = in.find(pair, start)) != std::string_view::npos; start = at + 2) {
      out.append(in.substr(start, at - start));
      out.push_back('\n');
    }
    out.append(in.substr(start));
    return out;
  };
  return replaceAll(replaceAll(text, "\n\r"), "\r\n");
}

std::string Windows1252BytesToString(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t byte : bytes) {
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (byte < 0xA0) {
      AppendUtf8(out, kHighControls[byte - 0x80]);
    } else {
      AppendUtf8(out, byte);
    }
  }
  return out;
}

std::string Windows1252BytesToString(std::string_view bytes) {
  return Windows1252BytesToString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

HexDecoded HexaStringToBytes(std::string_view text) {
  HexDecoded out;
  out.bytes.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    const int high = HexValue(text[i - 1]);
    const int low = HexValue(text[i]);
    if (high < 0) {
      out.status = InvalidHexByte(static_cast<uint8_t>(text[i - 1]));
      return out;
    }
    if (low < 0) {
      out.status = InvalidHexByte(static_cast<uint8_t>(text[i]));
      return out;
    }
    out.bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  if (text.size() % 2 == 1) {
    // An invalid last character is the earlier problem.
    if (HexValue(text[i - 1]) < 0) {
      out.status = InvalidHexByte(static_cast<uint8_t>(text[i - 1]));
    } else {
      out.status = Error("encoding/hex: odd length hex string");
    }
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string_view TrimSpaces(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string GetSoftwareName() {
  if (auto path = GetCurrentProcessPath(); path && !path->empty()) {
    return platform::BaseName(*path);
  }
  std::lock_guard lock(gArgumentMutex);
  return platform::BaseName(gArgument0);
}

void SetProgramArgument(std::string argument0) {
  std::lock_guard lock(gArgumentMutex);
  gArgument0 = std::move(argument0);
}

Result<std::string> NewUuid() {
  std::array<uint8_t, 16> bytes{};
  try {
    std::random_device random;
    for (size_t i = 0; i < bytes.size(); i += 4) {
      uint32_t word = random();
      for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } catch (const std::exception& fault) {
    return Errorf("cannot generate uuid: {}", fault.what());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

}  // namespace tolvar::utils
