// What an owner hands the engine (its window handle in hexadecimal and its process name,
// which the owner watch normalizes and compares) and the owner channel's window messages as
// an owner window decodes them. The engine takes no other message from its owner: the
// owner's answer to a sent message is a plain number.
//
// Input layout: a first line holding the handle text, a second line holding the process
// name, then one window message: a byte choosing the registered message (odd),
// WM_COPYDATA (even, not 2 mod 4) or another number (2 mod 4), 8 bytes of wParam, 8 bytes of
// lParam, then the WM_COPYDATA bytes.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/utils/text.h"
#include "fuzz/targets.h"
#include "installer/interop/owner_messages.h"
#include "platform/messages.h"

namespace tolvar::fuzz {
namespace {

constexpr platform::UINT kRegistered = 0xC123;

std::string_view Line(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

template <typename T>
T Take(std::string_view& rest) {
  T value{};
  const size_t n = std::min(sizeof value, rest.size());
  std::memcpy(&value, rest.data(), n);
  rest.remove_prefix(n);
  return value;
}

}  // namespace

int FuzzOwnerMessages(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view handleText = Line(rest);
  const std::string_view ownerName = Line(rest);

  // The handle: what parses writes back to the same number.
  if (auto handle = platform::ParseWindowHandle(handleText)) {
    auto again = platform::ParseWindowHandle(platform::FormatWindowHandle(*handle));
    if (!again || *again != *handle) Fail(fmt::format("handle {} does not read back", handleText));
  }
  // The owner's name as the owner watch compares it: the owner's own executable, named after
  // it, must still be recognised.
  const std::string expected = utils::Normalize(ownerName);
  if (utils::Normalize(std::string(ownerName) + ".exe").find(expected) == std::string::npos) {
    Fail(fmt::format("{} is not found in its own executable's name", expected));
  }

  platform::WindowMessage message;
  const uint8_t kind = Take<uint8_t>(rest);
  message.message = (kind & 1) ? kRegistered : (kind & 3) == 2 ? platform::UINT{kind} : platform::kWmCopyData;
  message.wParam = Take<platform::WPARAM>(rest);
  message.lParam = Take<platform::LPARAM>(rest);
  if (message.message == platform::kWmCopyData) message.copyData.assign(rest.begin(), rest.end());

  auto decoded = interop::DecodeOwnerMessage(message, kRegistered);
  if (!decoded) return 0;
  if (decoded->form == interop::MessageForm::Value) {
    if (!interop::IsValueType(decoded->type)) Fail(fmt::format("value of type {}", decoded->type));
    return 1;
  }
  if (!interop::IsTextType(decoded->type)) Fail(fmt::format("text of type {}", decoded->type));
  if (decoded->cbData != message.copyData.size()) Fail("cbData differs from the bytes received");
  // A decoded text sent again arrives as the same text.
  auto payload = interop::EncodeTextPayload(decoded->type, decoded->text);
  if (!payload) Fail("a decoded text cannot be sent again: " + payload.error().message());
  platform::WindowMessage resent;
  resent.message = platform::kWmCopyData;
  resent.copyData = *payload;
  auto again = interop::DecodeOwnerMessage(resent, kRegistered);
  if (!again || again->type != decoded->type || again->text != decoded->text) {
    Fail("a decoded text sent again arrives otherwise");
  }
  return 1;
}

}  // namespace tolvar::fuzz
