/*
 * Checks how a record is written as JSON and read back, using one Message that combines a number,
 * bytes, a fraction, a nullable list and a map. JsonFields ties the keys to the members, and
 * Marshal and Unmarshal both work from it. One test takes a full record both ways; the others
 * cover repeated keys, refused values and bytes that are not UTF-8.
 */
#include "common/model/json_fields.h"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

// A record of the kinds that other packages' messages use.
struct Message {
  int32_t Code = 0;
  std::vector<uint8_t> Data;
  double Ratio = 0;
  std::optional<std::vector<std::optional<std::string>>> Items;
  std::map<std::string, int64_t> Counts;
};

// The order of the fields here is the order of the keys in the written text. The tag argument lets
// the function be found through Message's namespace, so it has to stay beside the type.
constexpr auto JsonFields(std::type_identity<Message>) {
  return json::Fields<Message>("Message", json::Field("Code", &Message::Code),
                               json::Field("Data", &Message::Data),
                               json::Field("Ratio", &Message::Ratio),
                               json::Field("Items", &Message::Items),
                               json::Field("Counts", &Message::Counts));
}

TEST(JsonFieldsTest, WritesAndReadsEveryKind) {
  Message message{-7, {0, 1, 2, 250, 255}, 0.5, std::vector<std::optional<std::string>>{"a", std::nullopt},
                  {{"x", -1}}};
  std::string text = json::Marshal(message);
  // The five bytes become base64 in groups of three: 0, 1, 2 give "AAEC", and 250, 255 give "+v8="
  // with one padding sign.
  EXPECT_EQ(text, R"({"Code":-7,"Data":"AAEC+v8=","Ratio":0.5,"Items":["a",null],"Counts":{"x":-1}})");
  auto back = json::Unmarshal<Message>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Code, -7);
  EXPECT_EQ(back->Data, message.Data);
  EXPECT_EQ(back->Items, message.Items);
  EXPECT_EQ(back->Counts, message.Counts);
}

TEST(JsonFieldsTest, LaterDuplicateKeyWins) {
  // Keys match in any case, so both of these set Code and the second overwrites the first.
  auto message = json::Unmarshal<Message>(R"({"code":1,"CODE":2})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Code, 2);
}

TEST(JsonFieldsTest, RejectsOutOfRangeAndBadBase64) {
  // 2147483648 is one more than an int32_t can hold, and 1e2 is refused although it is a whole
  // number. "AAE" lacks its padding, and "A=AA" has it in the wrong place.
  for (const char* text : {R"({"Code":2147483648})", R"({"Code":1e2})", R"({"Data":"AAE"})",
                           R"({"Data":"A=AA"})", R"({"Data":"!!!!"})", R"({"Counts":{"x":"1"}})"}) {
    EXPECT_FALSE(json::Unmarshal<Message>(text)) << text;
  }
  for (std::string data : {"", "AA==", "AAE=", "AAEC"}) {
    auto message = json::Unmarshal<Message>(R"({"Data":")" + data + "\"}");
    ASSERT_TRUE(message) << data;
    EXPECT_EQ(json::EncodeBase64(message->Data), data);
  }
}

TEST(JsonFieldsTest, InvalidUtf8IsReplacedWhenWriting) {
  Message message;
  message.Counts["\xff"] = 1;
  // The byte 0xff never occurs in valid UTF-8, so finding none shows that the key was not copied
  // as it stood.
  EXPECT_EQ(json::Marshal(message).find("\xff"), std::string::npos);
}

}  // namespace
}  // namespace tolvar
