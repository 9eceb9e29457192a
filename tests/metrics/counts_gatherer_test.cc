#include "metrics/counts_gatherer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace zelmo::metrics {
namespace {

using namespace std::chrono_literals;
using Answer = std::function<void(int64_t, int64_t, int64_t)>;

// A count function whose answers the test gives by hand.
struct HeldCounts {
  std::vector<Answer> asked;
  std::shared_ptr<CountsGatherer> Make(CountsGatherer::Clock::duration wait) {
    return std::make_shared<CountsGatherer>(
        [this](Answer a) { asked.push_back(std::move(a)); }, wait);
  }
};

TEST(CountsGathererTest, AskersDuringARoundShareItAndAllGetItsCounts) {
  HeldCounts held;
  auto g = held.Make(20ms);
  const auto t0 = CountsGatherer::Clock::now();
  std::vector<int64_t> playing;
  for (int i = 0; i < 1000; ++i) {
    g->Gather(t0 + std::chrono::microseconds(i),
              [&](HealthCounts c) { playing.push_back(c.playing); });
  }
  ASSERT_EQ(held.asked.size(), 1u);
  held.asked[0](1, 2, 3);
  EXPECT_EQ(playing, std::vector<int64_t>(1000, 2));
  EXPECT_EQ(g->Last().tables(), 6);
  // The round is over: the next asker starts another.
  g->Gather(t0 + 1ms, [](HealthCounts) {});
  EXPECT_EQ(held.asked.size(), 2u);
}

TEST(CountsGathererTest, AStuckRoundStopsTakingAskersAfterTheWait) {
  HeldCounts held;
  auto g = held.Make(20ms);
  const auto t0 = CountsGatherer::Clock::now();
  int early = 0, late = 0;
  // One round per wait while the first never answers, however many ask.
  for (int ms = 0; ms < 100; ++ms) {
    g->Gather(t0 + std::chrono::milliseconds(ms),
              [&, ms](HealthCounts) { ++(ms < 20 ? early : late); });
  }
  EXPECT_EQ(held.asked.size(), 5u);
  EXPECT_EQ(g->rounds(), 5);
  // A late answer of the stuck round reaches only its own askers.
  held.asked[0](0, 1, 0);
  EXPECT_EQ(early, 20);
  EXPECT_EQ(late, 0);
  held.asked[4](0, 0, 7);
  EXPECT_EQ(late, 20);
  EXPECT_EQ(g->Last().ended, 7);
}

}  // namespace
}  // namespace zelmo::metrics
