/*
 * Tests window messages between processes. A helper process owns a window whose procedure logs
 * what it receives and computes a result from it, and the tests compare both with what they sent.
 * RunWindow publishes the window's handle and a registered message number as facts, and
 * StartWindow reads them back into a HelperWindow. A second kind of helper, RunSender, sends to a
 * window that it does not own and publishes the answer.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/helper_process.h"

namespace tolvar::platform {
namespace {

using testing::Helper;
using testing::kMsgQuit;
using testing::kMsgSlow;
using testing::kMsgValue;
using testing::AppendLine;
using testing::WriteFacts;

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

int RunWindow(const std::string& folder) {
  // Set by the procedure while this thread sleeps in the loop below, hence atomic.
  std::atomic<bool> quit = false;
  auto window = Window::Create([&](const WindowMessage& m) -> LRESULT {
    // The fields are message in hexadecimal, wParam, lParam, posted flag, dwData and the copied
    // bytes. A posted 8001 with wParam 5 gives "8001 5 0 1 0 ", where the space at the end stays
    // because no bytes follow. The line is written before any sleep or result, so a sender that
    // has its answer will find it in the log.
    AppendLine(folder + "/log", fmt::format("{:x} {} {} {} {} {}", m.message, m.wParam, m.lParam,
                                            m.posted ? 1 : 0, m.dwData, Hex(m.copyData)));
    if (m.message == kMsgSlow) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (m.message == kMsgQuit) quit = true;
    // The sender learns from this how many bytes arrived.
    if (m.message == kWmCopyData) return static_cast<LRESULT>(m.copyData.size());
    // Depends on both parameters, so a mixed-up or lost one shows: 20 and 2 give 42.
    return static_cast<LRESULT>(m.wParam * 2) + m.lParam;
  });
  if (!window) return 2;
  auto number = RegisterWindowMessageW(std::string(testing::kSharedMessageName));
  // Written after the window exists, so whoever has read the facts can send at once. Both numbers
  // are in hexadecimal.
  WriteFacts(folder, fmt::format("{} {:x}", FormatWindowHandle((*window)->Handle()), number ? *number : 0));
  // Ends on kMsgQuit or after about 30 seconds, so the helper does not outlive a vanished test for
  // long.
  for (int i = 0; i < 600 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

// Sends to the window named in TOLVAR_IPC_TARGET, from another process than the test's.
int RunSender(const std::string& folder) {
  auto target = ParseWindowHandle(std::getenv("TOLVAR_IPC_TARGET"));
  if (!target) return 2;
  auto value = SendMessageTimeoutW(*target, kMsgValue, 20, 2, kSmtoNormal, 5000);
  // An error goes into the facts as well, so that a failed comparison in the test shows its text.
  WriteFacts(folder, value ? fmt::format("{}", *value) : value.error().message());
  return 0;
}

const int kWindowHelper = testing::DispatchHelper("window", RunWindow);
const int kSenderHelper = testing::DispatchHelper("sender", RunSender);

// Owns the helper process: when this value is destroyed, the process is killed and its window goes
// with it.
struct HelperWindow {
  Helper helper;
  HWND handle = 0;
  UINT sharedMessage = 0;
};

// Uses EXPECT because the ASSERT macros need a function that returns void.
HelperWindow StartWindow() {
  (void)kWindowHelper;
  (void)kSenderHelper;
  auto helper = Helper::Start("window");
  EXPECT_TRUE(helper.has_value());
  auto facts = helper->Ready();
  EXPECT_TRUE(facts.has_value()) << facts.error().message();
  std::istringstream in(*facts);
  std::string handle, number;
  in >> handle >> number;
  HelperWindow window{std::move(*helper)};
  window.handle = *ParseWindowHandle(handle);
  window.sharedMessage = static_cast<UINT>(std::stoul(number, nullptr, 16));
  return window;
}

TEST(WindowMessages, ValueMessageReturnsTheProcedureResultFromAnotherProcess) {
  auto window = StartWindow();
  auto result = SendMessageTimeoutW(window.handle, kMsgValue, 20, 2, kSmtoNormal, 5000);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, 42);
  auto log = window.helper.WaitLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "8001 20 2 0 0 ");

  // And from a third process towards the window of the second.
  auto sender = Helper::Start("sender", {{"TOLVAR_IPC_TARGET", FormatWindowHandle(window.handle)}});
  ASSERT_TRUE(sender.has_value());
  // The sender publishes the result in decimal, again 20 * 2 + 2.
  EXPECT_EQ(*sender->Ready(), "42");
  ASSERT_TRUE(SendMessageTimeoutW(window.handle, kMsgQuit, 0, 0, kSmtoNormal, 5000).has_value());
  // The 0 is the regular return of RunWindow, which sees the quit flag within one sleep of 50 ms.
  EXPECT_EQ(*window.helper.Wait(), 0);
}

TEST(WindowMessages, CopyDataCarriesExactlyCbDataBytes) {
  auto window = StartWindow();
  // The owner channel's text form: UTF-16 payload, a zero unit and one further zero byte;
  // only cbData bytes may travel, not what lies beyond them.
  const uint8_t buffer[] = {'1', 0, 'A', 0, 0, 0, 0, 0xEE, 0xEE};
  // The length covers 7 of the 9 bytes, so the log must end in 31004100000000 without the two ee.
  COPYDATASTRUCT data{0, 7, buffer};
  auto result = SendMessageTimeoutW(window.handle, kWmCopyData, 0, reinterpret_cast<LPARAM>(&data),
                                    kSmtoNormal, 5000);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, 7);
  // No bytes and a null pointer are a valid message, and dwData still has to arrive.
  COPYDATASTRUCT empty{99, 0, nullptr};
  EXPECT_EQ(*SendMessageTimeoutW(window.handle, kWmCopyData, 0, reinterpret_cast<LPARAM>(&empty),
                                 kSmtoNormal, 5000),
            0);
  // Its data lives only while the sender waits: it cannot be left behind for another thread.
  auto posted = SendNotifyMessageW(window.handle, kWmCopyData, 0, reinterpret_cast<LPARAM>(&data));
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().OSCode(), kErrorMessageSyncOnly);
  auto log = window.helper.WaitLog(2);
  // Two lines for three calls: the refused one has left nothing in the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "4a 0 0 0 0 31004100000000");
  EXPECT_EQ(log[1], "4a 0 0 0 99 ");

  // Here the structure itself is missing, unlike the empty one above, and that is an error.
  auto missing = SendMessageTimeoutW(window.handle, kWmCopyData, 0, 0, kSmtoNormal, 5000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().OSCode(), kErrorInvalidParameter);
}

TEST(WindowMessages, MessagesFromOneSenderAreHandledInOrder) {
  auto window = StartWindow();
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(SendNotifyMessageW(window.handle, kMsgValue, static_cast<WPARAM>(i), 0).has_value());
  }
  // This send waits for its answer and comes behind the 200 posted messages. Once it returns they
  // have been handled too, so the log can be read without waiting.
  ASSERT_EQ(*SendMessageTimeoutW(window.handle, kMsgValue, 1000, 0, kSmtoNormal, 5000), 2000);
  auto log = window.helper.Log();
  // The 200 posted lines and the one that was sent.
  ASSERT_EQ(log.size(), static_cast<size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(log[i], fmt::format("8001 {} 0 1 0 ", i));
  EXPECT_EQ(log[kCount], "8001 1000 0 0 0 ");
}

// The wait ends at the limit, not when the procedure does.
TEST(WindowMessages, TimeOutGivesError1460) {
  auto window = StartWindow();
  const auto start = std::chrono::steady_clock::now();
  auto result = SendMessageTimeoutW(window.handle, kMsgSlow, 0, 0, kSmtoNormal, 200);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().OSCode(), kErrorTimeout);
  // Leaves 10 ms of tolerance below the limit of 200 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  // Less than the 1500 ms that the procedure sleeps, so a send that waited for the procedure would
  // fail here.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1200));

  // Posting never waits for the procedure, even while the window is busy.
  const auto postStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendNotifyMessageW(window.handle, kMsgSlow, 1, 0).has_value());
  // The procedure is still asleep over the first message for more than a second, so a post that
  // waited for it would exceed this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - postStart, std::chrono::milliseconds(500));
}

TEST(WindowMessages, WindowOfAnEndedProcessGivesError1400) {
  auto window = StartWindow();
  // Kill also waits for the end of the process, so the owner is gone before the next send.
  window.helper.Kill();
  auto sent = SendMessageTimeoutW(window.handle, kMsgValue, 1, 1, kSmtoNormal, 1000);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().OSCode(), kErrorInvalidWindowHandle);
  EXPECT_EQ(sent.error().message(), "Invalid window handle.");
  auto posted = SendNotifyMessageW(window.handle, kMsgValue, 1, 1);
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().OSCode(), kErrorInvalidWindowHandle);
}

TEST(WindowMessages, BroadcastReachesEveryWindowOfTheMachine) {
  auto first = StartWindow();
  auto second = StartWindow();
  // A window whose owner has ended must not make the broadcast fail.
  auto gone = StartWindow();
  gone.helper.Kill();
  std::atomic<int> local = 0;
  auto own = Window::Create([&](const WindowMessage& m) -> LRESULT {
    if (m.message == kWmFontChange) ++local;
    return 0;
  });
  ASSERT_TRUE(own.has_value());

  auto result = SendMessageTimeoutW(kHwndBroadcast, kWmFontChange, 0, 0, kSmtoAbortIfHung, 2000);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(first.helper.WaitLog(1), std::vector<std::string>{"1d 0 0 0 0 "});
  EXPECT_EQ(second.helper.WaitLog(1), std::vector<std::string>{"1d 0 0 0 0 "});
  // Read without waiting, since the broadcast returns after this window's procedure has run.
  EXPECT_EQ(local, 1);

  // A program's private message is not broadcast; a registered one is.
  ASSERT_TRUE(SendNotifyMessageW(kHwndBroadcast, kMsgValue, 5, 0).has_value());
  ASSERT_TRUE(SendNotifyMessageW(kHwndBroadcast, first.sharedMessage, 6, 0).has_value());
  const std::string shared = fmt::format("{:x} 6 0 1 0 ", first.sharedMessage);
  // The private message went out first. Had it been delivered, the second line would be "8001 5 0
  // 1 0 " and not the shared one.
  EXPECT_EQ(first.helper.WaitLog(2), (std::vector<std::string>{"1d 0 0 0 0 ", shared}));
  EXPECT_EQ(second.helper.WaitLog(2), (std::vector<std::string>{"1d 0 0 0 0 ", shared}));
}

TEST(WindowMessages, RegisteredNumberIsTheSameInEveryProcess) {
  auto window = StartWindow();
  // Given as UTF-16 here and as a byte string in the helper: both forms have to lead to the same
  // number.
  auto here = RegisterWindowMessageW(std::u16string(u"0289eb06-ae15-41e2-8cac-b8963b06b667"));
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_EQ(*here, window.sharedMessage);
  // Registered messages have the range 0xC000 to 0xFFFF to themselves.
  EXPECT_GE(*here, 0xC000u);
  EXPECT_LE(*here, 0xFFFFu);
  // Names compare without regard to case; different names get different numbers.
  EXPECT_EQ(*RegisterWindowMessageW("0289EB06-AE15-41E2-8CAC-B8963B06B667"), *here);
  std::set<UINT> numbers{*here};
  for (int i = 0; i < 50; ++i) {
    auto other = RegisterWindowMessageW(fmt::format("message-{}", i));
    ASSERT_TRUE(other.has_value());
    numbers.insert(*other);
  }
  // The shared name and the 50 others, all different.
  EXPECT_EQ(numbers.size(), 51u);
  EXPECT_FALSE(RegisterWindowMessageW("").has_value());
}

TEST(WindowMessages, WindowProcedureCanSendToItsOwnWindow) {
  // The procedure captures this pointer by reference and uses it only for wParam 1, which is sent
  // after the pointer has been set.
  std::unique_ptr<Window> window;
  std::atomic<LRESULT> inner = -1;
  auto created = Window::Create([&](const WindowMessage& m) -> LRESULT {
    if (m.message == kMsgValue && m.wParam == 1) {
      // Sent while the outer call is still being handled. Its limit is shorter than the outer one,
      // so a blocked inner send ends first and shows as -2, while -1 means that it was not
      // reached.
      auto r = SendMessageTimeoutW(window->Handle(), kMsgValue, 2, 0, kSmtoNormal, 1000);
      inner = r ? *r : -2;
    }
    return static_cast<LRESULT>(m.wParam);
  });
  ASSERT_TRUE(created.has_value());
  window = std::move(*created);
  EXPECT_EQ(*SendMessageTimeoutW(window->Handle(), kMsgValue, 1, 0, kSmtoNormal, 2000), 1);
  EXPECT_EQ(inner, 2);
}

TEST(WindowMessages, HandlesParseAsHexadecimal) {
  EXPECT_EQ(*ParseWindowHandle("1a2B"), 0x1a2bu);
  EXPECT_EQ(FormatWindowHandle(0x1a2b), "1a2b");
  // Nine digits do not fit into 32 bits, and neither a prefix nor a sign is accepted.
  for (const char* bad : {"", "xyz", "123456789", "0x12", "-1"}) {
    EXPECT_FALSE(ParseWindowHandle(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvar::platform
