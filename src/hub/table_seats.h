#pragma once
// What a table keeps for its seats (protocol version 2): seat tokens, bots,
// the presence last sent, when each seat lost its last live connection, and
// when the table last heard from anyone; and the settings of server moves
// and idle removal. Only the table's shard touches a TableSeats.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/table_state.h"
#include "hub/seat_messages.h"
#include "net/http_server.h"

namespace zelmo::hub {

using SeatClock = std::chrono::steady_clock;

// The most seats a table has, as many as a game deals to.
inline constexpr size_t kMaxSeats = 4;

// Timings of bots, away players and idle tables, from the environment.
struct SeatSettings {
  // ZELMO_BOT_DELAY_MS: pause before a bot's (or an away player's) move.
  std::chrono::milliseconds botDelay{800};
  // ZELMO_AWAY_AFTER_MS: how long the seat to move may have no live
  // connection before the server plays for it.
  std::chrono::milliseconds awayAfter{30000};
  // ZELMO_IDLE_TABLE_MINUTES (or ZELMO_IDLE_TABLE_MS, which wins): how long
  // a table without live registrations and messages is kept.
  std::chrono::milliseconds idleAfter{std::chrono::minutes(60)};

  // Unset, malformed or negative values keep the defaults above.
  static SeatSettings FromEnv();
  // The pause between two idle sweeps: a quarter of idleAfter, between 1 ms
  // and one minute.
  std::chrono::milliseconds SweepInterval() const;
};

// The version 2 state of one table; lives as long as the table's id does,
// across rebuilds of an ended table.
struct TableSeats {
  // player id -> hex SHA-256 of its token: what a rejoin is checked
  // against and what the store keeps. The token itself is sent once, to
  // the connection that took the seat, and never kept.
  std::map<std::string, std::string> tokenHashes;
  std::set<std::string> bots;  // player ids of bot seats
  // Seats whose holder left while the game was played: the server plays
  // them at once, and they go when the game ends. Their tokens are gone.
  std::set<std::string> leaving;
  // The winner of the game before the one dealt now, whose "set_rule" was
  // overtaken by the deal (heeded only until that deal's game ends).
  std::string previousWinner;
  // The ended game's winner after its seat went (it left, or was a bot
  // removed): the game's Winner points here, so the table still shows
  // who won. Dropped with that game.
  std::unique_ptr<Player> departedWinner;
  // Set when a broadcast dropped left seats, for the presence after it.
  bool seatsDropped = false;
  // Connections that watch without a seat: a version 2 "create" registers
  // its sender here until it joins, so a table of bots has someone to play
  // for.
  std::vector<std::shared_ptr<net::WsConnection>> watchers;
  // Set once a version 2 connection has acted here; only such tables get
  // bots and away play, so a table of plain clients behaves as it always
  // did.
  bool v2 = false;
  std::vector<presenceSeat> presence;  // as last sent
  // The server move the last presence counted down to, if any: presence
  // goes again when it changes, not as its milliseconds run down.
  std::optional<SeatClock::time_point> presenceDue;
  // Human seats without a live connection, since when.
  std::map<std::string, SeatClock::time_point> goneSince;
  // The later of the last message naming the table and the moment it lost
  // its last live registration.
  // Set when the table is made or restored.
  SeatClock::time_point quietSince;
  // When the next server move is due (none: nobody to move for). Every
  // change at the table sets it afresh.
  std::optional<SeatClock::time_point> moveDue;
  // The one timer armed for it, when it fires, and its ticket: a timer
  // with an older ticket does nothing. At most one timer is armed per
  // table; one that fires before moveDue arms itself again, so a burst of
  // changes never piles up timers.
  std::optional<SeatClock::time_point> timerAt;
  uint64_t moveTicket = 0;
};

// "bot-N" / "Bot N" for the smallest N >= 1 that no seat id in taken uses.
struct botSeat {
  std::string id;
  std::string name;
};
botSeat NextBotSeat(const std::vector<std::string>& taken);

}  // namespace zelmo::hub
