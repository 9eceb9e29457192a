#pragma once
// The zelmo hub: every table, the connections registered at them, each
// table's current rules script and its list of house rules, and the
// handling of every client message.
//
// Threading. Tables are sharded over K runners (the rules threads, each
// with a JavaScript engine of its own; see hub_thread.h). A table's shard
// is fixed when "create" mints its id and is derived from the id (its value
// modulo K), so the table, its game, its script calls and its destruction
// all stay on one thread for the table's whole life.
//  - WebSocket sessions read and decode on the I/O threads (undecodable
//    messages are dropped there) and post the message straight to its
//    table's shard, in the lane of its connection; nothing on the game path
//    takes a lock shared by the shards. A shard runs one task at a time, so
//    each table handles one message at a time, and each connection's frames
//    go out in the order produced (WsConnection::Send only queues).
//  - "create" mints the id on the I/O thread and is handled on that id's
//    shard (which draws again on a collision, keeping the shard).
//  - A message naming no possible table (not 8 hexadecimal digits) passes
//    through every shard in turn, in its connection's lane, before it is
//    answered as a missing table: by then every earlier message of that
//    connection has been handled, which clients use as a barrier.
//  - A close posts the drop of the connection's registrations to every
//    shard, behind that connection's earlier messages there.
//  - "/api/script" is posted to the table's shard (in a lane of its own,
//    kHttpLane) and answered through the Responder; no I/O thread waits
//    for a shard.
//  - Each connection has a bounded number of messages in flight: its
//    session reads on only once the shard has handled enough of them
//    (handle's done, WsConnection::MessageHandled).
//  - "set_rule" scripts are compiled and validated on a worker engine
//    (OffloadFn), never on a rules thread; the result is posted back to
//    the table's shard, which re-checks the winner before storing it.
//  - Game::Mu is still taken by the engine and the view builders, but only
//    the table's shard thread ever takes it.
// The Hub must outlive every task posted to its runners; destroy it after
// the server and the offload workers have stopped, and before its runners.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "engine/game.h"
#include "hub/hub_limits.h"
#include "hub/hub_thread.h"
#include "hub/seats.h"
#include "hub/shard.h"
#include "hub/wire.h"
#include "net/http_server.h"

namespace zelmo::hub {

// Runs a task on a worker thread with a script engine of its own; false
// when the workers cannot take more now.
using OffloadFn = std::function<bool(std::function<void()>)>;

// Called once when one delivered message has been handled (any thread).
using DoneFn = std::function<void()>;

// Thread-safety: the public methods may be called from any thread. Each
// shard's state is touched only on its runner (ShardRole); the waiting
// counts per connection are in stripes guarded by their own mutexes.
class Hub {
 public:
  // One shard per runner; the runners must outlive the hub. An empty
  // offload validates "set_rule" scripts on the table's shard.
  Hub(std::vector<ShardRunner*> runners, OffloadFn offload,
      HubLimits limits = {});
  // Destroys every table on its own shard and waits for that.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  int shardCount() const { return static_cast<int>(shards_.size()); }
  // The shard of a table id: its value modulo the shard count, taken from
  // the low bits so that a prefix fixed per instance does not matter; -1
  // for text that is not 8 hexadecimal digits (no table has such an id).
  int shardOf(std::string_view gameID) const;

  // The dispatcher of one decoded client message: routes it to its shard
  // and handles it there; done runs once it has been handled.
  void handle(const ConnPtr& conn, wsMessage m, DoneFn done = {});

  // Drops every registration of conn, on every shard: a closed connection
  // can receive nothing any more.
  void removeConn(const ConnPtr& conn);

  // Callbacks for the "/ws" route: they decode on the calling I/O thread
  // and post to the shards. The hub must outlive them.
  net::WsCallbacks HandleWS();

  // "/api/script": any method; the first "game_id" query value. Answered
  // on the table's shard.
  void HandleGetScript(const net::HttpRequest& r, const net::Responder& w);

  // Keeping tables in a store (hub_store.cc). With one, every table that a
  // run of a rules thread changed is written at the run's end, in one
  // transaction, before any frame of that run goes out. Call before the
  // first message; the store must outlive the hub's tasks.
  void EnableStore(store::TableStore* store);
  // The run hooks of shard i's RulesThread (RulesThread::SetRunHooks).
  void BeginRun(int shard);
  void EndRun(int shard);
  // Puts the stored tables on their shards and waits until they are in
  // place; returns how many were restored.
  size_t LoadTables(std::vector<store::TableRecord> records);
  // Tables by phase, gathered on every shard; done runs on a shard thread.
  void CountTables(
      std::function<void(int64_t waiting, int64_t playing, int64_t ended)>
          done);
  // Lets bots and away players move and idle tables go, through each
  // shard's PostAfter. Call once, before the first message. The delayed
  // tasks hold the hub: with timers on, the runners must stop (dropping
  // what is not yet due) before the hub is destroyed.
  void EnableTimers(SeatSettings settings);

 private:
  // The handlings, on shard s (the message's or the minted id's).
  void dispatchOnShard(Shard& s, const ConnPtr& conn, const wsMessage& m,
                       const std::shared_ptr<DoneFn>& done) REQUIRES(s.role);
  void dispatchType(Shard& s, const ConnPtr& conn, const wsMessage& m,
                    const std::shared_ptr<DoneFn>& done) REQUIRES(s.role);
  void handleCreate(Shard& s, const ConnPtr& conn, std::string id,
                    WaitingCount waiting) REQUIRES(s.role);
  void handleJoin(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  void handleStart(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  void handleDraw(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  void handlePlay(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  void handleChoice(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  void handleSetRule(Shard& s, const ConnPtr& conn, const wsMessage& m,
                     const std::shared_ptr<DoneFn>& done) REQUIRES(s.role);
  // The second half of "set_rule", back on the shard after validation.
  void finishSetRule(Shard& s, const ConnPtr& conn, const wsMessage& m,
                     const Status& valid) REQUIRES(s.role);
  // The winner's name when the sender may propose a rule at t.
  std::optional<std::string> proposer(Shard& s, const Table& t,
                                      const ConnPtr& conn,
                                      const std::string& playerID)
      REQUIRES(s.role);

  // Posts the message through shards from..K-1 in conn's lane, then
  // handles it on the last one (messages that name no possible table).
  void passThrough(int from, const ConnPtr& conn, wsMessage m,
                   const std::shared_ptr<DoneFn>& done);
  void dropConn(Shard& s, const ConnPtr& conn) REQUIRES(s.role);
  // The stored form of table id (hub_store.cc).
  store::TableRecord recordOf(Shard& s, const std::string& id, const Table& t)
      REQUIRES(s.role);
  // Hands the run's tables to the store, and its frames to go out once
  // they are written.
  void writeRun(Shard& s) REQUIRES(s.role);
  // Puts the stored table r on s; false (logged) when it cannot be built.
  bool restoreTable(Shard& s, const store::TableRecord& r) REQUIRES(s.role);

  Table* findTable(Shard& s, const std::string& id) REQUIRES(s.role);
  bool isRegistered(Shard& s, const Table& t, const ConnPtr& conn,
                    const std::string& playerID) const REQUIRES(s.role);
  void broadcast(Shard& s, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  void broadcastRules(Shard& s, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  // Removes the registrations at indexes dead (ascending) of table gameID.
  void dropRegistrations(Shard& s, const std::string& gameID, Table& t,
                         const std::vector<size_t>& dead) REQUIRES(s.role);

  // Protocol version 2 (hub_v2.cc), on the table's shard.
  static bool isV2(const net::WsConnection& conn);
  void handleRejoin(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  void handleAddBot(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  // Marks the table as heard from (any message naming it).
  void noteMessage(Shard& s, const std::string& gameID) REQUIRES(s.role);
  void onCreated(Shard& s, const ConnPtr& conn, const std::string& gameID)
      REQUIRES(s.role);
  // After a successful "join" and its broadcast.
  void onJoined(Shard& s, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  // At the end of every broadcast of the table.
  void afterBroadcast(Shard& s, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  // Registrations left table gameID (a close or failed sends).
  void afterLeaving(Shard& s, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  // conn closed; ids are its tables on this shard.
  void onClosed(Shard& s, const ConnPtr& conn,
                const std::vector<std::string>& ids) REQUIRES(s.role);
  void sendSeat(Table& t, const ConnPtr& conn, const std::string& gameID,
                const std::string& playerID);
  // Sends presence to every version 2 receiver of the table when it
  // changed, and to also (when given) in any case.
  void refreshPresence(Shard& s, const std::string& gameID, Table& t,
                       const ConnPtr& also = nullptr) REQUIRES(s.role);
  // Schedules the next server move at the table, if one is due.
  void scheduleMove(Shard& s, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  // Arms the table's one move timer for due unless it fires earlier.
  void armMoveTimer(Shard& s, const std::string& gameID, TableSeats& ts,
                    SeatClock::time_point due) REQUIRES(s.role);
  void runServerMove(Shard& s, const std::string& gameID, uint64_t ticket)
      REQUIRES(s.role);
  void scheduleSweep(Shard& s);
  void sweepIdle(Shard& s) REQUIRES(s.role);

  // The waiting-table count of a connection, made on first use.
  WaitingCount waitingCount(uint64_t connID);
  void forgetWaitingCount(uint64_t connID);

  friend class HubTestPeer;  // tests arrange tables directly
  friend std::unique_ptr<Hub> NewHub(HubLimits limits);

  std::vector<std::unique_ptr<ShardRunner>> ownedRunners_;  // NewHub's
  std::vector<std::unique_ptr<Shard>> shards_;
  const OffloadFn offload_;
  const HubLimits limits_;
  store::TableStore* store_ = nullptr;     // set before the first message
  std::atomic<bool> storeFailing_{false};  // on the store's writer thread
  // Set by EnableTimers before any message; read on the shards.
  SeatSettings seatSettings_;
  bool timers_ = false;

  struct CountStripe {
    Mutex mu;
    std::unordered_map<uint64_t, WaitingCount> counts GUARDED_BY(mu);
  };
  std::array<CountStripe, 16> waiting_;
};

// A hub whose one shard runs every task at once on the calling thread
// (tests, tools).
std::unique_ptr<Hub> NewHub(HubLimits limits = {});

// The view of g for the player receiverID; takes g.Mu shared.
gameView buildView(const Game& g, const std::string& receiverID);
// The view of g with every seat's hand, for updateFrames; takes g.Mu
// shared.
gameView buildTableView(const Game& g);

// Sends {"message":msg,"type":"error"} to conn; a failed send is ignored.
void writeError(const ConnPtr& conn, std::string_view msg);

// The listen address from PORT, else APP_PORT (each trimmed), else "8080",
// with ":" put in front unless it starts with one.
std::string serverAddr();
std::string serverAddrFrom(std::string_view port, std::string_view appPort);

}  // namespace zelmo::hub
