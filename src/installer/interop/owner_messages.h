// The wire form of the messages that the engine sends to its owner window, shared by the
// sending side (the channel), by owner programs and by tests that read what arrives.
//
// Small values travel in a registered window message (wParam = type, lParam = value);
// texts travel in WM_COPYDATA as UTF-16LE "<type digit><text>", followed by one zero code
// unit and one more zero byte, so that cbData = 2 x (units + 1) + 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/messages.h"

namespace tolvar::interop {

// The name under which the value message is registered on the machine.
inline constexpr std::string_view kOwnerMessageName = "0289eb06-ae15-41e2-8cac-b8963b06b667";

// One code space for value and text messages.
enum MessageType : int {
  kProgress = 0,          // value: percent
  kStep = 1,              // text
  kNetworkState = 2,      // value: 0 connected, 1 disconnected
  kResult = 3,            // value: 0 success, 1 restart required, 3 cancelled; text: failure
  kErrorState = 4,        // text; empty when cleared
  kQuestionContinue = 5,  // text
  kCancellableState = 6,  // value: 1 may cancel now, 0 must not
};

// Owner result codes carried by a value message of type kResult (2 travels as a text).
inline constexpr int kResultSuccess = 0;
inline constexpr int kResultRestartRequired = 1;
inline constexpr int kResultFailure = 2;
inline constexpr int kResultCancelled = 3;

enum class MessageForm { Value, Text };

// Whether the type travels in that form.
bool IsValueType(int type);
bool IsTextType(int type);
// "progress", "step", ... for displays and records; "type N" for an unknown code.
std::string MessageTypeName(int type);

// The progress fraction as a percentage: multiplied by 100 in single precision and
// truncated toward zero (0.999 gives 99).
int ProgressPercent(float fraction);

// The cbData bytes of a text message of that type. Fails for a text that holds a NUL
// character: the owner reads a text up to its first zero unit, so such a text could not
// arrive whole.
Result<std::vector<uint8_t>> EncodeTextPayload(int type, std::string_view text);

// UTF-16LE code units of a UTF-8 text (invalid bytes become U+FFFD), and back.
std::u16string ToUtf16(std::string_view text);
std::string FromUtf16(std::u16string_view text);

// One message as an owner understands it.
struct OwnerMessage {
  int type = 0;
  MessageForm form = MessageForm::Value;
  int64_t value = 0;     // value form
  std::string text;      // text form, UTF-8, without the type digit
  uint32_t cbData = 0;   // text form: the size that travelled
};

// Decodes a message received by the owner window. `registeredMessage` is the number that
// RegisterWindowMessageW gave for kOwnerMessageName. Any other message, a WM_COPYDATA
// whose size does not fit its text, or an unknown type gives an error saying why.
Result<OwnerMessage> DecodeOwnerMessage(const platform::WindowMessage& message,
                                        platform::UINT registeredMessage);

}  // namespace tolvar::interop
