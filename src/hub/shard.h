#pragma once
// One shard of the hub: the tables placed on one rules thread and the
// registrations of connections at them. A shard's state is touched only
// by tasks that run on its runner, one at a time, so it needs no lock;
// ShardRole lets the compiler check that every access sits in such a task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "engine/game.h"
#include "hub/address_tables.h"
#include "hub/move_log.h"
#include "hub/outbox.h"
#include "hub/placement.h"
#include "hub/playable_hint.h"
#include "hub/rules_thread.h"
#include "hub/table_seats.h"
#include "hub/waiting_counts.h"
#include "net/http_server.h"

namespace zelmo::hub {

// One registration of a connection at a table. A connection holds at most
// one per (table, player id). The hub keeps the connection object alive
// but never closes it: the session does.
struct playerConn {
  ConnPtr conn;
  std::string playerID;
};

struct Table {
  std::unique_ptr<Game> game;
  std::vector<playerConn> conns;  // in joining order
  std::string script;             // what the next rebuild compiles
  std::vector<ActiveRule> rules;  // house rules, oldest first
  WaitingCount creatorWaiting;    // released when the table first starts
  // The creator's address's slot, given back when the table goes.
  std::shared_ptr<AddressTicket> creatorAddress;
  // Times of the winner's "set_rule" attempts in the last minute.
  std::deque<std::chrono::steady_clock::time_point> ruleAttempts;
  // Seat tokens, bots, presence and idleness (protocol version 2).
  TableSeats seats;
  // The current game's moves and the wins at the table, and the seat to
  // move's hint (version 2 "update").
  MoveLog history;
  PlayableHint hint;
  // The table's count in its shard's load (placement.h).
  PlacedTable placed;
};

// The capability "running on this shard": held by every task of the
// shard's runner once it has called OnShard(). A task posted to the shard,
// delayed ones included, starts with it:
//   s.runner->PostAfter(delay, [&s] { s.role.OnShard(); ... });
class CAPABILITY("shard thread") ShardRole {
 public:
  void OnShard() const ASSERT_CAPABILITY(this) {}
};

struct Shard {
  Shard(int index, ShardRunner* runner)
      : index(index), runner(runner), out(index) {}

  const int index;
  ShardRunner* const runner;
  ShardRole role;
  // A table goes when it has been idle too long (Seats::sweepIdle); an
  // ended one's game is replaced when it is started again.
  std::unordered_map<std::string, Table> tables GUARDED_BY(role);
  // Each connection's tables on this shard (each id once), so that a close
  // costs what that connection holds.
  std::unordered_map<uint64_t, std::vector<std::string>> connTables
      GUARDED_BY(role);
  // Where every task of this shard sends its frames and marks its changed
  // tables; with a store it holds them for the run (RunWriter).
  Outbox out GUARDED_BY(role);
  // Connections whose handling here waits for an answer from elsewhere (a
  // "set_rule" script being checked on a worker), with what they sent since,
  // in order: it is handled once the answer is in (Router::Resume).
  std::unordered_map<uint64_t, std::deque<std::function<void()>>> parked
      GUARDED_BY(role);

  Table* Find(const std::string& id) REQUIRES(role) {
    auto it = tables.find(id);
    return it == tables.end() ? nullptr : &it->second;
  }
};

}  // namespace zelmo::hub
