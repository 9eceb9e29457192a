#include "hub/seats.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "bots/bot_policy.h"
#include "common/log.h"
#include "hub/hub_internal.h"
#include "hub/seat_messages.h"
#include "hub/seat_token.h"
#include "hub/views.h"
#include "metrics/server_metrics.h"

namespace zelmo::hub {
namespace {

constexpr std::string_view kInvalidSeatToken = "invalid seat token";
constexpr std::string_view kSeatTakenOver =
    "seat taken over by another connection";
constexpr std::string_view kNoSuchBot = "no such bot";
constexpr std::string_view kGameAlreadyStarted = "game already started";

// Tickets of move timers, unique in the process, so that a timer armed for
// a table that was removed never matches a later table that happens to get
// the same id.
std::atomic<uint64_t> g_lastTicket{0};

// Who must act now: the player a question waits for, else the seat to move;
// "" while the table is not being played.
std::string ActorOf(const Game& g) {
  if (g.State != kStatePlaying) return {};
  if (g.PendingChoice) return g.PendingChoice->PlayerID;
  return g.Players[g.CurrentPlayer]->ID;
}

bool IsSeated(const Game& g, const std::string& playerID) {
  return std::any_of(g.Players.begin(), g.Players.end(),
                     [&](const auto& p) { return p->ID == playerID; });
}

bool SameConn(const ConnPtr& a, const ConnPtr& b) { return a.get() == b.get(); }

bool Holds(const std::vector<playerConn>& conns, const ConnPtr& conn) {
  return std::any_of(conns.begin(), conns.end(), [&](const playerConn& pc) {
    return SameConn(pc.conn, conn);
  });
}

void DropWatcher(TableSeats& t, const ConnPtr& conn) {
  std::erase_if(t.watchers,
                [&](const ConnPtr& w) { return SameConn(w, conn); });
}

// Someone is at the table: a live registration or a watcher. Registrations
// leave at their connection's close or first failed send.
bool Occupied(const Table& t) {
  return !t.conns.empty() || !t.seats.watchers.empty();
}

// Seats whose moves the server makes as soon as they are due: bots, and
// seats left during the game.
bool ServerPlays(const TableSeats& ts, const std::string& id) {
  return ts.bots.count(id) != 0 || ts.leaving.count(id) != 0;
}

bool IsRegisteredAs(const Table& t, const ConnPtr& conn,
                    const std::string& playerID) {
  return std::any_of(t.conns.begin(), t.conns.end(), [&](const playerConn& pc) {
    return SameConn(pc.conn, conn) && pc.playerID == playerID;
  });
}

// A human seat that someone may still come back to.
bool HasHumanSeat(const Table& t) {
  return std::any_of(
      t.game->Players.begin(), t.game->Players.end(),
      [&](const auto& p) { return !ServerPlays(t.seats, p->ID); });
}

// Removes every registration under playerID at table gameID and returns
// the connections that held one; a connection left with nothing at the
// table no longer lists it.
std::vector<ConnPtr> DropSeatRegistrations(Shard& s, Table& t,
                                           const std::string& gameID,
                                           const std::string& playerID)
    REQUIRES(s.role) {
  std::vector<ConnPtr> held;
  std::erase_if(t.conns, [&](const playerConn& pc) {
    if (pc.playerID != playerID) return false;
    held.push_back(pc.conn);
    return true;
  });
  for (const ConnPtr& c : held) {
    if (Holds(t.conns, c) ||
        std::any_of(t.seats.watchers.begin(), t.seats.watchers.end(),
                    [&](const ConnPtr& w) { return SameConn(w, c); }))
      continue;
    auto mine = s.connTables.find(c->id());
    if (mine == s.connTables.end()) continue;
    std::erase(mine->second, gameID);
    if (mine->second.empty()) s.connTables.erase(mine);
  }
  return held;
}

// Takes seat id out of a game that is not being played, with everything
// the seats kept of it. An ended game's winner stays shown.
void RemoveSeat(Table& t, const std::string& id) {
  Game& g = *t.game;
  auto it = std::find_if(g.Players.begin(), g.Players.end(),
                         [&](const auto& p) { return p->ID == id; });
  if (it == g.Players.end()) return;
  const auto index = static_cast<int64_t>(it - g.Players.begin());
  if (g.Winner == it->get()) {
    t.seats.departedWinner = std::move(*it);
    g.Winner = t.seats.departedWinner.get();
  }
  g.Players.erase(it);
  // An ended game's turn still names a seat; a waiting one's is 0.
  if (g.CurrentPlayer > index) --g.CurrentPlayer;
  if (g.CurrentPlayer >= static_cast<int64_t>(g.Players.size()))
    g.CurrentPlayer = 0;
  TableSeats& ts = t.seats;
  ts.tokenHashes.erase(id);
  ts.bots.erase(id);
  ts.leaving.erase(id);
  ts.goneSince.erase(id);
}

}  // namespace

Status SeatPlayer(Game& g, const std::string& id, const std::string& name) {
  if (g.State != kStateEnded) return g.AddPlayer(id, name);
  // Between games: seated for the next deal, with an empty hand, after
  // everyone seated before (as AddPlayer checks a full table first).
  if (g.Players.size() >= kMaxSeats) return Error("game full");
  if (IsSeated(g, id)) return Status::Ok();
  g.Players.push_back(std::make_unique<Player>(Player{id, name, {}}));
  return Status::Ok();
}

bool Seats::isV2(const net::WsConnection& conn) {
  return conn.QueryValue(kV2Param) == kV2Value;
}

void Seats::EnableTimers(SeatSettings settings) {
  settings_ = settings;
  timers_ = true;
  for (int i = 0; i < router_.shardCount(); ++i)
    scheduleSweep(router_.shard(i));
}

void Seats::noteMessage(Shard& s, const std::string& gameID) {
  if (Table* t = s.Find(gameID)) t->seats.quietSince = clock_.Now();
}

void Seats::onCreated(Shard& s, const ConnPtr& conn,
                      const std::string& gameID) {
  Table& t = *s.Find(gameID);
  t.seats.quietSince = clock_.Now();
  if (!isV2(*conn)) return;
  t.seats.v2 = true;
  t.seats.watchers.push_back(conn);
  std::vector<std::string>& mine = s.connTables[conn->id()];
  if (std::find(mine.begin(), mine.end(), gameID) == mine.end())
    mine.push_back(gameID);
}

void Seats::onJoined(Shard& s, Outbox& out, const ConnPtr& conn,
                     const wsMessage& m) {
  Table& t = *s.Find(m.GameID);
  const bool v2 = isV2(*conn);
  if (v2) {
    t.seats.v2 = true;
    DropWatcher(t.seats, conn);
    // A human who joins under a bot's id shares the bot's seat but gets no
    // token for it.
    if (t.seats.bots.count(m.PlayerID) == 0)
      sendSeat(out, t, conn, m.GameID, m.PlayerID);
  }
  settle(s, out, m.GameID, t, v2 ? conn : nullptr);
  // What the next game will be played by, since a page cannot know it.
  if (v2)
    (void)out.Send(conn, EncodeRulesUpdated(t.rules, t.script, true), false);
}

void Seats::sendSeat(Outbox& out, Table& t, const ConnPtr& conn,
                     const std::string& gameID, const std::string& playerID) {
  // Made once per seat, for whoever takes it first; anyone joining later
  // under the same id gets nothing that proves the seat. Only the hash is
  // kept.
  auto [it, fresh] = t.seats.tokenHashes.try_emplace(playerID);
  if (!fresh) return;
  const std::string token = NewSeatToken();
  it->second = SeatTokenHash(token);
  out.Touch(gameID);  // the stored seat keeps the hash
  (void)out.Send(conn, EncodeSeat(gameID, playerID, token), false);
}

void Seats::handleRejoin(Shard& s, Outbox& out, const ConnPtr& conn,
                         const wsMessage& m) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  // The comparison runs whether or not the seat exists, and one text
  // answers both, so nobody learns who is seated.
  static const std::string kNoTokenHash(64, 'x');
  // Only the hash is kept (and stored); a restored table knows nothing
  // else of its tokens.
  auto it = t->seats.tokenHashes.find(m.PlayerID);
  const bool known =
      it != t->seats.tokenHashes.end() && IsSeated(*t->game, m.PlayerID);
  const bool match =
      SameSeatToken(SeatTokenHash(m.Token), known ? it->second : kNoTokenHash);
  metrics::ServerMetrics::Get().CountRejoin(known && match);
  if (!known || !match) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kInvalidToken,
              kInvalidSeatToken);
    return;
  }
  t->seats.v2 = true;
  // Every other registration of the seat goes; a version 2 holder is told.
  std::vector<ConnPtr> losers =
      DropSeatRegistrations(s, *t, m.GameID, m.PlayerID);
  std::erase_if(
      losers, [&](const ConnPtr& l) { return SameConn(l, conn) || !isV2(*l); });
  const bool first = !Holds(t->conns, conn);
  t->conns.push_back(playerConn{conn, m.PlayerID});
  std::vector<std::string>& mine = s.connTables[conn->id()];
  if (first && std::find(mine.begin(), mine.end(), m.GameID) == mine.end())
    mine.push_back(m.GameID);
  DropWatcher(t->seats, conn);
  for (const ConnPtr& l : losers)
    SendError(out, l, m.Type, m.GameID, ErrorCode::kSeatTaken, kSeatTakenOver);
  (void)out.Send(conn, EncodeUpdate(buildViewV2(*t, m.PlayerID)), false);
  // The proven token, back to its prover only.
  (void)out.Send(conn, EncodeSeat(m.GameID, m.PlayerID, m.Token), false);
  // Back at the table: an away move waits no more, and bots resume.
  settle(s, out, m.GameID, *t, conn);
  (void)out.Send(conn, EncodeRulesUpdated(t->rules, t->script, true), false);
}

void Seats::handleAddBot(Shard& s, Outbox& out, const ConnPtr& conn,
                         const wsMessage& m) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  const bool registered =
      Holds(t->conns, conn) ||
      std::any_of(t->seats.watchers.begin(), t->seats.watchers.end(),
                  [&](const ConnPtr& w) { return SameConn(w, conn); });
  if (!registered) return;  // as for a move from a stranger: nothing
  std::vector<std::string> taken;
  {
    for (const auto& p : t->game->Players) taken.push_back(p->ID);
  }
  const botSeat bot = NextBotSeat(taken);
  if (Status st = SeatPlayer(*t->game, bot.id, bot.name); !st.ok()) {
    SendError(out, conn, m.Type, m.GameID, ErrorCodeOf(st), st.message());
    return;
  }
  t->seats.v2 = true;
  t->seats.bots.insert(bot.id);
  tables_.broadcast(s, out, m.GameID, *t);
  settle(s, out, m.GameID, *t, conn);
}

void Seats::handleLeave(Shard& s, Outbox& out, const ConnPtr& conn,
                        const wsMessage& m) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  if (!IsRegisteredAs(*t, conn, m.PlayerID)) return;  // as for a stranger
  TableSeats& ts = t->seats;
  ts.v2 = true;
  dropSeat(s, out, *t, m.GameID, m.PlayerID);  // the sender is told too
  out.Touch(m.GameID);
  // A human sharing a bot's seat leaves the bot in it.
  const bool bot = ts.bots.count(m.PlayerID) != 0;
  const bool playing = t->game->State == kStatePlaying;
  if (!bot && playing) {
    // Nobody can prove the seat any more; the server plays it out.
    ts.tokenHashes.erase(m.PlayerID);
    ts.leaving.insert(m.PlayerID);
  } else if (!bot) {
    RemoveSeat(*t, m.PlayerID);
  }
  if (!HasHumanSeat(*t)) {
    removeTable(s, out, m.GameID, "every player left");
    return;
  }
  if (!playing) tables_.broadcast(s, out, m.GameID, *t);
  settle(s, out, m.GameID, *t);
}

void Seats::handleRemoveBot(Shard& s, Outbox& out, const ConnPtr& conn,
                            const wsMessage& m) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  TableSeats& ts = t->seats;
  if (ts.bots.count(m.PlayerID) != 0 || !IsRegisteredAs(*t, conn, m.PlayerID))
    return;  // only a seated human may
  if (ts.bots.count(m.BotID) == 0) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kRefused, kNoSuchBot);
    return;
  }
  if (t->game->State == kStatePlaying) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kRefused,
              kGameAlreadyStarted);
    return;
  }
  // A human who joined under the bot's id goes with the seat.
  dropSeat(s, out, *t, m.GameID, m.BotID);
  RemoveSeat(*t, m.BotID);
  tables_.broadcast(s, out, m.GameID, *t);
  settle(s, out, m.GameID, *t);
}

void Seats::dropSeat(Shard& s, Outbox& out, Table& t, const std::string& gameID,
                     const std::string& playerID) {
  // Another tab that held the seat would otherwise wait for frames that
  // never come.
  for (const ConnPtr& c : DropSeatRegistrations(s, t, gameID, playerID))
    if (isV2(*c)) (void)out.Send(c, EncodeLeft(gameID, playerID), false);
}

void Seats::beforeBroadcast(Shard&, Table& t) {
  TableSeats& ts = t.seats;
  if (ts.leaving.empty() || t.game->State != kStateEnded) return;
  const std::set<std::string> gone = std::move(ts.leaving);
  ts.leaving.clear();
  for (const std::string& id : gone) RemoveSeat(t, id);
  ts.seatsDropped = true;
}

void Seats::afterBroadcast(Shard& s, Outbox& out, const std::string& gameID,
                           Table& t) {
  if (!t.seats.watchers.empty()) {
    // Watchers hold no seat: every hand stays hidden.
    const std::string frame = EncodeUpdate(buildWatcherView(t));
    std::vector<ConnPtr> dead;
    {
      net::SendBatch batch;
      for (const ConnPtr& w : t.seats.watchers) {
        // One who has just joined had the update as a seat.
        if (Holds(t.conns, w)) continue;
        if (std::optional<Status> st = out.Send(w, frame, true);
            st && !st->ok()) {
          LogLine("ws write: " + st->message());
          dead.push_back(w);
        }
      }
    }
    for (const ConnPtr& w : dead) DropWatcher(t.seats, w);
    if (!dead.empty()) afterLeaving(s, out, gameID, t);
  }
  // Presence follows a deal, a move that starts or ends a countdown and
  // dropped seats; a join or a new bot sends its own after the seat frame.
  TableSeats& ts = t.seats;
  if (t.game->State == kStatePlaying || ts.presenceDue ||
      std::exchange(ts.seatsDropped, false)) {
    settle(s, out, gameID, t);
  } else {
    scheduleMove(s, gameID, t);
  }
}

void Seats::afterLeaving(Shard& s, Outbox& out, const std::string& gameID,
                         Table& t) {
  if (!Occupied(t)) t.seats.quietSince = clock_.Now();
  settle(s, out, gameID, t);
}

void Seats::onClosed(Shard& s, Outbox& out, const ConnPtr& conn,
                     const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Table* t = s.Find(id);
    if (t == nullptr) continue;
    DropWatcher(t->seats, conn);
    afterLeaving(s, out, id, *t);
  }
}

void Seats::settle(Shard& s, Outbox& out, const std::string& gameID, Table& t,
                   const ConnPtr& also) {
  TableSeats& ts = t.seats;
  const SeatClock::time_point at = clock_.Now();
  for (const auto& p : t.game->Players) {
    const bool live =
        ts.bots.count(p->ID) != 0 ||
        std::any_of(t.conns.begin(), t.conns.end(),
                    [&](const playerConn& pc) { return pc.playerID == p->ID; });
    if (live) {
      ts.goneSince.erase(p->ID);
    } else {
      ts.goneSince.try_emplace(p->ID, at);
    }
  }
  scheduleMove(s, gameID, t);
  sendPresence(out, gameID, t, also);
}

void Seats::sendPresence(Outbox& out, const std::string& gameID, Table& t,
                         const ConnPtr& also) {
  TableSeats& ts = t.seats;
  const std::string actor = ActorOf(*t.game);
  std::vector<presenceSeat> now;
  std::optional<SeatClock::time_point> due;
  for (const auto& p : t.game->Players) {
    const bool bot = ts.bots.count(p->ID) != 0;
    const bool gone = ts.goneSince.count(p->ID) != 0;
    now.push_back(presenceSeat{p->ID, bot, !gone, std::nullopt});
    if (!bot && gone && p->ID == actor) due = ts.moveDue;
  }
  // Compared without the countdown, which changes as time passes.
  const bool changed = now != ts.presence || due != ts.presenceDue;
  ts.presence = now;
  ts.presenceDue = due;
  if (!changed && also == nullptr) return;
  if (due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(*due - clock_.Now(), SeatClock::duration::zero()));
    for (presenceSeat& seat : now)
      if (seat.ID == actor) seat.AutoMoveInMs = left.count();
  }
  const std::string frame = EncodePresence(gameID, now);
  if (!changed) {
    (void)out.Send(also, frame, false);
    return;
  }
  // A failed send here is left to the next broadcast, which drops it.
  net::SendBatch batch;
  for (const playerConn& pc : t.conns) {
    if (isV2(*pc.conn)) (void)out.Send(pc.conn, frame, false);
  }
  for (const ConnPtr& w : ts.watchers) (void)out.Send(w, frame, false);
}

void Seats::scheduleMove(Shard& s, const std::string& gameID, Table& t) {
  TableSeats& ts = t.seats;
  if (!timers_ || !ts.v2) return;
  ts.moveDue.reset();
  const std::string actor = ActorOf(*t.game);
  // Nobody left to play for: the table waits for someone to come back.
  if (actor.empty() || !Occupied(t)) return;
  const SeatClock::time_point now = clock_.Now();
  SeatClock::time_point due = now + settings_.botDelay;
  if (!ServerPlays(ts, actor)) {
    auto gone = ts.goneSince.find(actor);
    if (gone == ts.goneSince.end()) return;  // the player is here
    due = std::max(due, gone->second + settings_.awayAfter);
  }
  ts.moveDue = due;
  armMoveTimer(s, gameID, ts, due);
}

void Seats::armMoveTimer(Shard& s, const std::string& gameID, TableSeats& ts,
                         SeatClock::time_point due) {
  // The armed timer fires first and comes back for the rest.
  if (ts.timerAt && *ts.timerAt <= due) return;
  ts.timerAt = due;
  const uint64_t ticket = ts.moveTicket = ++g_lastTicket;
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(due - clock_.Now(), SeatClock::duration::zero()));
  Shard* sp = &s;
  s.runner->PostAfter(delay, [this, sp, gameID, ticket] {
    sp->role.OnShard();
    runServerMove(*sp, sp->out, gameID, ticket);
  });
}

void Seats::runServerMove(Shard& s, Outbox& out, const std::string& gameID,
                          uint64_t ticket) {
  Table* t = s.Find(gameID);
  // Removed, or a timer armed since replaced this one.
  if (t == nullptr || t->seats.moveTicket != ticket) return;
  TableSeats& ts = t->seats;
  ts.timerAt.reset();
  if (!ts.moveDue) return;  // nothing is due any more
  if (clock_.Now() < *ts.moveDue) {
    armMoveTimer(s, gameID, ts, *ts.moveDue);
    return;
  }
  ts.moveDue.reset();
  // Judged afresh on the table as it is now (a rebuilt one included).
  const std::string actor = ActorOf(*t->game);
  if (actor.empty() || !Occupied(*t)) return;
  if (!ServerPlays(ts, actor)) {
    auto gone = ts.goneSince.find(actor);
    if (gone == ts.goneSince.end()) return;
    if (clock_.Now() - gone->second < settings_.awayAfter) {
      settle(s, out, gameID, *t);
      return;
    }
  }
  const GameMark before = MarkOf(t);
  std::optional<bots::BotMove> move = bots::BotAct(*t->game, actor);
  if (move) t->history.AfterServerMove(*move, actor, *t->game);
  // Refused attempts may have changed the table too.
  TouchIfChanged(out, gameID, t, before);
  if (!move) return;
  if (move->kind == bots::BotMove::Kind::kStuck) {
    // Left as it is: the next change at the table schedules a new attempt.
    LogLine("table " + gameID + ": no move of " + actor +
            " was accepted; left waiting");
    return;
  }
  tables_.broadcast(s, out, gameID, *t);
}

void Seats::scheduleSweep(Shard& s) {
  Shard* sp = &s;
  s.runner->PostAfter(settings_.SweepInterval(), [this, sp] {
    sp->role.OnShard();
    sweepIdle(*sp, sp->out);
  });
}

void Seats::sweepIdle(Shard& s, Outbox& out) {
  const SeatClock::time_point now = clock_.Now();
  std::vector<std::string> idle;
  for (const auto& [id, t] : s.tables) {
    if (!Occupied(t) && now - t.seats.quietSince >= settings_.idleAfter)
      idle.push_back(id);
  }
  for (const std::string& id : idle) removeTable(s, out, id, "idle");
  scheduleSweep(s);
}

void Seats::removeTable(Shard& s, Outbox& out, const std::string& id,
                        std::string_view why) {
  Table& t = s.tables[id];
  // A waiting table gives its creator's slot back.
  if (WaitingCount& w = t.creatorWaiting) w->fetch_sub(1);
  std::vector<ConnPtr> at = t.seats.watchers;
  for (const playerConn& pc : t.conns) at.push_back(pc.conn);
  for (const ConnPtr& c : at) {
    auto mine = s.connTables.find(c->id());
    if (mine == s.connTables.end()) continue;
    std::erase(mine->second, id);
    if (mine->second.empty()) s.connTables.erase(mine);
  }
  // The table and its script runtime die here, on their own thread.
  s.tables.erase(id);
  metrics::ServerMetrics::Get().CountTableRemoved();
  out.Touch(id);  // and its stored row
  LogLine("table " + id + " removed: " + std::string(why));
}

}  // namespace zelmo::hub
