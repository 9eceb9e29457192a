#include "hub/placement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zelmo::hub {
namespace {

using std::chrono::milliseconds;

TEST(LeastLoaded, PicksByThePolicyThenTheOtherFigureThenByTurns) {
  struct Case {
    const char* what;
    std::vector<ShardFigures> figures;
    PlacementPolicy policy;
    uint64_t turn;
    int want;
  };
  const auto T = PlacementPolicy::kTables;
  const auto B = PlacementPolicy::kBusy;
  const Case kCases[] = {
      {"fewest tables", {{3, 0}, {1, 9e9}, {2, 0}}, T, 0, 1},
      {"tables tie: least busy", {{2, 5}, {2, 1}, {3, 0}}, T, 0, 1},
      {"full tie: the turn's shard", {{2, 1}, {2, 1}, {2, 1}}, T, 2, 2},
      {"full tie: the turn wraps", {{2, 1}, {2, 1}, {2, 1}}, T, 4, 1},
      {"tie after the turn", {{1, 0}, {2, 0}, {1, 0}}, T, 1, 2},
      {"least busy", {{0, 7}, {9, 2}, {1, 3}}, B, 0, 1},
      {"busy tie: fewest tables", {{4, 0}, {2, 0}, {3, 0}}, B, 0, 1},
      {"one shard", {{100, 1e12}}, B, 7, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LeastLoaded(c.figures, c.policy, c.turn), c.want) << c.what;
  }
  // Random placement takes the turn's shard whatever the load.
  EXPECT_EQ(LeastLoaded(kCases[0].figures, PlacementPolicy::kRandom, 5), 2);
}

std::vector<int> Counts(Placement& p, int shards) {
  std::vector<int> n;
  for (int i = 0; i < shards; ++i) n.push_back(p.load(i).tables());
  return n;
}

// 64 creates on 4 shards land 16 on each; a shard whose tables go gets the
// next ones; a count is given back exactly once, wherever it was moved.
TEST(Placement, SpreadsCreatesEvenlyAndRefillsAShardThatEmptied) {
  Placement p(4, PlacementPolicy::kTables);
  std::vector<Placement::Placed> tables;
  for (int i = 0; i < 64; ++i) tables.push_back(p.Place());
  EXPECT_EQ(Counts(p, 4), (std::vector<int>{16, 16, 16, 16}));

  // Shard 2's tables go (moved out first, as a table takes its count).
  std::vector<PlacedTable> kept;
  for (Placement::Placed& t : tables) {
    if (t.shard == 2) kept.push_back(std::move(t.count));
  }
  kept.clear();
  EXPECT_EQ(Counts(p, 4), (std::vector<int>{16, 16, 0, 16}));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Place().shard, 2);  // each dropped
  for (int i = 0; i < 16; ++i) tables.push_back(p.Place());
  EXPECT_EQ(Counts(p, 4), (std::vector<int>{16, 16, 16, 16}));

  // A restored table is counted where its id put it.
  PlacedTable restored = p.Count(0);
  EXPECT_EQ(p.load(0).tables(), 17);
  restored = PlacedTable();
  EXPECT_EQ(p.load(0).tables(), 16);
  tables.clear();
  EXPECT_EQ(Counts(p, 4), (std::vector<int>{0, 0, 0, 0}));
}

// A busy shard gets no new table while it is busier than the others, under
// either policy (for "tables", among shards with as many tables).
TEST(Placement, AvoidsTheBusyShard) {
  for (PlacementPolicy policy :
       {PlacementPolicy::kTables, PlacementPolicy::kBusy}) {
    Placement p(4, policy);
    p.load(1).AddBusy(ShardLoad::Clock::now(), milliseconds(50));
    std::vector<Placement::Placed> tables;
    for (int i = 0; i < 3; ++i) tables.push_back(p.Place());
    EXPECT_EQ(Counts(p, 4), (std::vector<int>{1, 0, 1, 1}));
  }
}

// Busy time halves every kBusyHalfLife, and adds up.
TEST(ShardLoad, BusyTimeDecaysByHalfLives) {
  ShardLoad l;
  const auto t0 = ShardLoad::Clock::time_point() + std::chrono::hours(1);
  l.AddBusy(t0, milliseconds(8));
  EXPECT_NEAR(l.recentBusy(t0), 8e6, 1);
  EXPECT_NEAR(l.recentBusy(t0 + kBusyHalfLife), 4e6, 1);
  l.AddBusy(t0 + 2 * kBusyHalfLife, milliseconds(1));
  EXPECT_NEAR(l.recentBusy(t0 + 2 * kBusyHalfLife), 3e6, 1);
  EXPECT_NEAR(l.recentBusy(t0 + 3 * kBusyHalfLife), 1.5e6, 1);
}

}  // namespace
}  // namespace zelmo::hub
