#pragma once
// Where "create" puts a new table: on the least-loaded shard, so that
// tables spread evenly and few tables share a rules thread with a slow one.
// The table's id is then minted for that shard (generateIDOn), so routing
// still derives the shard from the id and needs no directory.
//
// Load is read by the creating thread (an I/O thread) from atomics that
// others write, with no lock:
//  - tables: the tables a shard holds, counted from the moment "create"
//    chooses the shard (so a burst of creates on several I/O threads sees
//    its own earlier choices) until the table goes (PlacedTable);
//  - busy: the shard thread's recent busy time, the time its tasks took,
//    decayed with a half-life of kBusyHalfLife (written by that thread
//    only, after each task).
// The policy (ZELMO_PLACEMENT) orders shards by one of them and breaks ties
// by the other, then by turns; "random" is the old placement by a random
// id, kept for comparison.
//
// Thread-safety: Place and the readers may be called from any thread;
// AddBusy only on the shard's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zelmo::hub {

enum class PlacementPolicy { kTables, kBusy, kRandom };

// "tables", "busy" or "random" (the accepted words of ZELMO_PLACEMENT); any
// other text reads as the default, "tables".
PlacementPolicy PlacementPolicyFrom(std::string_view word);

inline constexpr std::chrono::milliseconds kBusyHalfLife{2000};

// One shard's load, as any thread may read it.
class ShardLoad {
 public:
  using Clock = std::chrono::steady_clock;

  int tables() const { return tables_.load(std::memory_order_relaxed); }
  // The busy time decayed to now, in nanoseconds.
  double recentBusy(Clock::time_point now) const;
  // On the shard's thread: a task took busy and ended at end.
  void AddBusy(Clock::time_point end, Clock::duration busy);

 private:
  friend class PlacedTable;
  std::atomic<int> tables_{0};
  std::atomic<double> busy_{0};    // nanoseconds, decayed to stamp_
  std::atomic<int64_t> stamp_{0};  // Clock ticks
};

// One table's count on its shard: taken when the shard is chosen, kept by
// the table, given back when it is destroyed (or its create refused).
class PlacedTable {
 public:
  PlacedTable() = default;
  explicit PlacedTable(ShardLoad* load);
  ~PlacedTable();
  PlacedTable(PlacedTable&& o) noexcept;
  PlacedTable& operator=(PlacedTable&& o) noexcept;
  PlacedTable(const PlacedTable&) = delete;
  PlacedTable& operator=(const PlacedTable&) = delete;

 private:
  ShardLoad* load_ = nullptr;
};

// What the chooser compares, per shard.
struct ShardFigures {
  int tables = 0;
  double busy = 0;  // ns
};

// The shard the policy picks among figures (not empty): the least by the
// policy's figure, then by the other one; among shards equal on both, the
// first at or after turn (modulo their count). kRandom takes turn's shard.
int LeastLoaded(std::span<const ShardFigures> figures, PlacementPolicy policy,
                uint64_t turn);

class Placement {
 public:
  Placement(int shards, PlacementPolicy policy);

  // Chooses the shard of a new table and counts the table there.
  struct Placed {
    int shard = 0;
    PlacedTable count;
  };
  Placed Place();
  // A count on shard, for a table placed by its id (a restored one).
  PlacedTable Count(int shard);

  ShardLoad& load(int shard) { return *loads_[static_cast<size_t>(shard)]; }
  PlacementPolicy policy() const { return policy_; }

  // Times one task on its shard's thread into that shard's busy time.
  class BusyScope {
   public:
    explicit BusyScope(ShardLoad& load)
        : load_(load), start_(ShardLoad::Clock::now()) {}
    ~BusyScope() {
      const auto end = ShardLoad::Clock::now();
      load_.AddBusy(end, end - start_);
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    ShardLoad& load_;
    const ShardLoad::Clock::time_point start_;
  };

 private:
  const PlacementPolicy policy_;
  std::vector<std::unique_ptr<ShardLoad>> loads_;
  std::atomic<uint64_t> turn_{0};
};

}  // namespace zelmo::hub
