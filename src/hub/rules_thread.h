#pragma once
// The threads that run zelmo's table work: K rules threads, one per shard
// of the hub (hub.h says what runs where). No other thread touches a table
// or its script runtime.
//
// A rules thread is a lane executor named "rules-N" that owns a JavaScript
// engine (ScriptEngine) for its whole life; the runtimes its tasks make
// belong to that engine.

#include <cstdint>

#include "common/lane_executor.h"

namespace zelmo::hub {

// Where a shard's work runs: a RulesThread, or in tests an InlineRunner.
using ShardRunner = TaskRunner;
using zelmo::InlineRunner;
using zelmo::kTimerLane;

// The lane of HTTP requests, so that a burst of them does not delay the
// delayed tasks by more than one request each.
inline constexpr uint64_t kHttpLane = ~uint64_t{0};

// Thread-safety: that of LaneExecutor.
class RulesThread : public LaneExecutor {
 public:
  // The thread of shard index, named "rules-<index>".
  explicit RulesThread(int index = 0);
};

}  // namespace zelmo::hub
