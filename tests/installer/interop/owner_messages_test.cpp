/*
 * Checks the owner message encoding in memory, with neither a window nor a second process. Text
 * payloads run from EncodeTextPayload through CopyData, which wraps the bytes as a copy-data
 * message, into DecodeOwnerMessage; value messages are built by hand under kRegistered. The
 * refusal tests hold the decoder to giving no value for messages that break the format.
 */
#include "installer/interop/owner_messages.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvar::interop {
namespace {

constexpr platform::UINT kRegistered = 0xC123;

platform::WindowMessage CopyData(std::vector<uint8_t> bytes) {
  platform::WindowMessage message;
  message.message = platform::kWmCopyData;
  message.copyData = std::move(bytes);
  return message;
}

// The product is taken in float and cut toward zero. 0.29f is slightly below 0.29: in double the
// product is 28.9999992 and would give 28, while in float it rounds to 29. 0.999f gives 99, not
// 100, and -1.5 gives -1, not -2.
TEST(ProgressPercent, TruncatesTheSinglePrecisionProduct) {
  struct Case {
    float fraction;
    int percent;
  };
  for (const Case& c : {Case{0.0f, 0}, Case{0.999f, 99}, Case{1.0f, 100}, Case{0.29f, 29},
                        Case{0.5f, 50}, Case{0.0099f, 0}, Case{-0.015f, -1}}) {
    EXPECT_EQ(ProgressPercent(c.fraction), c.percent) << c.fraction;
  }
  // Values no caller should send still give a defined answer.
  EXPECT_EQ(ProgressPercent(std::nanf("")), 0);
  // Casting NaN or infinity straight to int is undefined in C++, so both need handling before the
  // conversion.
  EXPECT_EQ(ProgressPercent(std::numeric_limits<float>::infinity()),
            std::numeric_limits<int>::max());
}

TEST(TextPayload, StepTextTravelsWithTheDocumentedSize) {
  auto bytes = EncodeTextPayload(kStep, "Installing Tolvar...");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 45u);  // 21 units + the zero unit, doubled, + 1
  // Little-endian UTF-16: the digit fills bytes 0 and 1, the text 2 to 41, the zero unit 42 and
  // 43, the odd byte 44.
  EXPECT_EQ((*bytes)[0], '1');
  EXPECT_EQ((*bytes)[1], 0);
  EXPECT_EQ((*bytes)[2], 'I');
  EXPECT_EQ((*bytes)[42], 0);
  EXPECT_EQ((*bytes)[43], 0);
  EXPECT_EQ((*bytes)[44], 0);

  auto decoded = DecodeOwnerMessage(CopyData(*bytes), kRegistered);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->type, kStep);
  EXPECT_EQ(decoded->form, MessageForm::Text);
  EXPECT_EQ(decoded->text, "Installing Tolvar...");
  EXPECT_EQ(decoded->cbData, 45u);
}

TEST(TextPayload, RoundTripsTextsOfEveryShape) {
  struct Case {
    int type;
    std::string text;
    // Counted from UTF-16 units including the type digit, not from text.size(): é is two bytes in
    // UTF-8 but one unit.
    size_t cbData;
  };
  const Case cases[] = {
      {kErrorState, "", 5},                                // a cleared error state: "4" alone
      {kQuestionContinue, "05Continuer ?", 2 * (14 + 1) + 1},  // leading digits stay text
      {kResult, "Fichier verrouillé: C:\\Tolvar", 2 * (30 + 1) + 1},
      {kStep, "Installation 🎉", 2 * (16 + 1) + 1},  // a surrogate pair: 2 units
  };
  for (const Case& c : cases) {
    auto bytes = EncodeTextPayload(c.type, c.text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.cbData) << c.text;
    auto decoded = DecodeOwnerMessage(CopyData(*bytes), kRegistered);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->type, c.type);
    EXPECT_EQ(decoded->text, c.text);
  }
}

TEST(TextPayload, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape swallows every hex digit after it, so b would join
  // \xff.
  auto bytes = EncodeTextPayload(kStep, "a\xff" "b");
  ASSERT_TRUE(bytes.has_value());
  auto decoded = DecodeOwnerMessage(CopyData(*bytes), kRegistered);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->text, "a\xEF\xBF\xBD" "b");
}

TEST(TextPayload, RefusesTextWithNul) {
  EXPECT_FALSE(EncodeTextPayload(kStep, std::string("a\0b", 3)).has_value());
}

TEST(DecodeOwnerMessage, ValueMessages) {
  platform::WindowMessage message;
  message.message = kRegistered;
  message.wParam = kProgress;
  message.lParam = 99;
  auto decoded = DecodeOwnerMessage(message, kRegistered);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->type, kProgress);
  EXPECT_EQ(decoded->form, MessageForm::Value);
  EXPECT_EQ(decoded->value, 99);

  // kStep travels as text, so it is refused as a value. The last type has 32 zero low bits:
  // narrowing wParam before the check would turn it into type 0.
  for (platform::WPARAM type : {platform::WPARAM{kStep}, platform::WPARAM{7},
                                platform::WPARAM{1} << 40}) {
    message.wParam = type;
    EXPECT_FALSE(DecodeOwnerMessage(message, kRegistered).has_value()) << type;
  }
  message.message = 0x0400;  // not the registered number
  message.wParam = kProgress;
  EXPECT_FALSE(DecodeOwnerMessage(message, kRegistered).has_value());
}

TEST(DecodeOwnerMessage, RejectsCopyDataThatDoesNotFitItsText) {
  auto good = *EncodeTextPayload(kStep, "abc");  // 11 bytes
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"only the terminator", {0, 0, 0}},
      {"even size", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"size one unit short", std::vector<uint8_t>(good.begin() + 2, good.end())},
      {"no terminating zero unit", {'1', 0, 'a', 0, 'b', 0, 0}},
      {"size larger than the text", {'1', 0, 'a', 0, 0, 0, 0, 0, 0}},
      {"no type digit", {'x', 0, 'a', 0, 0, 0, 0}},
      {"type that is no text", {'0', 0, 'a', 0, 0, 0, 0}},
  };
  // Inserted before the zero unit and the odd byte, this gives 13 bytes that still have an odd
  // size and a proper end.
  good.insert(good.end() - 3, {0, 0});  // an embedded zero unit with cbData 2 bytes too big
  cases.push_back({"embedded zero unit", good});
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeOwnerMessage(CopyData(c.bytes), kRegistered).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace tolvar::interop
