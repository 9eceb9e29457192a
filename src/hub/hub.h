#pragma once
// The zelmo hub: every table, the connections registered at them, each
// table's current rules script and its list of house rules, and the
// handling of every client message. The Hub puts together its parts, each
// with its own header and threading contract:
//  - Router (router.h): a table's shard, lanes, messages that name no table;
//  - TableHandlers (table_handlers.h): the game's messages and broadcasts;
//  - Seats (seats.h): seat tokens, presence, bots, away players, idleness;
//  - RunWriter (run_writer.h): store runs and the release of their frames.
//
// Threading. Tables are sharded over K runners (the rules threads, each
// with a JavaScript engine of its own; see rules_thread.h). A table's shard
// is fixed when "create" mints its id and is derived from the id, so the
// table, its game, its script calls and its destruction all stay on one
// thread for the table's whole life; no lock guards a table.
//  - WebSocket sessions read and decode on the I/O threads (undecodable
//    messages are dropped there) and post the message straight to its
//    table's shard, in the lane of its connection; nothing on the game path
//    takes a lock shared by the shards. A shard runs one task at a time, so
//    each table handles one message at a time. A connection's answers go
//    out in the order of its messages across shards (conn_order.h), and a
//    "set_rule" holds its sender's later messages on that shard until it is
//    answered (Router::Park).
//  - A version 2 "ping" is answered on the I/O thread that decoded it and
//    never reaches a shard (PingLimiter bounds it per connection).
//  - "/api/script" is posted to the table's shard (in a lane of its own,
//    kHttpLane) and answered through the Responder; no I/O thread waits
//    for a shard.
//  - Each connection has a bounded number of messages in flight: its
//    session reads on only once the shard has handled enough of them
//    (handle's done, WsConnection::MessageHandled).
// The Hub must outlive every task posted to its runners; destroy it after
// the server and the offload workers have stopped, and before its runners.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "hub/hub_limits.h"
#include "hub/ping_limiter.h"
#include "hub/router.h"
#include "hub/rules_thread.h"
#include "hub/run_writer.h"
#include "hub/seats.h"
#include "hub/table_handlers.h"
#include "hub/views.h"
#include "hub/waiting_counts.h"
#include "hub/wire.h"
#include "net/http_server.h"

namespace zelmo::hub {

// Thread-safety: the public methods may be called from any thread (the
// run hooks on their shard's thread); each part states its own contract.
class Hub {
 public:
  // One shard per runner; the runners must outlive the hub. An empty
  // offload validates "set_rule" scripts on the table's shard.
  // clock: what bots, away players, idle tables and rule changes per
  // minute are timed by.
  Hub(std::vector<ShardRunner*> runners, OffloadFn offload,
      HubLimits limits = {}, const Clock& clock = SystemClock());
  // Destroys every table on its own shard and waits for that.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  int shardCount() const { return router_.shardCount(); }
  int shardOf(std::string_view gameID) const { return router_.shardOf(gameID); }

  // The dispatcher of one decoded client message: routes it to its shard
  // and handles it there; done runs once it has been handled.
  void handle(const ConnPtr& conn, wsMessage m, DoneFn done = {}) {
    router_.Route(conn, std::move(m), std::move(done));
  }
  // Drops every registration of conn, on every shard: a closed connection
  // can receive nothing any more.
  void removeConn(const ConnPtr& conn) { router_.Close(conn); }

  // Callbacks for the "/ws" route: they decode on the calling I/O thread
  // and post to the shards; a version 2 "ping" is answered right there
  // (PingLimiter bounds it). The hub must outlive them.
  net::WsCallbacks HandleWS();

  // "/api/script": any method; the first "game_id" query value. Answered
  // on the table's shard.
  void HandleGetScript(const net::HttpRequest& r, const net::Responder& w);

  // Keeping tables in a store (RunWriter). Call before the first message.
  void EnableStore(store::TableStore* store) { runs_.EnableStore(store); }
  // The run hooks of shard i's RulesThread (RulesThread::SetRunHooks).
  void BeginRun(int shard) { runs_.BeginRun(shard); }
  void EndRun(int shard) { runs_.EndRun(shard); }
  size_t LoadTables(std::vector<store::TableRecord> records) {
    return runs_.LoadTables(std::move(records));
  }
  // Tables by phase, gathered on every shard; done runs on a shard thread.
  void CountTables(
      std::function<void(int64_t waiting, int64_t playing, int64_t ended)>
          done);
  // Lets bots and away players move and idle tables go (Seats). Call once,
  // before the first message. The delayed tasks hold the hub: with timers
  // on, the runners must stop (dropping what is not yet due) before the
  // hub is destroyed.
  void EnableTimers(SeatSettings settings) { seats_.EnableTimers(settings); }

 private:
  friend class HubTestPeer;  // tests arrange tables directly
  friend std::unique_ptr<Hub> NewHub(HubLimits limits);

  std::vector<std::unique_ptr<ShardRunner>> ownedRunners_;  // NewHub's
  WaitingCounts waiting_;
  PingLimiter pings_;        // version 2 "ping"s, answered on the I/O threads
  AddressTables addresses_;  // before the router and the tables
  // Built in this order; a part may keep a reference to one built after
  // it, used only once messages arrive.
  Router router_;
  Seats seats_;
  TableHandlers handlers_;
  RunWriter runs_;
};

// A hub whose one shard runs every task at once on the calling thread
// (tests, tools).
std::unique_ptr<Hub> NewHub(HubLimits limits = {});

// The listen address from PORT, else APP_PORT (each trimmed), else "8080",
// with ":" put in front unless it starts with one.
std::string serverAddr();
std::string serverAddrFrom(std::string_view port, std::string_view appPort);

}  // namespace zelmo::hub
