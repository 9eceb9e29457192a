/*
 * Supplies the process-wide clock, backed by std::chrono::steady_clock.
 */
#include "common/clock.h"

namespace zelmo {
namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  // Built once, on the first call, even when threads race.
  static const SteadyClock clock;
  return clock;
}

}  // namespace zelmo
