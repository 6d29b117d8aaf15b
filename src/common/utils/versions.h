// Package versions in a canonical text form that compares correctly byte by byte, semantic
// version comparison for tool versions, and the integer checks they rest on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvar::utils {

// "major.minor.patch[-(alpha|beta|rc|rtm)N][-build]" as "MMM.mmm.ppp-<pre>-bbb", every number
// left-padded with zeros to 3 characters and <pre> "stable" for a release.
Result<std::string> CanonicalizePackageVersion(std::string_view version);
// The decimal integer text left-padded with "0" to `width`; the text itself is kept.
Result<std::string> PadLeftZeroes(std::string_view text, size_t width);
// An optional sign and decimal digits, within the signed 64-bit range.
bool IsNumber(std::string_view text);
// The integer parser behind IsNumber, with its error texts as they appear in the logs
// ("strconv.Atoi: parsing \"x1\": invalid syntax").
Result<int64_t> Atoi(std::string_view text);

// A version parsed by the Semantic Versioning 2.0.0 rules.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;  // ignored by precedence
};
Result<SemVer> ParseSemVer(std::string_view text);
// The detail of ParseSemVer's error for a major, minor or patch number too large to read.
struct VersionNumberTooLarge {};
bool IsVersionNumberTooLarge(const Error& error);
// <0, 0 or >0 by precedence.
int CompareSemVer(const SemVer& a, const SemVer& b);

// Whether `candidate` ranks strictly above `base`; an unparsable text counts as 0.0.0.
bool IsVersionGreater(std::string_view base, std::string_view candidate);
// The same, or the parse error of `base`, else of `candidate`.
Result<bool> IsVersionGreaterEx(std::string_view base, std::string_view candidate);

}  // namespace tolvar::utils
