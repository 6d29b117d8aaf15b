#include "platform/signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace tolvar::platform {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The P-256 / SHA-256 key and deterministic signatures of RFC 6979, appendix A.2.5: made by
// another implementation than either backend.
const std::vector<uint8_t> kRfcKey =
    Hex("04"
        "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const std::vector<uint8_t> kRfcSampleSignature =
    Hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
const std::vector<uint8_t> kRfcTestSignature =
    Hex("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
        "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
// The order n of the curve's group.
const std::vector<uint8_t> kOrder =
    Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Signature, VerifiesTheSignaturesOfAnotherImplementation) {
  EXPECT_TRUE(CheckP256PublicKey(kRfcKey));
  auto sample = VerifyP256Signature(kRfcKey, Bytes("sample"), kRfcSampleSignature);
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_TRUE(*sample);
  auto test = VerifyP256Signature(kRfcKey, Bytes("test"), kRfcTestSignature);
  ASSERT_TRUE(test) << test.error().message();
  EXPECT_TRUE(*test);
}

TEST(Signature, AnythingChangedIsNotValid) {
  const std::vector<uint8_t> message = Bytes("sample");
  std::vector<uint8_t> flippedR = kRfcSampleSignature;
  flippedR[5] ^= 0x01;
  std::vector<uint8_t> flippedS = kRfcSampleSignature;
  flippedS[63] ^= 0x80;
  std::vector<uint8_t> swapped(kRfcSampleSignature.begin() + 32, kRfcSampleSignature.end());
  swapped.insert(swapped.end(), kRfcSampleSignature.begin(), kRfcSampleSignature.begin() + 32);
  const std::vector<uint8_t> zero(32, 0);
  const std::vector<uint8_t> r(kRfcSampleSignature.begin(), kRfcSampleSignature.begin() + 32);
  const std::vector<uint8_t> s(kRfcSampleSignature.begin() + 32, kRfcSampleSignature.end());
  const struct {
    const char* what;
    std::vector<uint8_t> message;
    std::vector<uint8_t> signature;
  } cases[] = {
      {"another message", Bytes("samplE"), kRfcSampleSignature},
      {"an empty message", {}, kRfcSampleSignature},
      {"the signature of another message", message, kRfcTestSignature},
      {"r changed", message, flippedR},
      {"s changed", message, flippedS},
      {"r and s swapped", message, swapped},
      {"r zero", message, Concat(zero, s)},
      {"s zero", message, Concat(r, zero)},
      {"r the group order", message, Concat(kOrder, s)},
      {"a byte short", message, std::vector<uint8_t>(kRfcSampleSignature.begin(), kRfcSampleSignature.end() - 1)},
      {"a byte too many", message, Concat(kRfcSampleSignature, {0})},
      {"no signature", message, {}},
  };
  for (const auto& c : cases) {
    auto verified = VerifyP256Signature(kRfcKey, c.message, c.signature);
    ASSERT_TRUE(verified) << c.what << ": " << verified.error().message();
    EXPECT_FALSE(*verified) << c.what;
  }
}

TEST(Signature, KeysThatAreNotPointsOfTheCurveAreErrors) {
  std::vector<uint8_t> offCurve = kRfcKey;
  offCurve[64] ^= 0x01;
  std::vector<uint8_t> compressed(kRfcKey.begin(), kRfcKey.begin() + 33);
  compressed[0] = 0x03;  // Y is odd
  std::vector<uint8_t> badPrefix = kRfcKey;
  badPrefix[0] = 0x05;
  const struct {
    const char* what;
    std::vector<uint8_t> key;
  } cases[] = {
      {"a point off the curve", offCurve},
      {"the compressed form", compressed},
      {"an unknown form", badPrefix},
      {"X and Y without the form byte", std::vector<uint8_t>(kRfcKey.begin() + 1, kRfcKey.end())},
      {"no key", {}},
  };
  for (const auto& c : cases) {
    Status checked = CheckP256PublicKey(c.key);
    auto verified = VerifyP256Signature(c.key, Bytes("sample"), kRfcSampleSignature);
    if (c.key == offCurve && tolvar::testing::RunningUnderWine()) {
      // Windows validates a public key on import unless told not to (BCRYPT_NO_KEY_VALIDATION).
      std::printf("[ WINE     ] BCryptImportKeyPair takes a point that is not on the curve; no "
                  "signature verifies with it\n");
      ASSERT_TRUE(verified);
      EXPECT_FALSE(*verified);
      continue;
    }
    EXPECT_FALSE(checked) << c.what;
    EXPECT_FALSE(verified) << c.what;
  }
}

}  // namespace
}  // namespace tolvar::platform
