#pragma once
// Seats (protocol version 2): seat tokens and "rejoin", presence, bots,
// away players, "leave" and "remove_bot", and the removal of idle and
// emptied tables. Everything runs on the
// table's shard, like the rest of the handling; delayed work comes back to
// the shard through its runner's PostAfter.
//
// Thread-safety: every method but EnableTimers and isV2 runs on shard s
// (REQUIRES(s.role)); EnableTimers is called once, before the first
// message.

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "hub/router.h"
#include "hub/shard.h"
#include "hub/table_seats.h"
#include "hub/wire.h"

namespace zelmo::hub {

// What seats asks of the table handling: the table's update to everyone
// at it (TableHandlers), after a bot's move or a new bot.
class TableBroadcast {
 public:
  virtual ~TableBroadcast() = default;
  virtual void broadcast(Shard& s, Outbox& out, const std::string& gameID,
                         Table& t) REQUIRES(s.role) = 0;
};

// Seats id at g: as Game::AddPlayer does, and on an ended game for the
// next deal (a version 2 join or bot), with an empty hand.
Status SeatPlayer(Game& g, const std::string& id, const std::string& name);

class Seats {
 public:
  // Bots, away players and idle tables are timed by clock.
  Seats(Router& router, TableBroadcast& tables, const Clock& clock)
      : router_(router), tables_(tables), clock_(clock) {}

  // Whether conn asked for protocol version 2.
  static bool isV2(const net::WsConnection& conn);

  // Lets bots and away players move and idle tables go, through each
  // shard's PostAfter. The delayed tasks hold this object.
  void EnableTimers(SeatSettings settings);

  void handleRejoin(Shard& s, Outbox& out, const ConnPtr& conn,
                    const wsMessage& m) REQUIRES(s.role);
  void handleAddBot(Shard& s, Outbox& out, const ConnPtr& conn,
                    const wsMessage& m) REQUIRES(s.role);
  // A seat's holder leaves: the seat goes (a game in play keeps it, played
  // by the server, until it ends); a table left without a human seat goes.
  void handleLeave(Shard& s, Outbox& out, const ConnPtr& conn,
                   const wsMessage& m) REQUIRES(s.role);
  // A seated human removes a bot seat from a table not being played.
  void handleRemoveBot(Shard& s, Outbox& out, const ConnPtr& conn,
                       const wsMessage& m) REQUIRES(s.role);

  // The table handling's hooks.
  // Marks the table as heard from (any message naming it).
  void noteMessage(Shard& s, const std::string& gameID) REQUIRES(s.role);
  // Table gameID was just made by conn's "create": quiet from now.
  void onCreated(Shard& s, const ConnPtr& conn, const std::string& gameID)
      REQUIRES(s.role);
  // After a successful "join" and its broadcast.
  void onJoined(Shard& s, Outbox& out, const ConnPtr& conn, const wsMessage& m)
      REQUIRES(s.role);
  // At the start of every broadcast of the table, before it is encoded:
  // an ended game's left seats go.
  void beforeBroadcast(Shard& s, Table& t) REQUIRES(s.role);
  // At the end of every broadcast of the table.
  void afterBroadcast(Shard& s, Outbox& out, const std::string& gameID,
                      Table& t) REQUIRES(s.role);
  // Registrations left table gameID (a close or failed sends).
  void afterLeaving(Shard& s, Outbox& out, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  // conn closed; ids are its tables on this shard.
  void onClosed(Shard& s, Outbox& out, const ConnPtr& conn,
                const std::vector<std::string>& ids) REQUIRES(s.role);

 private:
  void sendSeat(Outbox& out, Table& t, const ConnPtr& conn,
                const std::string& gameID, const std::string& playerID);
  // Brings the table's seats up to date after a change: notes who is gone,
  // schedules the next server move, and sends presence to every version 2
  // receiver of the table when it changed, and to also (when given) in any
  // case.
  void settle(Shard& s, Outbox& out, const std::string& gameID, Table& t,
              const ConnPtr& also = nullptr) REQUIRES(s.role);
  // The sending half of settle.
  void sendPresence(Outbox& out, const std::string& gameID, Table& t,
                    const ConnPtr& also);
  // Schedules the next server move at the table, if one is due.
  void scheduleMove(Shard& s, const std::string& gameID, Table& t)
      REQUIRES(s.role);
  // Removes every registration under playerID at the table; each version 2
  // connection that held one gets "left".
  void dropSeat(Shard& s, Outbox& out, Table& t, const std::string& gameID,
                const std::string& playerID) REQUIRES(s.role);
  // Removes table id with its registrations; why ends the log line.
  void removeTable(Shard& s, Outbox& out, const std::string& id,
                   std::string_view why) REQUIRES(s.role);
  // Arms the table's one move timer for due unless it fires earlier.
  void armMoveTimer(Shard& s, const std::string& gameID, TableSeats& ts,
                    SeatClock::time_point due) REQUIRES(s.role);
  void runServerMove(Shard& s, Outbox& out, const std::string& gameID,
                     uint64_t ticket) REQUIRES(s.role);
  void scheduleSweep(Shard& s);
  void sweepIdle(Shard& s, Outbox& out) REQUIRES(s.role);

  Router& router_;
  TableBroadcast& tables_;
  const Clock& clock_;
  // Set by EnableTimers before any message; read on the shards.
  SeatSettings settings_;
  bool timers_ = false;
};

}  // namespace zelmo::hub
