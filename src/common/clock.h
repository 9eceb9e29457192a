#pragma once
// The time that timers are judged by: the system's steady clock in the
// program, a clock that moves only when told in tests, so that a test of a
// delay steps over it instead of sleeping through it.
//
// Thread-safety: Now may be called from any thread; FakeClock::Advance too.

#include <atomic>
#include <chrono>

namespace zelmo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
};

// std::chrono::steady_clock; lives as long as the process.
const Clock& SystemClock();

// Starts at an hour past the steady clock's epoch (so that "an hour ago"
// is a time too) and moves only by Advance.
class FakeClock : public Clock {
 public:
  time_point Now() const override {
    return time_point(duration(ticks_.load(std::memory_order_acquire)));
  }
  void Advance(duration d) {
    ticks_.fetch_add(d.count(), std::memory_order_acq_rel);
  }

 private:
  std::atomic<duration::rep> ticks_{
      std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()};
};

}  // namespace zelmo
