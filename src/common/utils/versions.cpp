/*
 * Turns package version text into a padded form that sorts as plain text, and separately parses
 * and ranks semantic versions. The two halves share only the small Split and IsDigit helpers. The
 * package half checks its numbers with Atoi, which takes a sign and the signed 64-bit range; the
 * semantic half has its own unsigned parser, which takes neither signs nor leading zeros.
 * ParseSemVer does all the checking, and CompareSemVer relies on that and has no failure result.
 * No state is kept between calls.
 */
#include "common/utils/versions.h"

#include <any>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"

namespace tolvar::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2", which leaves it to
// the callers to reject them. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// The texts reach the logs and match those the earlier tools wrote.
Result<int64_t> Atoi(std::string_view text) {
  auto syntax = [&] { return Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(text)); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  uint64_t magnitude = 0;
  bool overflow = false;
  // The loop lets a magnitude of 2^63 through, one more than a positive value may have; the sign
  // decides after the loop.
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  for (char c : digits) {
    if (!IsDigit(c)) return syntax();
    // Characters after an overflow are still checked, so a very long number ending in a letter is
    // a syntax error, not a range error.
    if (overflow) continue;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Compared by division so that the multiplication below cannot wrap. At magnitude
    // 922337203685477580 a further 8 still fits, as (2^63 - 8) / 10 is that same number, while a 9
    // lowers the quotient by one and overflows.
    if (magnitude > (kLimit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow || magnitude > (negative ? kLimit : kLimit - 1)) {
    return Errorf("strconv.Atoi: parsing {}: value out of range", Quote(text));
  }
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative) return magnitude == kLimit ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

bool IsNumber(std::string_view text) { return Atoi(text).has_value(); }

Result<std::string> PadLeftZeroes(std::string_view text, size_t width) {
  // Must come first: width - text.size() below would wrap around for a longer text.
  if (text.size() > width) return Errorf("length greater than maximum allowed for element {}", text);
  // Atoi serves only as a check and its value is dropped. An empty text fails here, so it is not
  // padded to "000".
  if (auto number = Atoi(text); !number) return number.error();
  return std::string(width - text.size(), '0') + std::string(text);
}

// "1.2.3" gives "001.002.003-stable-000", "1.2.3-17" gives "001.002.003-stable-017" and
// "1.2.3-beta4-5" gives "001.002.003-beta004-005". A number of more than three characters is an
// error, as it would break the equal widths that the text order depends on.
Result<std::string> CanonicalizePackageVersion(std::string_view version) {
  std::vector<std::string_view> parts = Split(version, '.');
  if (parts.size() != 3) {
    return Errorf("the package version should have format 'major.minor.patch' but is {}", version);
  }
  ASSIGN_OR_RETURN(std::string major, PadLeftZeroes(parts[0], 3));
  ASSIGN_OR_RETURN(std::string minor, PadLeftZeroes(parts[1], 3));
  std::string patch;
  std::string prerelease = "stable";
  std::string build = "000";
  if (parts[2].find('-') == std::string_view::npos) {
    ASSIGN_OR_RETURN(patch, PadLeftZeroes(parts[2], 3));
  } else {
    std::vector<std::string_view> pieces = Split(parts[2], '-');
    if (pieces.size() != 2 && pieces.size() != 3) {
      return Errorf(
          "the patch package version should have format '[alpha|beta|rc|rtm]nnn-nnn' but is {}",
          parts[2]);
    }
    ASSIGN_OR_RETURN(patch, PadLeftZeroes(pieces[0], 3));
    // A single number after the hyphen is the build of a stable release. With three pieces the
    // middle one has to start with a word, so "3-4-5" is refused below.
    if (pieces.size() == 2 && IsNumber(pieces[1])) {
      ASSIGN_OR_RETURN(build, PadLeftZeroes(pieces[1], 3));
    } else {
      // The words sort in release order, and before "stable".
      static constexpr std::array<std::string_view, 4> kWords = {"alpha", "beta", "rc", "rtm"};
      std::string_view word;
      for (std::string_view candidate : kWords) {
        if (pieces[1].starts_with(candidate)) {
          word = candidate;
          break;
        }
      }
      if (word.empty()) {
        return Errorf("the prerelease should be alpha, beta, rc or rtm but is {}", pieces[1]);
      }
      // The word needs a number after it: for plain "beta" the rest is empty and PadLeftZeroes
      // fails.
      ASSIGN_OR_RETURN(std::string number, PadLeftZeroes(pieces[1].substr(word.size()), 3));
      prerelease = std::string(word) + number;
      if (pieces.size() == 3) {
        ASSIGN_OR_RETURN(build, PadLeftZeroes(pieces[2], 3));
      }
    }
  }
  return fmt::format("{}.{}.{}-{}-{}", major, minor, patch, prerelease, build);
}

namespace {

bool IsNumericIdentifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error SemVerError(std::string_view text, std::string_view reason) {
  return Errorf("invalid semantic version {}: {}", Quote(text), reason);
}

// Dot-separated identifiers of a prerelease or of build metadata.
Result<std::vector<std::string>> ParseIdentifiers(std::string_view part, bool prerelease,
                                                  std::string_view whole) {
  std::vector<std::string> out;
  for (std::string_view id : Split(part, '.')) {
    if (id.empty()) return SemVerError(whole, "empty identifier");
    for (char c : id) {
      if (!IsIdentifierChar(c)) {
        return SemVerError(whole, fmt::format("invalid character in identifier {}", Quote(id)));
      }
    }
    // Checked for prereleases only, because CompareNumeric depends on it. Build metadata is not
    // ranked, so "007" is accepted there.
    if (prerelease && IsNumericIdentifier(id) && id.size() > 1 && id.front() == '0') {
      return SemVerError(whole, fmt::format("numeric identifier {} has a leading zero", Quote(id)));
    }
    out.emplace_back(id);
  }
  return out;
}

Result<uint64_t> ParseCoreNumber(std::string_view number, std::string_view name,
                                 std::string_view whole) {
  if (!IsNumericIdentifier(number)) {
    return SemVerError(whole, fmt::format("{} version {} is not a number", name, Quote(number)));
  }
  if (number.size() > 1 && number.front() == '0') {
    return SemVerError(whole, fmt::format("{} version {} has a leading zero", name, Quote(number)));
  }
  uint64_t value = 0;
  for (char c : number) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      // The error is rebuilt with the same message so that it can carry the detail
      // IsVersionNumberTooLarge looks for.
      Error error = SemVerError(whole, fmt::format("{} version {} is too large", name, Quote(number)));
      return Error(ErrorKind::Generic, error.message(), std::nullopt, std::nullopt,
                   VersionNumberTooLarge{});
    }
    value = value * 10 + digit;
  }
  return value;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
int CompareNumeric(std::string_view a, std::string_view b) {
  // Working on the digits avoids any conversion, so identifiers beyond 64 bits compare correctly
  // too. "9" is below "10" by length alone; "12" and "15" have equal lengths, where text order is
  // number order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // The build part is cut off first because it may contain hyphens: in "1.2.3+a-b" the hyphen does
  // not start a prerelease.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    ASSIGN_OR_RETURN(version.build, ParseIdentifiers(rest.substr(plus + 1), false, text));
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.2.3-x-y" has the single prerelease identifier "x-y".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    ASSIGN_OR_RETURN(version.prerelease,
                     ParseIdentifiers(rest.substr(dash + 1), true, text));
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = Split(rest, '.');
  if (core.size() != 3) return SemVerError(text, "expected major.minor.patch");
  ASSIGN_OR_RETURN(version.major, ParseCoreNumber(core[0], "major", text));
  ASSIGN_OR_RETURN(version.minor, ParseCoreNumber(core[1], "minor", text));
  ASSIGN_OR_RETURN(version.patch, ParseCoreNumber(core[2], "patch", text));
  return version;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor},
                      std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above any of its prereleases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xNum = IsNumericIdentifier(x);
    const bool yNum = IsNumericIdentifier(y);
    int c = 0;
    if (xNum && yNum) {
      c = CompareNumeric(x, y);
    } else if (xNum != yNum) {
      c = xNum ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "1.2.3-rc" is below
  // "1.2.3-rc.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool IsVersionNumberTooLarge(const Error& error) {
  // The pointer form of any_cast yields null for an empty detail or one of another type, where the
  // reference form would throw.
  return std::any_cast<VersionNumberTooLarge>(&error.detail()) != nullptr;
}

bool IsVersionGreater(std::string_view base, std::string_view candidate) {
  // The parse errors are lost here; callers that need them use IsVersionGreaterEx. With an
  // unparsable base, candidate "0.0.1" is greater and "0.0.0" is not.
  const SemVer a = ParseSemVer(base).value_or(SemVer{});
  const SemVer b = ParseSemVer(candidate).value_or(SemVer{});
  return CompareSemVer(b, a) > 0;
}

Result<bool> IsVersionGreaterEx(std::string_view base, std::string_view candidate) {
  ASSIGN_OR_RETURN(SemVer a, ParseSemVer(base));
  ASSIGN_OR_RETURN(SemVer b, ParseSemVer(candidate));
  return CompareSemVer(b, a) > 0;
}

}  // namespace tolvar::utils
