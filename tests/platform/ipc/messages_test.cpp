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

#include "base/clock.h"
#include "platform/posix/process_ipc.h"
#include "platform/process.h"
#include "helper_process.h"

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
  std::atomic<bool> quit = false;
  auto window = Window::Create([&](const WindowMessage& m) -> LRESULT {
    AppendLine(folder + "/log", fmt::format("{:x} {} {} {} {} {}", m.message, m.wParam, m.lParam,
                                            m.posted ? 1 : 0, m.dwData, Hex(m.copyData)));
    if (m.message == kMsgSlow) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (m.message == kMsgQuit) quit = true;
    if (m.message == kWmCopyData) return static_cast<LRESULT>(m.copyData.size());
    return static_cast<LRESULT>(m.wParam * 2) + m.lParam;
  });
  if (!window) return 2;
  auto number = RegisterWindowMessageW(std::string(testing::kSharedMessageName));
  WriteFacts(folder, fmt::format("{} {:x}", FormatWindowHandle((*window)->Handle()), number ? *number : 0));
  for (int i = 0; i < 600 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

// Sends to the window named in TOLVAR_IPC_TARGET, from another process than the test's.
int RunSender(const std::string& folder) {
  auto target = ParseWindowHandle(std::getenv("TOLVAR_IPC_TARGET"));
  if (!target) return 2;
  auto value = SendMessageTimeoutW(*target, kMsgValue, 20, 2, kSmtoNormal, 5000);
  WriteFacts(folder, value ? fmt::format("{}", *value) : value.error().message());
  return 0;
}

const int kWindowHelper = testing::DispatchHelper("window", RunWindow);
const int kSenderHelper = testing::DispatchHelper("sender", RunSender);

struct HelperWindow {
  Helper helper;
  HWND handle = 0;
  UINT sharedMessage = 0;
};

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
  EXPECT_EQ(*sender->Ready(), "42");
  ASSERT_TRUE(SendMessageTimeoutW(window.handle, kMsgQuit, 0, 0, kSmtoNormal, 5000).has_value());
  EXPECT_EQ(*window.helper.Wait(), 0);
}

TEST(WindowMessages, CopyDataCarriesExactlyCbDataBytes) {
  auto window = StartWindow();
  // The owner channel's text form: UTF-16 payload, a zero unit and one further zero byte;
  // only cbData bytes may travel, not what lies beyond them.
  const uint8_t buffer[] = {'1', 0, 'A', 0, 0, 0, 0, 0xEE, 0xEE};
  COPYDATASTRUCT data{0, 7, buffer};
  auto result = SendMessageTimeoutW(window.handle, kWmCopyData, 0, reinterpret_cast<LPARAM>(&data),
                                    kSmtoNormal, 5000);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, 7);
  COPYDATASTRUCT empty{99, 0, nullptr};
  ASSERT_TRUE(SendNotifyMessageW(window.handle, kWmCopyData, 0, reinterpret_cast<LPARAM>(&empty)).has_value());
  auto log = window.helper.WaitLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "4a 0 0 0 0 31004100000000");
  EXPECT_EQ(log[1], "4a 0 0 1 99 ");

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
  ASSERT_EQ(*SendMessageTimeoutW(window.handle, kMsgValue, 1000, 0, kSmtoNormal, 5000), 2000);
  auto log = window.helper.Log();
  ASSERT_EQ(log.size(), static_cast<size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(log[i], fmt::format("8001 {} 0 1 0 ", i));
  EXPECT_EQ(log[kCount], "8001 1000 0 0 0 ");
}

TEST(WindowMessages, TimeOutGivesError1460) {
  auto window = StartWindow();
  {
    ScopedFakeClock fake;
    auto result = SendMessageTimeoutW(window.handle, kMsgSlow, 0, 0, kSmtoNormal, 5000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().OSCode(), kErrorTimeout);
    EXPECT_GE(fake.clock().Slept(), std::chrono::milliseconds(4900));
  }
  // Once with the real clock: the wait ends at the limit, not when the procedure does.
  window.helper.WaitLog(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const auto start = std::chrono::steady_clock::now();
  auto result = SendMessageTimeoutW(window.handle, kMsgSlow, 0, 0, kSmtoNormal, 200);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().OSCode(), kErrorTimeout);
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1200));

  // Posting never waits for the procedure, even while the window is busy.
  const auto postStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendNotifyMessageW(window.handle, kMsgSlow, 1, 0).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - postStart, std::chrono::milliseconds(500));
}

// A window that does not follow the protocol, as a faulty or stopped owner would: it answers
// one byte of the reply and then nothing, or it never reads what it is sent.
class RogueWindow {
 public:
  enum class Behaviour { PartialReply, NeverReads };

  explicit RogueWindow(Behaviour behaviour) : behaviour_(behaviour) {
    for (HWND candidate = 0x7ff00000; listen_ < 0; candidate += 2) {
      handle_ = candidate;
      listen_ = ipc::ListenAbstract(ipc::WindowSocketName(handle_));
    }
    if (behaviour_ == Behaviour::PartialReply) {
      thread_ = std::thread([this] {
        for (;;) {
          int fd = ipc::AcceptAbstract(listen_);
          if (fd < 0 || stop_) {
            ipc::CloseDescriptor(fd);
            return;
          }
          char first = 0;
          // The request's first byte is read, then one byte of the eight of the reply sent.
          if (ipc::ReadAll(fd, &first, 1)) (void)ipc::WriteAll(fd, "\x01", 1);
          std::lock_guard lock(mutex_);
          held_.push_back(fd);
          ++received_;
        }
      });
    }
  }
  ~RogueWindow() {
    stop_ = true;
    if (thread_.joinable()) {
      ipc::CloseDescriptor(ipc::ConnectAbstract(ipc::WindowSocketName(handle_)));
      thread_.join();
    }
    for (int fd : held_) ipc::CloseDescriptor(fd);
    ipc::CloseDescriptor(listen_);
  }
  HWND handle() const { return handle_; }
  int received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Behaviour behaviour_;
  HWND handle_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
  int received_ = 0;
};

TEST(WindowMessages, MisbehavingWindowHoldsNoSenderPastItsLimit) {
  using Behaviour = RogueWindow::Behaviour;
  // Larger than any socket buffer: the write itself cannot complete.
  static const std::vector<uint8_t> big(4 << 20, 0x41);
  static const COPYDATASTRUCT bigData{0, static_cast<DWORD>(big.size()), big.data()};
  const LPARAM bigParam = reinterpret_cast<LPARAM>(&bigData);
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::function<Result<LRESULT>(HWND)> send;
    std::optional<DWORD> error;  // nullopt: succeeds (a broadcast does, whatever the windows do)
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"value message answered in part", Behaviour::PartialReply,
       [](HWND w) { return SendMessageTimeoutW(w, kMsgValue, 1, 2, kSmtoNormal, 5000); },
       kErrorTimeout, std::chrono::milliseconds(5000)},
      {"large WM_COPYDATA never read", Behaviour::NeverReads,
       [&](HWND w) { return SendMessageTimeoutW(w, kWmCopyData, 0, bigParam, kSmtoNormal, 5000); },
       kErrorTimeout, std::chrono::milliseconds(5000)},
      {"large WM_COPYDATA posted, never read", Behaviour::NeverReads,
       [&](HWND w) -> Result<LRESULT> {
         RETURN_IF_ERROR(SendNotifyMessageW(w, kWmCopyData, 0, bigParam));
         return LRESULT{0};
       },
       kErrorTimeout, std::chrono::milliseconds(5000)},
      {"broadcast, one window answers in part", Behaviour::PartialReply,
       [](HWND) { return SendMessageTimeoutW(kHwndBroadcast, kWmFontChange, 0, 0, kSmtoAbortIfHung, 2000); },
       std::nullopt, std::chrono::milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run apart, so that a sender stuck for good fails the test instead of hanging it; the
    // rogue window's end (declared later, so destroyed first) then releases it.
    std::future<Result<LRESULT>> outcome;
    RogueWindow rogue(c.behaviour);
    ScopedFakeClock fake;
    outcome = std::async(std::launch::async, [&c, handle = rogue.handle()] { return c.send(handle); });
    const bool ended = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the sender is still blocked";
    if (!ended) continue;
    auto result = outcome.get();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().OSCode(), *c.error) << result.error().message();
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
    // The whole limit was given to the window, no less.
    EXPECT_GE(fake.clock().Slept(), c.limit - std::chrono::milliseconds(100));
    if (c.behaviour == Behaviour::PartialReply) {
      EXPECT_EQ(rogue.received(), 1);
    }
  }
}

TEST(WindowMessages, WindowOfAnEndedProcessGivesError1400) {
  auto window = StartWindow();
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
  EXPECT_EQ(local, 1);

  ASSERT_TRUE(SendNotifyMessageW(kHwndBroadcast, kMsgValue, 5, 0).has_value());
  EXPECT_EQ(first.helper.WaitLog(2).back(), "8001 5 0 1 0 ");
  EXPECT_EQ(second.helper.WaitLog(2).back(), "8001 5 0 1 0 ");
}

TEST(WindowMessages, RegisteredNumberIsTheSameInEveryProcess) {
  auto window = StartWindow();
  auto here = RegisterWindowMessageW(std::u16string(u"0289eb06-ae15-41e2-8cac-b8963b06b667"));
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_EQ(*here, window.sharedMessage);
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
  EXPECT_EQ(numbers.size(), 51u);
  EXPECT_FALSE(RegisterWindowMessageW("").has_value());
}

TEST(WindowMessages, WindowProcedureCanSendToItsOwnWindow) {
  std::unique_ptr<Window> window;
  std::atomic<LRESULT> inner = -1;
  auto created = Window::Create([&](const WindowMessage& m) -> LRESULT {
    if (m.message == kMsgValue && m.wParam == 1) {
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
  for (const char* bad : {"", "xyz", "123456789", "0x12", "-1"}) {
    EXPECT_FALSE(ParseWindowHandle(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvar::platform
