// The caller's cancellation token. Operations that wait or retry take it first and check it
// between attempts. Copies share one flag, so a token handed to a task can be triggered from
// the caller's side. The workflows pass a token that nothing triggers.
#pragma once

#include <atomic>
#include <memory>

namespace tolvar {

class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // Triggers the token for every copy of it.
  void Cancel() const { flag_->store(true, std::memory_order_release); }
  bool IsCancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A token nothing triggers, for waits that only the end of the process stops.
inline const CancellationToken& NeverCancelled() {
  static const CancellationToken token;
  return token;
}

}  // namespace tolvar
