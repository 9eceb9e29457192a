// The hub's protocol version 2: seat tokens and "rejoin", presence, bots,
// away players and the removal of idle tables. Every function here runs on
// the script thread with mu held exclusively, like the rest of the handling.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "hub/bot_standin.h"
#include "hub/hub.h"
#include "hub/seat_token.h"

namespace zelmo::hub {
namespace {

constexpr std::string_view kGameNotFound = "game not found";
constexpr std::string_view kInvalidSeatToken = "invalid seat token";
constexpr std::string_view kSeatTakenOver =
    "seat taken over by another connection";

// Who must act now: the player a question waits for, else the seat to move;
// "" while the table is not being played.
std::string actorOf(const Game& g) {
  // State, PendingChoice and Players are read under one shared lock, so they belong to the same
  // moment; the id is returned as a copy that outlives the lock.
  std::shared_lock<std::shared_mutex> lock(g.Mu);
  if (g.State != kStatePlaying) return {};
  // An open question goes before the turn: with seat "a" to move and a choice pending for "b", the
  // answer is "b".
  if (g.PendingChoice) return g.PendingChoice->PlayerID;
  return g.Players[g.CurrentPlayer]->ID;
}

bool isSeated(const Game& g, const std::string& playerID) {
  std::shared_lock<std::shared_mutex> lock(g.Mu);
  return std::any_of(g.Players.begin(), g.Players.end(),
                     [&](const auto& p) { return p->ID == playerID; });
}

bool sameConn(const ConnPtr& a, const ConnPtr& b) { return a.get() == b.get(); }

}  // namespace

// The version belongs to the connection, read from its query parameter. A table's own v2 flag is
// separate and is set once a version 2 connection takes part.
bool Hub::isV2(const net::WsConnection& conn) {
  return conn.QueryValue(kV2Param) == kV2Value;
}

// Until this is called postAfter is empty, and scheduleMove and scheduleSweep do nothing. The
// function given must run its task later, not inside the call: the tasks lock mu, which is already
// held here.
void Hub::EnableTimers(SeatSettings settings, PostAfterFn post) {
  std::unique_lock<std::shared_mutex> lock(mu);
  seatSettings = settings;
  postAfter = std::move(post);
  scheduleSweep();
}

// closedConns holds only closed plain connections that still have registrations; a version 2
// connection loses all of its own in onClosed and needs no mark.
bool Hub::isLive(const net::WsConnection& conn) const {
  return closedConns.count(conn.id()) == 0;
}

// Decides both whether the server goes on moving at a table and whether the sweep may remove it.
// Registrations can outlast a plain connection, so each is checked with isLive.
bool Hub::hasLiveRegistration(const std::string& gameID) const {
  if (auto t = seats.find(gameID);
      t != seats.end() && !t->second.watchers.empty())
    return true;  // watchers leave at their close
  auto list = conns.find(gameID);
  if (list == conns.end()) return false;
  return std::any_of(list->second.begin(), list->second.end(),
                     [&](const playerConn& pc) { return isLive(*pc.conn); });
}

// Restarts the table's idle time. The lookup uses find, so a message naming an unknown table
// creates no seats entry.
void Hub::noteMessage(const std::string& gameID) {
  if (auto t = seats.find(gameID); t != seats.end())
    t->second.quietSince = SeatClock::now();
}

void Hub::onCreated(const ConnPtr& conn, const std::string& gameID) {
  // Starts from an empty entry, so nothing left under this id carries over. A version 2 creator
  // has no seat yet and follows the table as a watcher.
  tableSeats& t = seats[gameID] = tableSeats{};
  if (!isV2(*conn)) return;
  t.v2 = true;
  t.watchers.push_back(conn);
  connTables[conn->id()].insert(gameID);
}

void Hub::onJoined(const ConnPtr& conn, const wsMessage& m) {
  // Recorded for plain connections too, because onClosed finds the tables to tidy through
  // connTables.
  connTables[conn->id()].insert(m.GameID);
  const bool v2 = isV2(*conn);
  if (v2) {
    tableSeats& t = seats[m.GameID];
    t.v2 = true;
    // Now registered as a player, the connection must leave the watchers, or refreshPresence would
    // send it each frame twice.
    std::erase_if(t.watchers,
                  [&](const ConnPtr& w) { return sameConn(w, conn); });
    // A human who joins under a bot's id shares the bot's seat but gets no
    // token for it.
    if (t.bots.count(m.PlayerID) == 0) sendSeat(conn, m.GameID, m.PlayerID);
  }
  // A version 2 joiner is passed along so that it gets the presence list even when its joining
  // changed nothing in it.
  refreshPresence(m.GameID, v2 ? conn : nullptr);
}

void Hub::sendSeat(const ConnPtr& conn, const std::string& gameID,
                   const std::string& playerID) {
  // The lookup creates an empty token for a new seat, which the next line fills. Later calls for
  // the same seat send the token already kept.
  std::string& token = seats[gameID].tokens[playerID];
  if (token.empty()) token = NewSeatToken();
  (void)conn->Send(EncodeSeat(gameID, playerID, token));
}

void Hub::handleRejoin(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr) {
    writeError(*conn, kGameNotFound);
    return;
  }
  tableSeats& t = seats[m.GameID];
  // The comparison runs whether or not the seat exists, and one text
  // answers both, so nobody learns who is seated.
  static const std::string kNoToken(kSeatTokenDigits, 'x');
  auto it = t.tokens.find(m.PlayerID);
  // Both are needed: a token kept for this id, and a player with that id still in the game.
  const bool known = it != t.tokens.end() && isSeated(*g, m.PlayerID);
  const bool match =
      SameSeatToken(m.Token, known ? it->second : std::string_view(kNoToken));
  if (!known || !match) {
    writeError(*conn, kInvalidSeatToken);
    return;
  }
  t.v2 = true;
  std::vector<ConnPtr> losers;
  std::vector<playerConn>& list = conns[m.GameID];
  // Takes out every registration of this player, the sender's own included, so that the push_back
  // below leaves exactly one. Other seats held by the same connections stay.
  std::erase_if(list, [&](const playerConn& pc) {
    if (pc.playerID != m.PlayerID) return false;
    const bool tell =
        !sameConn(pc.conn, conn) && isV2(*pc.conn) && isLive(*pc.conn) &&
        std::none_of(losers.begin(), losers.end(),
                     [&](const ConnPtr& l) { return sameConn(l, pc.conn); });
    // Only another live version 2 connection is told, and only once, even if it was registered
    // twice for this seat.
    if (tell) losers.push_back(pc.conn);
    return true;
  });
  list.push_back(playerConn{conn, m.PlayerID});
  connTables[conn->id()].insert(m.GameID);
  std::erase_if(t.watchers,
                [&](const ConnPtr& w) { return sameConn(w, conn); });
  for (const ConnPtr& l : losers) writeError(*l, kSeatTakenOver);
  (void)conn->Send(EncodeUpdate(buildView(*g, m.PlayerID)));
  sendSeat(conn, m.GameID, m.PlayerID);
  // Must come before scheduleMove: it clears the player's goneSince, so scheduleMove sees the
  // player as present, and its new ticket cancels a move already waiting to be made for them.
  refreshPresence(m.GameID, conn);
  scheduleMove(m.GameID);
}

void Hub::handleAddBot(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr) {
    writeError(*conn, kGameNotFound);
    return;
  }
  tableSeats& t = seats[m.GameID];
  const auto list = conns.find(m.GameID);
  // Either a watcher or a seat holder may add a bot, so a creator who has not joined can fill the
  // table.
  const bool registered =
      std::any_of(t.watchers.begin(), t.watchers.end(),
                  [&](const ConnPtr& w) { return sameConn(w, conn); }) ||
      (list != conns.end() &&
       std::any_of(
           list->second.begin(), list->second.end(),
           [&](const playerConn& pc) { return sameConn(pc.conn, conn); }));
  if (!registered) return;  // as for a move from a stranger: nothing
  std::vector<std::string> taken;
  {
    std::shared_lock<std::shared_mutex> lock(g->Mu);
    for (const auto& p : g->Players) taken.push_back(p->ID);
  }
  const botSeat bot = NextBotSeat(taken);
  if (Status s = g->AddPlayer(bot.id, bot.name); !s.ok()) {
    writeError(*conn, s.message());
    return;
  }
  t.v2 = true;
  // Noted only after AddPlayer accepted the seat, and before refreshPresence, which would
  // otherwise list the bot as a disconnected human and start its away time.
  t.bots.insert(bot.id);
  broadcast(m.GameID);
  refreshPresence(m.GameID, conn);
}

void Hub::afterBroadcast(const std::string& gameID, const Game& g) {
  tableSeats& t = seats[gameID];
  if (!t.watchers.empty()) {
    gameView view = buildTableView(g);
    // Watchers hold no seat, so all hands are removed, and one frame then serves every watcher.
    for (playerView& p : view.Players) p.Hand.reset();
    const std::string frame = EncodeUpdate(view);
    net::SendBatch batch;
    const auto list = conns.find(gameID);
    for (const ConnPtr& w : t.watchers) {
      // One who joined since has had the update as a seat.
      if (list != conns.end() &&
          std::any_of(
              list->second.begin(), list->second.end(),
              [&](const playerConn& pc) { return sameConn(pc.conn, w); }))
        continue;
      // A failed send is only logged; the watcher stays in the list until onClosed removes it.
      if (Status s = w->Send(frame); !s.ok())
        LogLine("ws write: " + s.message());
    }
  }
  // The change may have passed the turn on or opened a question, so the next server move is worked
  // out afresh.
  scheduleMove(gameID);
}

void Hub::onClosed(const ConnPtr& conn) {
  // Taking the entry out of the map makes a second call for the same connection return at once.
  auto node = connTables.extract(conn->id());
  if (node.empty()) return;
  const bool v2 = isV2(*conn);
  bool stillHeld = false;
  for (const std::string& id : node.mapped()) {
    auto list = conns.find(id);
    if (list != conns.end()) {
      // A version 2 connection leaves every seat at once; a plain one only
      // the registration removeConn took, as it always has.
      if (v2) {
        std::erase_if(list->second, [&](const playerConn& pc) {
          return sameConn(pc.conn, conn);
        });
      } else {
        stillHeld =
            stillHeld || std::any_of(list->second.begin(), list->second.end(),
                                     [&](const playerConn& pc) {
                                       return sameConn(pc.conn, conn);
                                     });
      }
    }
    if (auto t = seats.find(id); t != seats.end()) {
      std::erase_if(t->second.watchers,
                    [&](const ConnPtr& w) { return sameConn(w, conn); });
    }
  }
  // The mark must be set before the loop below, which relies on isLive: without it a closed plain
  // connection would still count as present at its tables.
  if (stillHeld) closedConns.insert(conn->id());
  for (const std::string& id : node.mapped()) {
    // removeTable leaves connTables alone, so an id here may name a table that is gone; going on
    // would create a new seats entry for it.
    if (findGame(id) == nullptr) continue;
    // With the last live connection gone, the idle time counts from this moment rather than from
    // the last message.
    if (!hasLiveRegistration(id)) seats[id].quietSince = SeatClock::now();
    refreshPresence(id);
    scheduleMove(id);
  }
}

// Rebuilds the list of who is present, keeps goneSince in step with it and sends the list if it
// changed. If it did not, only the connection in also, when given, receives it.
void Hub::refreshPresence(const std::string& gameID, const ConnPtr& also) {
  Game* g = findGame(gameID);
  if (g == nullptr) return;
  tableSeats& t = seats[gameID];
  const auto list = conns.find(gameID);
  const auto seatLive = [&](const std::string& playerID) {
    return list != conns.end() &&
           std::any_of(list->second.begin(), list->second.end(),
                       [&](const playerConn& pc) {
                         return pc.playerID == playerID && isLive(*pc.conn);
                       });
  };
  std::vector<presenceSeat> now;
  {
    std::shared_lock<std::shared_mutex> lock(g->Mu);
    for (const auto& p : g->Players) {
      const bool bot = t.bots.count(p->ID) != 0;
      // A bot always counts as connected, so it never enters goneSince and never waits out the
      // away time.
      now.push_back(presenceSeat{p->ID, bot, bot || seatLive(p->ID)});
    }
  }
  const SeatClock::time_point at = SeatClock::now();
  for (const presenceSeat& s : now) {
    if (s.Connected) {
      t.goneSince.erase(s.ID);
    } else {
      // try_emplace keeps an earlier time: a player gone at second 10 is still gone since 10 after
      // a refresh at second 15, so repeated refreshes do not put off the away move.
      t.goneSince.try_emplace(s.ID, at);
    }
  }
  // Compared before the stored list is overwritten on the next line; goneSince above is brought up
  // to date either way.
  const bool changed = now != t.presence;
  t.presence = now;
  if (!changed && also == nullptr) return;
  const std::string frame = EncodePresence(gameID, now);
  if (!changed) {
    (void)also->Send(frame);
    return;
  }
  net::SendBatch batch;
  if (list != conns.end()) {
    for (const playerConn& pc : list->second) {
      if (isV2(*pc.conn) && isLive(*pc.conn)) (void)pc.conn->Send(frame);
    }
  }
  for (const ConnPtr& w : t.watchers) (void)w->Send(frame);
}

// Plans at most one valid move per table. A new ticket is drawn before the checks for an actor and
// a live connection, so even a call that plans nothing voids the earlier task.
void Hub::scheduleMove(const std::string& gameID) {
  if (!postAfter) return;
  auto st = seats.find(gameID);
  Game* g = findGame(gameID);
  if (st == seats.end() || g == nullptr || !st->second.v2) return;
  tableSeats& t = st->second;
  // Whatever was scheduled before no longer applies.
  t.moveTicket = ++lastTicket;
  const std::string actor = actorOf(*g);
  // Nobody left to play for: the table waits for someone to come back.
  if (actor.empty() || !hasLiveRegistration(gameID)) return;
  std::chrono::milliseconds delay = seatSettings.botDelay;
  if (t.bots.count(actor) == 0) {
    auto gone = t.goneSince.find(actor);
    if (gone == t.goneSince.end()) return;  // the player is here
    const auto due = gone->second + seatSettings.awayAfter;
    // Rounded up so that the timer does not fire just before the time is due: 17.2 ms left becomes
    // 18 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(due - SeatClock::now());
    // With an away time of 30 s and a bot delay of 1 s, a player gone for 12 s is played for in 18
    // s; one gone for 40 s has -10 s left, so the bot delay applies.
    delay = std::max(delay, left);
  }
  // The task carries the id and ticket, not a reference to the table, which may be removed before
  // it runs. It takes mu itself, as it starts outside any handler.
  postAfter(delay, [this, gameID, ticket = t.moveTicket] {
    std::unique_lock<std::shared_mutex> lock(mu);
    runServerMove(gameID, ticket);
  });
}

void Hub::runServerMove(const std::string& gameID, uint64_t ticket) {
  auto st = seats.find(gameID);
  Game* g = findGame(gameID);
  // Tickets come from one counter for the whole hub, so a late task cannot match a ticket drawn
  // later, even by a new table under the same id.
  if (st == seats.end() || g == nullptr || st->second.moveTicket != ticket)
    return;  // rebuilt, removed, or superseded by a later change
  tableSeats& t = st->second;
  const std::string actor = actorOf(*g);
  if (actor.empty() || !hasLiveRegistration(gameID)) return;
  if (t.bots.count(actor) == 0) {
    auto gone = t.goneSince.find(actor);
    if (gone == t.goneSince.end()) return;
    // If the away time is not yet over, the move is planned again for the remainder instead of
    // being made early.
    if (SeatClock::now() - gone->second < seatSettings.awayAfter) {
      scheduleMove(gameID);
      return;
    }
  }
  // Plays for an away human as well as for a bot. An empty result ends the attempt without a
  // broadcast.
  std::optional<bots::BotMove> move = bots::BotAct(*g, actor);
  if (!move) return;
  if (move->kind == bots::BotMove::Kind::kStuck) {
    // Left as it is: the next change at the table schedules a new attempt.
    LogLine("table " + gameID + ": no move of " + actor +
            " was accepted; left waiting");
    return;
  }
  // The broadcast leads through afterBroadcast to scheduleMove, so successive bots play one move
  // per timer.
  broadcast(gameID);
}

// Posts a single sweep; sweepIdle posts the next when it finishes, which keeps one pending at a
// time.
void Hub::scheduleSweep() {
  if (!postAfter) return;
  postAfter(seatSettings.SweepInterval(), [this] {
    std::unique_lock<std::shared_mutex> lock(mu);
    sweepIdle();
  });
}

void Hub::sweepIdle() {
  const SeatClock::time_point now = SeatClock::now();
  // Ids are collected first because removeTable erases from games, which would invalidate the
  // iterator of the loop below.
  std::vector<std::string> idle;
  for (const auto& [id, game] : games) {
    if (hasLiveRegistration(id)) continue;
    if (now - seats[id].quietSince >= seatSettings.idleAfter)
      idle.push_back(id);
  }
  for (const std::string& id : idle) removeTable(id);
  scheduleSweep();
}

// gameID must not refer to a key inside the maps erased here, since it is used until the last
// line; sweepIdle passes strings from its own vector.
void Hub::removeTable(const std::string& gameID) {
  // Closed plain connections whose only leftover registrations were here
  // need no mark any more.
  std::vector<uint64_t> closed;
  // Gathered before conns loses the table's list, the only place that names these connections. One
  // with two seats appears twice, which does no harm in the loop below.
  if (auto list = conns.find(gameID); list != conns.end()) {
    for (const playerConn& pc : list->second)
      if (!isLive(*pc.conn)) closed.push_back(pc.conn->id());
  }
  games.erase(gameID);  // the table and its script runtime, on this thread
  conns.erase(gameID);
  scripts.erase(gameID);
  rules.erase(gameID);
  // Without this entry, a move still waiting on a timer finds nothing in runServerMove and ends
  // there.
  seats.erase(gameID);
  for (uint64_t id : closed) {
    const bool held =
        std::any_of(conns.begin(), conns.end(), [&](const auto& e) {
          return std::any_of(
              e.second.begin(), e.second.end(),
              [&](const playerConn& pc) { return pc.conn->id() == id; });
        });
    // The mark stays while another table still registers the connection; otherwise isLive would
    // report it as present there.
    if (!held) closedConns.erase(id);
  }
  LogLine("table " + gameID + " removed: idle");
}

}  // namespace zelmo::hub
