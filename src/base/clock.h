// The one clock and sleeper of the process. Every wait of the engine (retry pauses, polls,
// time limits) goes through it, so unit tests can install a virtual clock and run in
// milliseconds while whole-program runs keep the real pauses.
#pragma once

#include <chrono>
#include <memory>

namespace tolvar {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepFor(Duration duration) = 0;
};

// The clock in use: the real one unless a test installed another.
Clock& GetClock();

// Installs `clock` for the whole process (nullptr restores the real clock). Tests only.
void SetClock(Clock* clock);

inline void SleepFor(Clock::Duration duration) { GetClock().SleepFor(duration); }
inline void SleepForMs(long long ms) { GetClock().SleepFor(std::chrono::milliseconds(ms)); }

// A virtual clock: sleeping advances its time at once. Thread-safe.
class FakeClock : public Clock {
 public:
  TimePoint Now() override;
  void SleepFor(Duration duration) override;
  // Total time slept through this clock, by all threads.
  Duration Slept();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

// Installs a FakeClock for the lifetime of the object (use in tests).
class ScopedFakeClock {
 public:
  ScopedFakeClock() { SetClock(&clock_); }
  ~ScopedFakeClock() { SetClock(nullptr); }
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
};

}  // namespace tolvar
