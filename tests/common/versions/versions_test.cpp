/*
 * Checks the version helpers with tables of inputs and expected results, for two separate kinds of
 * version text. Package versions become canonical text, with numbers padded to three digits and
 * absent parts filled in, so that plain string comparison follows release order. Semantic versions
 * are parsed strictly and compared by precedence, through one call that returns a bare bool and
 * one that reports parse errors. The padding and number helpers are also tested directly, because
 * their error texts turn up word for word in the canonicalizer's rejections. The tests share no
 * state and may run in any order.
 */
#include "common/utils/versions.h"

#include <gtest/gtest.h>

namespace tolvar::utils {
namespace {

// What follows the first dash decides the form. A lone number is the package patch, so 1.4.10-7
// gives stable-007, while 1.4.10-rc1-5 splits into rc001 and 005. Without either part the result
// ends in stable-000.
TEST(CanonicalizePackageVersion, CanonicalForms) {
  struct Case {
    const char* version;
    const char* canonical;
  } cases[] = {
      {"1.4.10", "001.004.010-stable-000"},
      {"1.4.10-beta2", "001.004.010-beta002-000"},
      {"1.4.10-rc1-5", "001.004.010-rc001-005"},
      {"1.4.10-7", "001.004.010-stable-007"},
      {"0.0.0-alpha0", "000.000.000-alpha000-000"},
      {"999.999.999-rtm999-999", "999.999.999-rtm999-999"},
      {"1.4.10-rtm12", "001.004.010-rtm012-000"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalizePackageVersion(c.version);
    ASSERT_TRUE(got.has_value()) << c.version << ": " << got.error().message();
    EXPECT_EQ(*got, c.canonical) << c.version;
  }
}

// The messages are compared whole, so their wording is part of the contract. The number in a
// prerelease is what remains after its word: "beta" leaves an empty text and "betax1" leaves "x1",
// and both fail as numbers. With two dashes the first part must be a prerelease, which is why
// 1.4.10-1-5 is refused although 1.4.10-7 is accepted.
TEST(CanonicalizePackageVersion, Rejections) {
  struct Case {
    const char* version;
    const char* message;
  } cases[] = {
      {"1.4", "the package version should have format 'major.minor.patch' but is 1.4"},
      {"1.4.10.2", "the package version should have format 'major.minor.patch' but is 1.4.10.2"},
      {"1.4.10-beta", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"1.4.10-gamma1", "the prerelease should be alpha, beta, rc or rtm but is gamma1"},
      {"1.4.10-rc1-2-3",
       "the patch package version should have format '[alpha|beta|rc|rtm]nnn-nnn' but is "
       "10-rc1-2-3"},
      {"1.4.1000", "length greater than maximum allowed for element 1000"},
      {"1.4.10-betax1", "strconv.Atoi: parsing \"x1\": invalid syntax"},
      {"1.x.10", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"1.4.10-1-5", "the prerelease should be alpha, beta, rc or rtm but is 1"},
      {"1.4.10-Beta1", "the prerelease should be alpha, beta, rc or rtm but is Beta1"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalizePackageVersion(c.version);
    ASSERT_FALSE(got.has_value()) << c.version << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message) << c.version;
  }
}

// Checking neighbours is enough, since string order is transitive. Padding puts 009 before 010,
// where the bare "9" would sort after "10", and the filled-in word "stable" sorts after alpha,
// beta, rc and rtm, so a release follows its prereleases.
TEST(CanonicalizePackageVersion, CanonicalTextsSortInReleaseOrder) {
  const char* ordered[] = {"1.4.9",       "1.4.10-alpha1", "1.4.10-alpha2-1", "1.4.10-beta1",
                           "1.4.10-rc1",  "1.4.10-rtm1",   "1.4.10",          "1.4.10-1",
                           "1.10.0-rc3", "2.0.0"};
  for (size_t i = 1; i < std::size(ordered); ++i) {
    auto low = CanonicalizePackageVersion(ordered[i - 1]);
    auto high = CanonicalizePackageVersion(ordered[i]);
    ASSERT_TRUE(low && high);
    EXPECT_LT(*low, *high) << ordered[i - 1] << " vs " << ordered[i];
  }
}

// Text that already has the full width is returned as it is, and longer text is an error, not cut.
// Empty text fails as a number instead of becoming "000". With value_or("?") an unexpected error
// shows up as a plain mismatch.
TEST(PadLeftZeroes, KeepsTextAndChecksNumber) {
  EXPECT_EQ(PadLeftZeroes("4", 3).value_or("?"), "004");
  EXPECT_EQ(PadLeftZeroes("0012", 4).value_or("?"), "0012");
  EXPECT_EQ(PadLeftZeroes("", 3).error().message(), "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(PadLeftZeroes("12345", 4).error().message(),
            "length greater than maximum allowed for element 12345");
}

// Both ends of the range are tried together with their first neighbour outside it. A sign needs at
// least one digit after it, and blanks, hexadecimal prefixes and digit separators are refused.
TEST(IsNumber, SignedSixtyFourBitDecimals) {
  struct Case {
    const char* text;
    bool number;
  } cases[] = {
      {"0", true},
      {"-12", true},
      {"+12", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"", false},
      {"-", false},
      {"1.5", false},
      {" 1", false},
      {"0x10", false},
      {"1_000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNumber(c.text), c.number) << c.text;
  EXPECT_EQ(Atoi("99999999999999999999").error().message(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
  // The fallback 0 differs from the expected value, so a failed parse cannot pass for the lowest
  // number.
  EXPECT_EQ(Atoi("-9223372036854775808").value_or(0), INT64_MIN);
}

// Numeric parts compare as numbers, so beta.11 is above beta.2, and a prerelease lies below its
// release. When one prerelease is the beginning of another, the longer one is greater. Build
// metadata does not count, and equal versions are not greater.
TEST(IsVersionGreater, SemanticVersionPrecedence) {
  struct Case {
    const char* base;
    const char* candidate;
    bool greater;
  } cases[] = {
      {"1.2.3", "1.10.0", true},
      {"1.2.3", "1.2.3-rc.1", false},
      {"1.2.3-rc.1", "1.2.3", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.3+build.5", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", "1.0.0-beta", true},
      {"1.0.0-beta", "1.0.0-beta.2", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0-rc.11", "1.0.0-rc.2", false},
      {"1.0.0-Z", "1.0.0-a", true},  // ASCII order
      {"2.0.0", "10.0.0", true},
      {"0.0.0", "0.0.1", true},
      {"1.0.0", "0.99.99", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsVersionGreater(c.base, c.candidate), c.greater) << c.base << " < " << c.candidate;
    auto strict = IsVersionGreaterEx(c.base, c.candidate);
    ASSERT_TRUE(strict.has_value()) << strict.error().message();
    EXPECT_EQ(*strict, c.greater) << c.base << " < " << c.candidate;
  }
}

// Leading zeros are refused in the three numbers and in all-digit prerelease parts such as "01",
// but allowed in "01a", which is not a number, and in build metadata.
TEST(IsVersionGreater, StrictParse) {
  const char* invalid[] = {"1.2",       "1.2.3.4",  "01.2.3",   "1.02.3",  "1.2.03", "v1.2.3",
                           "1.2.3-",    "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "",
                           "1.2.3-a+b+c", "-1.2.3", "1.2.x"};
  for (const char* text : invalid) EXPECT_FALSE(ParseSemVer(text).has_value()) << text;
  const char* valid[] = {"1.2.3-0", "1.2.3-0a.01a", "1.2.3+001", "1.2.3-x-y.z+meta-data.1"};
  for (const char* text : valid) EXPECT_TRUE(ParseSemVer(text).has_value()) << text;

  // The base's error first, then the candidate's; an unparsable text counts as 0.0.0.
  auto both = IsVersionGreaterEx("1.2", "x");
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().message().find("\"1.2\""), std::string::npos) << both.error().message();
  auto second = IsVersionGreaterEx("1.2.3", "x");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("\"x\""), std::string::npos);
  EXPECT_TRUE(IsVersionGreater("garbage", "0.0.1"));
  EXPECT_FALSE(IsVersionGreater("0.0.1", "garbage"));
}

}  // namespace
}  // namespace tolvar::utils
