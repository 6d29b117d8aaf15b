// What only the emulated machine's windows can show: the injectable clock drives their time
// limits, and a window that does not follow the socket protocol holds no sender past them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "platform/messages.h"
#include "platform/posix/process_ipc.h"
#include "support/helper_process.h"

namespace tolvar::platform {
namespace {

using testing::kMsgSlow;
using testing::kMsgValue;

TEST(WindowMessagesEmulation, TimeLimitFollowsTheProcessClock) {
  auto helper = testing::Helper::Start("window");
  ASSERT_TRUE(helper.has_value());
  auto facts = helper->Ready();
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  std::istringstream in(*facts);
  std::string handle;
  in >> handle;
  ScopedFakeClock fake;
  auto result = SendMessageTimeoutW(*ParseWindowHandle(handle), kMsgSlow, 0, 0, kSmtoNormal, 5000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().OSCode(), kErrorTimeout);
  EXPECT_GE(fake.clock().Slept(), std::chrono::milliseconds(4900));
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

}  // namespace
}  // namespace tolvar::platform
