// The heartbeat bound: a flood of pings is answered a few times a second,
// per connection, on a clock the test steps.

#include "hub/ping_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.h"

namespace zelmo::hub {
namespace {

using std::chrono::milliseconds;

TEST(PingLimiterTest, AnswersAtMostFourASecondPerConnection) {
  FakeClock clock;
  PingLimiter pings(clock);
  struct Step {
    const char* name;
    milliseconds advance;  // before this ping
    uint64_t conn;
    bool answered;
  };
  const Step kSteps[] = {
      {"first opens the window", milliseconds(0), 1, true},
      {"second", milliseconds(10), 1, true},
      {"third", milliseconds(10), 1, true},
      {"fourth", milliseconds(10), 1, true},
      {"fifth in the window", milliseconds(10), 1, false},
      {"another connection has its own", milliseconds(0), 2, true},
      {"still in the first second", milliseconds(900), 1, false},
      {"a second after the window opened", milliseconds(60), 1, true},
  };
  for (const Step& s : kSteps) {
    clock.Advance(s.advance);
    EXPECT_EQ(pings.Allow(s.conn), s.answered) << s.name;
  }
}

TEST(PingLimiterTest, AClosedConnectionStartsAfresh) {
  FakeClock clock;
  PingLimiter pings(clock);
  for (int i = 0; i < kPingsPerSecond; ++i) EXPECT_TRUE(pings.Allow(7));
  EXPECT_FALSE(pings.Allow(7));
  pings.Forget(7);  // ids are not reused, but the entry must go
  EXPECT_TRUE(pings.Allow(7));
}

}  // namespace
}  // namespace zelmo::hub
