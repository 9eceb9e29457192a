#pragma once
// The threads that run zelmo's table work: K rules threads, one per shard
// of the hub (hub.h says what runs where). No other thread touches a table
// or its script runtime.
//
// A rules thread is a lane executor named "rules-N" that owns a JavaScript
// engine (ScriptEngine) for its whole life; the runtimes its tasks make
// belong to that engine. With serveIo it also runs an io_context of its
// own between its tasks: the sockets of connections that name one of its
// tables are moved there after their upgrade, so that such a connection's
// reads, the handling of its messages and the writes of the answers all
// happen on this thread, with no queue between them.

#include <cstdint>
#include <memory>

#include "common/lane_executor.h"

namespace boost::asio {
class io_context;
}

namespace zelmo::hub {

// Where a shard's work runs: a RulesThread, or in tests an InlineRunner.
using ShardRunner = TaskRunner;
using zelmo::InlineRunner;
using zelmo::kTimerLane;

// The lane of HTTP requests, so that a burst of them does not delay the
// delayed tasks by more than one request each.
inline constexpr uint64_t kHttpLane = ~uint64_t{0};

class IoEvents;

// Thread-safety: that of LaneExecutor; io() from any thread.
class RulesThread : public LaneExecutor {
 public:
  // The thread of shard index, named "rules-<index>".
  explicit RulesThread(int index = 0, bool serveIo = false);

  // The io_context this thread runs (serveIo), else null. It lives as long
  // as its last holder; handlers posted to it run only while the thread
  // does.
  std::shared_ptr<boost::asio::io_context> io() const;

 private:
  RulesThread(int index, std::shared_ptr<IoEvents> io);
  const std::shared_ptr<IoEvents> io_;
};

}  // namespace zelmo::hub
