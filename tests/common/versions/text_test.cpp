/*
 * Tests small text helpers with fixed inputs and expected outputs: accent removal, line ends, code
 * page and hexadecimal decoding, nested progress ranges and JSON parsing. Besides good input, the
 * cases pin down what happens to damaged input: replaced bytes, the part decoded before an error,
 * and the trace printed for bad JSON.
 */
#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/json.h"
#include "common/utils/progress.h"
#include "common/utils/text.h"

namespace tolvar::utils {
namespace {

TEST(Normalize, RemovesAccentsKeepsCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Comptabilit\u00e9", "Comptabilite"},
      {"S\u00fbr \u00c9T\u00c9", "Sur ETE"},
      {"e\u0301", "e"},                    // already decomposed
      {"\u00c5ngstr\u00f6m", "Angstrom"},
      {"\u00df \u00f8 \u0153", "\u00df \u00f8 \u0153"},  // no decomposition: kept
      {"\ud55c", "\ud55c"},                // Hangul recomposes
      {"plain.exe", "plain.exe"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.in), c.out) << c.in;
  // Invalid bytes are replaced; the rest of the name stays.
  EXPECT_EQ(Normalize("bad \xff byt\xc3\xa9"), "bad \ufffd byte");
  // A lead byte with nothing after it gives one replacement character, not an empty result.
  EXPECT_EQ(Normalize("\xc3"), "\ufffd");
}

TEST(NormalizeNewLines, PairsInOrder) {
  EXPECT_EQ(NormalizeNewLines("a\n\r\nb"), "a\n\nb");  // "\n\r" goes first
  EXPECT_EQ(NormalizeNewLines("a\r\nb\r\n"), "a\nb\n");
  // A carriage return on its own is not a line end here and stays.
  EXPECT_EQ(NormalizeNewLines("a\rb\n"), "a\rb\n");
  EXPECT_EQ(NormalizeNewLines("\r\n\r\n"), "\n\n");
}

TEST(Windows1252BytesToString, WholeCodePage) {
  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap to 0 after 255 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  const std::string text = Windows1252BytesToString(all);
  // Decode the UTF-8 back to code points and check the table's landmarks.
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte, then appends six bits for each following byte. For
    // E2 82 AC the length is 3 and the mask 0x0F: 2, then 0x82, then 0x20AC.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(cp);
    i += static_cast<size_t>(len);
  }
  // Stops the test on a wrong count, since the checks below index up to 0xFF.
  ASSERT_EQ(points.size(), 256u);
  for (int b = 0; b < 0x80; ++b) EXPECT_EQ(points[b], static_cast<char32_t>(b));
  for (int b = 0xA0; b < 0x100; ++b) EXPECT_EQ(points[b], static_cast<char32_t>(b));
  EXPECT_EQ(points[0x80], U'\u20AC');
  EXPECT_EQ(points[0x8A], U'\u0160');
  EXPECT_EQ(points[0x92], U'\u2019');
  EXPECT_EQ(points[0x99], U'\u2122');
  EXPECT_EQ(points[0x9F], U'\u0178');
  // The code page assigns no character to these five bytes; they come out as the code points of
  // the same number.
  for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(points[b], static_cast<char32_t>(b));
  EXPECT_EQ(Windows1252BytesToString(std::string_view("Fichier \xe9t\xe9 \x93ok\x94")),
            "Fichier \u00e9t\u00e9 \u201cok\u201d");
}

TEST(HexaStringToBytes, DecodesAndKeepsPrefixOnError) {
  auto ok = HexaStringToBytes("00fFa5");
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_THAT(ok.bytes, ::testing::ElementsAre(0x00, 0xFF, 0xA5));

  // Each case expects the bytes decoded before the fault. An invalid character is reported ahead
  // of an odd length: "abx" has three characters but names the x, while "abc" has only valid
  // digits and so reports its length. A line feed is not printable, so its message gives the
  // number without a quoted character.
  struct Case {
    const char* in;
    std::vector<uint8_t> prefix;
    const char* message;
  } cases[] = {
      {"abc", {0xAB}, "encoding/hex: odd length hex string"},
      {"abx", {0xAB}, "encoding/hex: invalid byte: U+0078 'x'"},
      {"a1zz00", {0xA1}, "encoding/hex: invalid byte: U+007A 'z'"},
      {"1g", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\n", {}, "encoding/hex: invalid byte: U+000A"},
  };
  for (const Case& c : cases) {
    auto got = HexaStringToBytes(c.in);
    ASSERT_FALSE(got.status.has_value()) << c.in;
    EXPECT_EQ(got.status.error().message(), c.message) << c.in;
    EXPECT_EQ(got.bytes, c.prefix) << c.in;
  }
}

TEST(Progress, SubRangesNest) {
  std::vector<float> seen;
  Progression sink = [&](float x) { seen.push_back(x); };

  // Step 2 of 4 covers the range from 0.5 to 0.75, so 0 and 1 arrive as its two ends.
  Progression step = LoopPartialProgress(sink, 2, 4);
  step(0);
  step(1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FLOAT_EQ(seen[0], 0.5f);
  EXPECT_FLOAT_EQ(seen[1], 0.75f);

  seen.clear();
  // The arguments are start and end, not start and width. The outer range is 0.33 wide, so 1.0
  // becomes 0.8 in the inner range and 0.07 + 0.8 * 0.33 = 0.334 at the sink.
  Progression inner = PartialProgress(PartialProgress(sink, 0.07f, 0.4f), 0.0f, 0.8f);
  inner(1.0f);
  inner(0.0f);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0], 0.07f + 0.8f * 0.33f, 1e-6);
  EXPECT_NEAR(seen[1], 0.07f, 1e-6);
}

TEST(ParseJSONBytes, ParsesOrTracesToStandardOutput) {
  std::string name;
  auto parse = [&](const nlohmann::json& doc) -> Status {
    // The lookup ignores case, so the key "nAmE" is found as "Name"; a null result means that the
    // key is absent.
    const nlohmann::json* value = FindKeyInsensitive(doc, "Name");
    if (value == nullptr) return Error("no name");
    name = value->get<std::string>();
    return Ok();
  };
  EXPECT_TRUE(ParseJSONBytes(std::string_view(R"({"nAmE":"tv","other":1})"), parse).has_value());
  EXPECT_EQ(name, "tv");

  ::testing::internal::CaptureStdout();
  Status bad = ParseJSONBytes(std::string_view("{\"name\":"), parse);
  // Capturing ends before the assertions, so that their own output is not swallowed.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(out, "JSON ({\"name\":) cannot be deserialized : " + bad.error().message() + "\n");
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("parse error"));

  // A type mismatch inside the parse function is the decoder's error too.
  ::testing::internal::CaptureStdout();
  // Reading a number as a string makes the library throw inside the callback, which does not catch
  // it; the caller still receives a failed status and the trace is printed.
  Status wrongType = ParseJSONBytes(std::string_view(R"({"name":5})"), parse);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_THAT(out, ::testing::StartsWith("JSON ({\"name\":5}) cannot be deserialized : "));
}

TEST(GetSoftwareName, NamesTheRunningTestProgram) {
  EXPECT_EQ(GetSoftwareName(), TOLVAR_TEST_PROGRAM_NAME);
}

}  // namespace
}  // namespace tolvar::utils
