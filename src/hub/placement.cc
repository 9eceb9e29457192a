/*
 * Chooses a shard for each new table and keeps the figures that the choice rests on. Place reads
 * every shard's table count and decayed busy time, lets LeastLoaded pick, and returns a
 * PlacedTable that counts the table for as long as it lives. Busy time halves every kBusyHalfLife
 * and is decayed when read or added to, so no timer is needed.
 */
#include "hub/placement.h"

#include <cmath>

#include "common/random_bytes.h"

namespace zelmo::hub {

PlacementPolicy PlacementPolicyFrom(std::string_view word) {
  if (word == "busy") return PlacementPolicy::kBusy;
  if (word == "random") return PlacementPolicy::kRandom;
  return PlacementPolicy::kTables;
}

namespace {

// busy decayed over the ticks from then to now.
double Decayed(double busy, int64_t ticks) {
  // A reading may be older than the stamp; a negative age would otherwise make the figure grow.
  if (ticks <= 0) return busy;
  const double half = static_cast<double>(
      std::chrono::duration_cast<ShardLoad::Clock::duration>(kBusyHalfLife)
          .count());
  return busy * std::exp2(-static_cast<double>(ticks) / half);
}

}  // namespace

double ShardLoad::recentBusy(Clock::time_point now) const {
  // Two loads that may straddle a write: a figure a task out of date.
  const int64_t stamp = stamp_.load(std::memory_order_relaxed);
  const double busy = busy_.load(std::memory_order_relaxed);
  return Decayed(busy, now.time_since_epoch().count() - stamp);
}

void ShardLoad::AddBusy(Clock::time_point end, Clock::duration busy) {
  // Only this shard's thread writes, so a plain read-modify-write will do.
  const int64_t now = end.time_since_epoch().count();
  // The old figure is aged to now before the new time is added: 8 ms from one half-life ago plus 2
  // ms gives 6 ms.
  const double was = Decayed(busy_.load(std::memory_order_relaxed),
                             now - stamp_.load(std::memory_order_relaxed));
  const double took = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count());
  busy_.store(was + took, std::memory_order_relaxed);
  stamp_.store(now, std::memory_order_relaxed);
}

PlacedTable::PlacedTable(ShardLoad* load) : load_(load) {
  if (load_ != nullptr) load_->tables_.fetch_add(1, std::memory_order_relaxed);
}

PlacedTable::~PlacedTable() {
  if (load_ != nullptr) load_->tables_.fetch_sub(1, std::memory_order_relaxed);
}

PlacedTable::PlacedTable(PlacedTable&& o) noexcept : load_(o.load_) {
  // The emptied source then subtracts nothing when destroyed, so the table stays counted once.
  o.load_ = nullptr;
}

PlacedTable& PlacedTable::operator=(PlacedTable&& o) noexcept {
  if (this != &o) {
    // Takes over the old count and gives it back at the end of this block.
    PlacedTable gone(std::move(*this));
    load_ = o.load_;
    o.load_ = nullptr;
  }
  return *this;
}

int LeastLoaded(std::span<const ShardFigures> figures, PlacementPolicy policy,
                uint64_t turn) {
  const auto n = figures.size();
  // figures must not be empty, or this divides by zero.
  const auto first = static_cast<size_t>(turn % n);
  if (policy == PlacementPolicy::kRandom) return static_cast<int>(first);
  const auto less = [policy](const ShardFigures& a, const ShardFigures& b) {
    // Under kBusy the busy time decides and table counts break ties; under kTables it is the
    // reverse.
    if (policy == PlacementPolicy::kBusy && a.busy != b.busy)
      return a.busy < b.busy;
    if (a.tables != b.tables) return a.tables < b.tables;
    return a.busy < b.busy;
  };
  size_t best = first;
  for (size_t k = 1; k < n; ++k) {
    // Starting at first and replacing only on strictly less spreads ties by turn: with 3 shards,
    // turn 4 looks at 1, 2, 0, and 1 wins if all are equal.
    const size_t i = (first + k) % n;
    if (less(figures[i], figures[best])) best = i;
  }
  return static_cast<int>(best);
}

Placement::Placement(int shards, PlacementPolicy policy) : policy_(policy) {
  for (int i = 0; i < shards; ++i)
    loads_.push_back(std::make_unique<ShardLoad>());
}

Placement::Placed Placement::Place() {
  uint64_t turn = 0;
  if (policy_ == PlacementPolicy::kRandom) {
    uint8_t bytes[8];
    FillRandomBytes(bytes, sizeof bytes, "placement");
    for (uint8_t b : bytes) turn = turn << 8 | b;
  } else {
    turn = turn_.fetch_add(1, std::memory_order_relaxed);
  }
  const auto now = ShardLoad::Clock::now();
  std::vector<ShardFigures> figures;
  figures.reserve(loads_.size());
  for (const auto& l : loads_)
    figures.push_back({l->tables(), l->recentBusy(now)});
  const int shard = LeastLoaded(figures, policy_, turn);
  return {shard, Count(shard)};
}

PlacedTable Placement::Count(int shard) { return PlacedTable(&load(shard)); }

}  // namespace zelmo::hub
