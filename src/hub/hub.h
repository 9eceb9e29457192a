#pragma once
// The zelmo hub: every table, the connections registered at them, each
// table's current rules script and its list of house rules, and the
// handling of every client message.
//
// Threading. The JavaScript engine lives on one thread, so all message
// handling runs on ONE hub thread (HubThread), which is also the script
// thread: every NewGame, engine call, "set_rule" validation and Game
// destruction happens there.
//  - WebSocket sessions read and decode on the I/O threads (undecodable
//    messages are dropped there) and post (conn, message) to the hub thread;
//    a closed session posts removeConn, so it runs after that connection's
//    earlier messages.
//  - handle holds mu exclusively for the whole message: lookup, engine
//    call, error reply or broadcast. Messages are thus handled one at a
//    time, and each connection's frames go out in the order produced.
//  - HandleGetScript runs on an I/O thread and takes mu shared, only for
//    the lookup.
//  - Lock order: mu first, then Game::Mu (engine operations take it
//    themselves; buildView takes it shared).
//  - Nothing waits for a write under mu: WsConnection::Send only queues,
//    and the net layer drops a receiver that stops reading.
// The Hub must be destroyed on the script thread, since it owns the tables;
// the zelmo program never destroys it.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/game.h"
#include "hub/seats.h"
#include "hub/wire.h"
#include "net/http_server.h"

namespace zelmo::hub {

using ConnPtr = std::shared_ptr<net::WsConnection>;

// One registration of a connection at a table. A connection may hold
// several, at several tables or at one. The hub keeps the connection
// object alive but never closes it: the session does.
struct playerConn {
  ConnPtr conn;
  std::string playerID;
};

// Hands a task to the hub thread.
using PostFn = std::function<void(std::function<void()>)>;

// Thread-safety: the four maps are guarded by mu; handle and removeConn
// take it exclusively and must run on the script thread; HandleGetScript
// takes it shared from any thread.
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The dispatcher of one decoded client message.
  void handle(const ConnPtr& conn, const wsMessage& m);

  // Drops the first registration of conn found (tables in any order, each
  // list in order); other registrations of conn stay.
  void removeConn(const ConnPtr& conn);

  // Callbacks for the "/ws" route: they decode on the calling I/O thread
  // and hand handle / removeConn to post. The hub must outlive them.
  net::WsCallbacks HandleWS(PostFn post);

  // "/api/script": any method; the first "game_id" query value.
  void HandleGetScript(const net::HttpRequest& r,
                       const net::Responder& w) const;

  // Lets bots and away players move and idle tables go, on postAfter's
  // thread (the script thread), which must not run a task after the hub is
  // gone. Call once, before the first message.
  void EnableTimers(SeatSettings settings, PostAfterFn postAfter);

 private:
  void handleCreate(const ConnPtr& conn);
  void handleJoin(const ConnPtr& conn, const wsMessage& m);
  void handleStart(const ConnPtr& conn, const wsMessage& m);
  void handleDraw(const ConnPtr& conn, const wsMessage& m);
  void handlePlay(const ConnPtr& conn, const wsMessage& m);
  void handleChoice(const ConnPtr& conn, const wsMessage& m);
  void handleSetRule(const ConnPtr& conn, const wsMessage& m);

  // The caller holds mu exclusively.
  Game* findGame(const std::string& id);
  bool isRegistered(const std::string& gameID, const ConnPtr& conn,
                    const std::string& playerID) const;
  void broadcast(const std::string& gameID);
  void broadcastRules(const std::string& gameID);

  // Protocol version 2 (hub_v2.cc); the caller holds mu exclusively.
  static bool isV2(const net::WsConnection& conn);
  void handleRejoin(const ConnPtr& conn, const wsMessage& m);
  void handleAddBot(const ConnPtr& conn, const wsMessage& m);
  // Marks the table as heard from (any message naming it).
  void noteMessage(const std::string& gameID);
  void onCreated(const ConnPtr& conn, const std::string& gameID);
  // After a successful "join" and its broadcast.
  void onJoined(const ConnPtr& conn, const wsMessage& m);
  // At the end of every broadcast of the table.
  void afterBroadcast(const std::string& gameID, const Game& g);
  // The connection closed; after its registration was removed.
  void onClosed(const ConnPtr& conn);
  bool isLive(const net::WsConnection& conn) const;
  bool hasLiveRegistration(const std::string& gameID) const;
  void sendSeat(const ConnPtr& conn, const std::string& gameID,
                const std::string& playerID);
  // Sends presence to every version 2 registration when it changed, and to
  // also (when given) in any case.
  void refreshPresence(const std::string& gameID,
                       const ConnPtr& also = nullptr);
  // Schedules the next server move at the table, if one is due.
  void scheduleMove(const std::string& gameID);
  void runServerMove(const std::string& gameID, uint64_t ticket);
  void sweepIdle();
  void scheduleSweep();
  void removeTable(const std::string& gameID);

  friend class HubTestPeer;  // tests arrange tables directly

  mutable std::shared_mutex mu;
  // Never removed; replaced only by the rebuild of an ended table.
  std::map<std::string, std::unique_ptr<Game>> games;    // guarded by mu
  std::map<std::string, std::vector<playerConn>> conns;  // guarded by mu
  std::map<std::string, std::string> scripts;            // guarded by mu
  std::map<std::string, std::vector<ActiveRule>> rules;  // guarded by mu

  // Protocol version 2 and table lifetime, all guarded by mu.
  std::map<std::string, tableSeats> seats;
  // Closed connections that still hold registrations (a plain connection
  // loses only one when it closes), by WsConnection::id().
  std::set<uint64_t> closedConns;
  // The tables each connection has been registered at, for its close.
  std::map<uint64_t, std::set<std::string>> connTables;
  SeatSettings seatSettings;
  PostAfterFn postAfter;  // empty: no server moves, no sweeps
  uint64_t lastTicket = 0;
};

std::unique_ptr<Hub> NewHub();

// The view of g for the player receiverID; takes g.Mu shared.
gameView buildView(const Game& g, const std::string& receiverID);
// The view of g with every seat's hand, for updateFrames; takes g.Mu
// shared.
gameView buildTableView(const Game& g);

// Sends {"message":msg,"type":"error"} to conn; a failed send is ignored.
void writeError(net::WsConnection& conn, std::string_view msg);

// The listen address from PORT, else APP_PORT (each trimmed), else "8080",
// with ":" put in front unless it starts with one.
std::string serverAddr();
std::string serverAddrFrom(std::string_view port, std::string_view appPort);

}  // namespace zelmo::hub
