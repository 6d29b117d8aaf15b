/*
 * Keeps one process-wide pointer to the clock in use and implements the real and the virtual clock
 * behind it. The pointer is read afresh on each GetClock call and owns nothing, so an installed
 * clock must outlive its use.
 */
#include "base/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace tolvar {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
};

RealClock realClock;
std::atomic<Clock*> currentClock{&realClock};

}  // namespace

Clock& GetClock() { return *currentClock.load(); }

void SetClock(Clock* clock) { currentClock.store(clock ? clock : &realClock); }

// The mutex guards both values, which SleepFor moves together: two threads sleeping 5 ms each
// advance the time by 10 ms.
struct FakeClock::State {
  std::mutex mutex;
  TimePoint now = std::chrono::steady_clock::now();
  Duration slept{0};
};

std::shared_ptr<FakeClock::State> FakeClock::MakeState() { return std::make_shared<State>(); }

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void FakeClock::SleepFor(Duration duration) {
  {
    std::lock_guard lock(state_->mutex);
    state_->now += duration;
    state_->slept += duration;
  }
  // Let other threads run, as a real pause would.
  std::this_thread::yield();
}

Clock::Duration FakeClock::Slept() {
  std::lock_guard lock(state_->mutex);
  return state_->slept;
}

}  // namespace tolvar
