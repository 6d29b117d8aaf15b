/*
 * Converts between the values the engine reports and the bytes and window messages that carry
 * them. EncodeTextPayload builds a text message and DecodeOwnerMessage reverses it, also reading
 * value messages; the two must agree on the layout byte for byte. The type predicates decide which
 * codes the decoder accepts in each form. No state is kept between calls.
 */
#include "installer/interop/owner_messages.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/utf16.h"

namespace tolvar::interop {

bool IsValueType(int type) {
  // kResult is accepted here and in IsTextType, so a result's form has to be read from the
  // message, not from its type.
  return type == kProgress || type == kNetworkState || type == kResult ||
         type == kCancellableState;
}

bool IsTextType(int type) {
  return type == kStep || type == kResult || type == kErrorState || type == kQuestionContinue;
}

std::string MessageTypeName(int type) {
  switch (type) {
    case kProgress: return "progress";
    case kStep: return "step";
    case kNetworkState: return "network state";
    case kResult: return "result";
    case kErrorState: return "error state";
    case kQuestionContinue: return "question continue";
    case kCancellableState: return "cancellable state";
    default: return fmt::format("type {}", type);
  }
}

int ProgressPercent(float fraction) {
  const float scaled = fraction * 100.0f;  // single precision on purpose: 0.999f * 100 -> 99.9f
  // The conversion of NaN or of a value out of range is undefined; a handler fed such a
  // value reports 0 or the nearest bound instead.
  if (std::isnan(scaled)) return 0;
  // As a float the int maximum rounds up to 2147483648, so `>=` is needed to keep that value out
  // of the cast. Nothing is limited to 100: a fraction of 1.5 gives 150.
  if (scaled >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (scaled <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(scaled);
}

std::u16string ToUtf16(std::string_view text) { return Utf8ToUtf16(text); }

std::string FromUtf16(std::u16string_view text) { return Utf16ToUtf8(text); }

Result<std::vector<uint8_t>> EncodeTextPayload(int type, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Errorf("text holds a NUL character: {}", Quote(text));
  }
  // The decoder reads exactly one digit as the type, so type codes must stay below 10. A step text
  // "15 files" becomes "115 files" and still decodes as type 1 with its text intact.
  const std::u16string units = ToUtf16(fmt::format("{}{}", type, text));
  std::vector<uint8_t> bytes;
  // Type 1 with "Hi" makes three units, "1Hi", so 2 x (3 + 1) + 1 = 9 bytes.
  bytes.reserve(2 * (units.size() + 1) + 1);
  for (char16_t unit : units) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0, 0});  // the zero unit, then the extra byte
  return bytes;
}

Result<OwnerMessage> DecodeOwnerMessage(const platform::WindowMessage& message,
                                        platform::UINT registeredMessage) {
  OwnerMessage out;
  if (registeredMessage != 0 && message.message == registeredMessage) {
    const auto type = message.wParam;
    // The range is checked before narrowing to int, so a large wParam cannot be cut down to a
    // valid type.
    if (type > kCancellableState || !IsValueType(static_cast<int>(type))) {
      return Errorf("value message of unknown type {}", type);
    }
    out.type = static_cast<int>(type);
    out.form = MessageForm::Value;
    out.value = message.lParam;
    return out;
  }
  if (message.message != platform::kWmCopyData) {
    return Errorf("unexpected window message 0x{:04X}", message.message);
  }

  const std::vector<uint8_t>& bytes = message.copyData;
  const size_t size = bytes.size();
  out.cbData = static_cast<uint32_t>(size);
  // The smallest text message is one type digit, the zero unit and the extra byte.
  if (size < 5 || size % 2 == 0) {
    return Errorf("WM_COPYDATA of {} bytes does not fit a text", size);
  }
  std::u16string units;
  const size_t unitCount = (size - 1) / 2;  // including the terminating zero unit
  for (size_t i = 0; i < unitCount; ++i) {
    units.push_back(static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  const size_t end = units.find(u'\0');
  // The first zero unit must also be the last unit. This rejects a text with no terminator as well
  // as one with data after it; for "1Hi" the zero is at index 3 of 4 units.
  if (end != unitCount - 1) {
    return Errorf("WM_COPYDATA of {} bytes does not fit its text of {} code units", size,
                  end == std::u16string::npos ? unitCount : end);
  }
  units.pop_back();
  // The size check guarantees at least two units, so one remains after the terminator is removed
  // and front() is valid.
  const char16_t digit = units.front();
  if (digit < u'0' || digit > u'9') {
    return Errorf("text message without a type digit: {}", Quote(FromUtf16(units)));
  }
  out.type = digit - u'0';
  if (!IsTextType(out.type)) {
    return Errorf("text message of unknown type {}", out.type);
  }
  out.form = MessageForm::Text;
  out.text = FromUtf16(std::u16string_view(units).substr(1));
  return out;
}

}  // namespace tolvar::interop
