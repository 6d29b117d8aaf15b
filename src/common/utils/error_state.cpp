#include "common/utils/error_state.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/utils/tasks.h"

namespace tolvar::utils {

namespace {

// The error-state hand-off and its listener: the one process-wide state of this file.
// A send waits until the listener has taken its value (no buffer), as the owner window
// must never be told an older state after a newer one.
class ErrorStateChannel {
 public:
  ErrorStateChannel(ErrorStateCallback callback, Logger logger)
      : callback_(std::move(callback)), logger_(std::move(logger)) {}

  // Starts the listener once the rest is ready.
  Status Start() {
    ASSIGN_OR_RETURN(thread_, StartThread("error-state listener", [this] { Listen(); }));
    return Ok();
  }

  ~ErrorStateChannel() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Send(const std::string& text) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !pending_; });
    if (stopping_) return;
    value_ = text;
    pending_ = true;
    const uint64_t ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || taken_ >= ticket; });
  }

 private:
  void Listen() {
    std::string last;
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        text = std::move(value_);
        pending_ = false;
        ++taken_;
      }
      changed_.notify_all();
      if (text == last) continue;
      if (callback_) callback_(text);
      logger_.WriteLine(text);
      last = std::move(text);
    }
  }

  ErrorStateCallback callback_;
  Logger logger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string value_;
  bool pending_ = false;
  bool stopping_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  std::thread thread_;
};

std::mutex gChannelMutex;
// Never destroyed: at process exit the listener may still be inside the owner's handler, and
// joining it there could hang the exit.
std::shared_ptr<ErrorStateChannel>& gChannel = *new std::shared_ptr<ErrorStateChannel>;

std::shared_ptr<ErrorStateChannel> CurrentChannel() {
  std::lock_guard lock(gChannelMutex);
  return gChannel;
}

}  // namespace

Status ListenErrorState(ErrorStateCallback callback, Logger logger) {
  auto channel = std::make_shared<ErrorStateChannel>(std::move(callback), std::move(logger));
  RETURN_IF_ERROR(channel->Start());
  std::shared_ptr<ErrorStateChannel> previous;
  {
    std::lock_guard lock(gChannelMutex);
    previous = std::exchange(gChannel, std::move(channel));
  }
  // `previous` stops its listener when the last sender using it lets go.
  return Ok();
}

void SendErrorState(const std::string& text) {
  if (auto channel = CurrentChannel()) channel->Send(text);
}

void StopErrorStateListener() {
  std::shared_ptr<ErrorStateChannel> previous;
  {
    std::lock_guard lock(gChannelMutex);
    previous = std::move(gChannel);
  }
}

}  // namespace tolvar::utils
