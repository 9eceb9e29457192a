#include "hub/table_handlers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "common/log.h"
#include "hub/hub_internal.h"
#include "hub/views.h"
#include "metrics/server_metrics.h"
#include "script/script_runtime.h"

namespace zelmo::hub {
namespace {

std::string TooLong(std::string_view what, size_t max) {
  return std::string(what) + " too long (at most " + std::to_string(max) +
         " bytes)";
}

// Compiles and runs script in a fresh runtime, which is dropped at once;
// counted as a "validate" script call.
Status ValidateScript(const std::string& script) {
  const auto start = std::chrono::steady_clock::now();
  Status valid = Status::Ok();
  if (auto rt = NewScriptRuntime(script); !rt.ok()) valid = rt.error();
  metrics::ServerMetrics::Get().ObserveScriptCall(
      metrics::ScriptHook::kValidate, valid,
      std::chrono::steady_clock::now() - start);
  return valid;
}

bool IsRegistered(const Table& t, const ConnPtr& conn,
                  const std::string& playerID) {
  for (const playerConn& pc : t.conns) {
    if (pc.conn.get() == conn.get() && pc.playerID == playerID) return true;
  }
  return false;
}

// Counts one message's handling by type and times it, for its scope.
class MessageScope {
 public:
  explicit MessageScope(std::string_view type)
      : start_(std::chrono::steady_clock::now()) {
    metrics::ServerMetrics::Get().CountMessage(type);
  }
  ~MessageScope() {
    metrics::ServerMetrics::Get().ObserveMessageHandling(
        std::chrono::steady_clock::now() - start_);
  }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  const std::chrono::steady_clock::time_point start_;
};

constexpr std::string_view kCreate = "create";

Status DrawMove(Game& g, const wsMessage& m) { return g.Draw(m.PlayerID); }

Status PlayMove(Game& g, const wsMessage& m) {
  // A non-empty "card_indices" wins over "card_idx".
  std::vector<int64_t> selection = m.CardIndices;
  if (selection.empty() && m.CardIdx.has_value()) selection = {*m.CardIdx};
  return g.PlayCards(m.PlayerID, selection, m.ChosenSuit);
}

Status ChoiceMove(Game& g, const wsMessage& m) {
  return g.ApplyChoice(m.PlayerID, m.Choice);
}

// While the instance that owns a table restarts, the proxy hands its
// connections to another instance, which cannot hold that table. A version 2
// client is told so with a code it can retry on, not that the table is gone;
// plain clients keep "game not found" (or silence, for moves). True when
// answered.
bool RefusedAsElsewhere(const Router& router, Shard& s, Outbox& out,
                        const ConnPtr& conn, const wsMessage& m)
    REQUIRES(s.role) {
  static constexpr std::string_view kTableMessages[] = {
      "join",     "start",  "draw",    "play",  "choice",
      "set_rule", "rejoin", "add_bot", "leave", "remove_bot"};
  const InstanceSlot slot = CurrentInstanceSlot();
  const int owner = InstanceOfID(m.GameID, slot.count);
  if (owner < 0 || owner == slot.index || router.shardOf(m.GameID) < 0 ||
      !Seats::isV2(*conn) || s.Find(m.GameID) != nullptr ||
      std::find(std::begin(kTableMessages), std::end(kTableMessages), m.Type) ==
          std::end(kTableMessages))
    return false;
  SendError(out, conn, m.Type, m.GameID, ErrorCode::kTableUnavailable,
            "table unavailable, try again");
  return true;
}

}  // namespace

void TableHandlers::OnMessage(Shard& s, Outbox& out, const ConnPtr& conn,
                              const wsMessage& m, const SharedDone& done) {
  MessageScope scope(m.Type);
  const GameMark before = MarkOf(s.Find(m.GameID));
  Dispatch(s, out, conn, m, done);
  TouchIfChanged(out, m.GameID, s.Find(m.GameID), before);
}

void TableHandlers::OnCreate(Shard& s, Outbox& out, const ConnPtr& conn,
                             std::string id, CreateSlots slots) {
  MessageScope scope(kCreate);
  handleCreate(s, out, conn, std::move(id), std::move(slots));
}

// The one place that maps a message type to its handling on the shard.
void TableHandlers::Dispatch(Shard& s, Outbox& out, const ConnPtr& conn,
                             const wsMessage& m, const SharedDone& done) {
  seats_.noteMessage(s, m.GameID);
  if (RefusedAsElsewhere(router_, s, out, conn, m)) return;
  if (m.Type == "join") {
    handleJoin(s, out, conn, m);
  } else if (m.Type == "start") {
    handleStart(s, out, conn, m);
  } else if (m.Type == "draw") {
    HandleMove(s, out, conn, m, &DrawMove);
  } else if (m.Type == "play") {
    HandleMove(s, out, conn, m, &PlayMove);
  } else if (m.Type == "choice") {
    HandleMove(s, out, conn, m, &ChoiceMove);
  } else if (m.Type == "set_rule") {
    handleSetRule(s, out, conn, m, done);
  } else if (m.Type == "rejoin" && Seats::isV2(*conn)) {
    seats_.handleRejoin(s, out, conn, m);
  } else if (m.Type == "add_bot" && Seats::isV2(*conn)) {
    seats_.handleAddBot(s, out, conn, m);
  } else if (m.Type == "leave" && Seats::isV2(*conn)) {
    seats_.handleLeave(s, out, conn, m);
  } else if (m.Type == "remove_bot" && Seats::isV2(*conn)) {
    seats_.handleRemoveBot(s, out, conn, m);
  }
  // Any other type, the empty one included, is ignored.
}

void TableHandlers::handleCreate(Shard& s, Outbox& out, const ConnPtr& conn,
                                 std::string id, CreateSlots slots) {
  WaitingCount& waiting = slots.waiting;
  // Counted before the table exists, so that creates on other shards see
  // the slot taken.
  int held = waiting->load();
  do {
    if (held >= limits_.maxWaitingTablesPerConn) {
      SendError(out, conn, kCreate, {}, ErrorCode::kLimit,
                "too many waiting tables (at most " +
                    std::to_string(limits_.maxWaitingTablesPerConn) +
                    " per connection)");
      return;
    }
  } while (!waiting->compare_exchange_weak(held, held + 1));
  // Then the address's bounds; its slot goes back with the table.
  auto address = std::make_shared<AddressTicket>();
  const AddressRefusal refused =
      slots.addresses == nullptr
          ? AddressRefusal::kNone
          : slots.addresses->Take(conn->RemoteAddress(),
                                  AddressTables::Clock::now(), address.get());
  if (refused != AddressRefusal::kNone) {
    waiting->fetch_sub(1);
    SendError(out, conn, kCreate, {},
              refused == AddressRefusal::kTooManyAlive
                  ? ErrorCode::kLimit
                  : ErrorCode::kRateLimited,
              refused == AddressRefusal::kTooManyAlive
                  ? "too many tables from this address (at most " +
                        std::to_string(limits_.maxTablesPerAddr) + ")"
                  : "too many new tables from this address, wait a moment");
    return;
  }
  // A repeated id would replace a live table, so draw again on a repeat,
  // keeping to this shard.
  while (s.tables.count(id) != 0 || router_.shardOf(id) != s.index) {
    id = generateIDOn(CurrentInstanceSlot(), s.index, router_.shardCount());
  }
  auto made = NewGame(id, std::string(StandardRulesScript));
  if (!made.ok()) {
    waiting->fetch_sub(1);
    SendError(out, conn, kCreate, {}, ErrorCodeOf(made.error()),
              made.error().message());
    return;
  }
  Table& t = s.tables[id];
  t.game = std::move(made).value();
  t.script = std::string(StandardRulesScript);
  t.creatorWaiting = std::move(waiting);
  t.creatorAddress = std::move(address);
  if (slots.placed) t.placed = std::move(*slots.placed);
  out.Touch(id);
  metrics::ServerMetrics::Get().CountTableCreated();
  (void)out.Send(conn, EncodeCreated(id), false);
  seats_.onCreated(s, conn, id);
}

void TableHandlers::handleJoin(Shard& s, Outbox& out, const ConnPtr& conn,
                               const wsMessage& m) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  if (m.PlayerID.size() > limits_.maxPlayerIDBytes) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kTooLong,
              TooLong("player id", limits_.maxPlayerIDBytes));
    return;
  }
  if (m.PlayerName.size() > limits_.maxPlayerNameBytes) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kTooLong,
              TooLong("player name", limits_.maxPlayerNameBytes));
    return;
  }
  // Version 2 may also take a seat at an ended table, for the next game.
  Status st = Seats::isV2(*conn)
                  ? SeatPlayer(*t->game, m.PlayerID, m.PlayerName)
                  : t->game->AddPlayer(m.PlayerID, m.PlayerName);
  if (!st.ok()) {
    SendError(out, conn, m.Type, m.GameID, ErrorCodeOf(st), st.message());
    return;
  }
  // Joining again under the same id (accepted while the table waits)
  // changes the seat but adds no second registration.
  if (!IsRegistered(*t, conn, m.PlayerID)) {
    bool first = std::none_of(
        t->conns.begin(), t->conns.end(),
        [&](const playerConn& pc) { return pc.conn.get() == conn.get(); });
    t->conns.push_back(playerConn{conn, m.PlayerID});
    // A v2 creator is listed already, as the table's watcher.
    std::vector<std::string>& mine = s.connTables[conn->id()];
    if (first && std::find(mine.begin(), mine.end(), m.GameID) == mine.end())
      mine.push_back(m.GameID);
  }
  broadcast(s, out, m.GameID, *t);
  seats_.onJoined(s, out, conn, m);
}

void TableHandlers::handleStart(Shard& s, Outbox& out, const ConnPtr& conn,
                                const wsMessage& m) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  if (t->game->State == kStateEnded) {
    std::vector<std::pair<std::string, std::string>> seats;
    for (const auto& p : t->game->Players) seats.emplace_back(p->ID, p->Name);
    // Compile first: a script that fails leaves the ended table, and its
    // winner, in place.
    auto made = NewGame(m.GameID, t->script);
    if (!made.ok()) {
      SendError(out, conn, m.Type, m.GameID, ErrorCodeOf(made.error()),
                "invalid rules script: " + made.error().message());
      return;
    }
    std::unique_ptr<Game> fresh = std::move(made).value();
    // A copy: rules installed later wait for the next rebuild.
    fresh->ActiveRules = t->rules;
    // A rule its winner sends from now on was overtaken by this deal.
    t->seats.previousWinner = t->game->Winner ? t->game->Winner->ID : "";
    // Replaced before seating and Start, so a failing Start leaves a fresh
    // waiting table with everyone seated. The ended table dies here, on
    // its shard's thread.
    t->game = std::move(fresh);
    t->seats.departedWinner.reset();
    out.Touch(m.GameID);
    for (const auto& [id, name] : seats) (void)t->game->AddPlayer(id, name);
  }
  t->hint.Forget();  // the game may be a new one
  if (Status st = t->game->Start(); !st.ok()) {
    SendError(out, conn, m.Type, m.GameID, ErrorCodeOf(st), st.message());
    return;
  }
  t->history.NewGame();
  // No longer waiting: the creator may open another.
  if (t->creatorWaiting) {
    t->creatorWaiting->fetch_sub(1);
    t->creatorWaiting.reset();
  }
  broadcast(s, out, m.GameID, *t);
}

void TableHandlers::HandleMove(Shard& s, Outbox& out, const ConnPtr& conn,
                               const wsMessage& m, MoveFn move) {
  Table* t = s.Find(m.GameID);
  if (t == nullptr || !IsRegistered(*t, conn, m.PlayerID)) return;
  const PendingMove pending = MoveLog::Before(*t->game, m);
  Status st = move(*t->game, m);
  t->history.After(pending, *t->game);  // a move that failed part way too
  if (!st.ok()) {
    SendError(out, conn, m.Type, m.GameID, ErrorCodeOf(st), st.message());
    return;
  }
  broadcast(s, out, m.GameID, *t);
}

std::optional<std::string> TableHandlers::proposer(
    const Table& t, const ConnPtr& conn, const std::string& playerID) {
  const Player* winner = t.game->Winner;
  if (winner == nullptr || winner->ID != playerID ||
      !IsRegistered(t, conn, playerID))
    return std::nullopt;
  return winner->Name;
}

void TableHandlers::RefuseProposer(Outbox& out, const ConnPtr& conn,
                                   const wsMessage& m, const Table& t) const {
  // The last winner, still seated here, whose game was followed by a deal
  // before the rule came: a version 2 client keeps the text for its next win.
  if (Seats::isV2(*conn) && t.game->State != kStateEnded &&
      !t.seats.previousWinner.empty() && t.seats.previousWinner == m.PlayerID &&
      IsRegistered(t, conn, m.PlayerID)) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kOvertaken,
              "a new game started before your rule was set; keep it for your "
              "next win");
    return;
  }
  SendError(out, conn, m.Type, m.GameID, ErrorCode::kRefused,
            "only the winner can propose a new rule");
}

void TableHandlers::handleSetRule(Shard& s, Outbox& out, const ConnPtr& conn,
                                  const wsMessage& m, const SharedDone& done) {
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  if (!proposer(*t, conn, m.PlayerID)) {
    RefuseProposer(out, conn, m, *t);
    return;
  }
  if (m.Description.size() > limits_.maxRuleDescriptionBytes) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kTooLong,
              TooLong("rule description", limits_.maxRuleDescriptionBytes));
    return;
  }
  if (Seats::isV2(*conn) && m.Playtest.size() > limits_.maxPlaytestBytes) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kTooLong,
              TooLong("play-test report", limits_.maxPlaytestBytes));
    return;
  }
  if (RulesFull(out, conn, m, *t)) return;
  // The winner's attempts in the last minute, this one included.
  const Clock::time_point now = clock_.Now();
  while (!t->ruleAttempts.empty() &&
         now - t->ruleAttempts.front() >= std::chrono::minutes(1)) {
    t->ruleAttempts.pop_front();
  }
  if (t->ruleAttempts.size() >=
      static_cast<size_t>(limits_.setRulesPerMinute)) {
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kRateLimited,
              "too many rule changes, wait a moment");
    return;
  }
  t->ruleAttempts.push_back(now);

  if (!offload_) {
    // Compiled once to validate it; the runtime is dropped at once.
    Status valid = ValidateScript(m.Script);
    finishSetRule(s, out, conn, m, valid);
    return;
  }
  // Compiled on a worker engine; the result comes back to this shard in
  // the sender's lane. done travels along, so the message counts as in
  // flight until the answer, and the message stays the one being answered.
  // Meanwhile the sender is parked here: what it sends next (a "start", a
  // move, its close) is handled after the answer, as if it had been
  // checked here.
  Shard* sp = &s;
  const MessageTicket ticket = out.TakeMessage();
  bool taken = offload_([this, sp, conn, m, done, ticket] {
    Status valid = ValidateScript(m.Script);
    sp->runner->Post(LaneOf(conn), [this, sp, conn, m, done, valid, ticket] {
      sp->role.OnShard();
      sp->out.BeginMessage(ticket);
      finishSetRule(*sp, sp->out, conn, m, valid);
      sp->out.EndMessage();
      router_.Resume(*sp, conn);
    });
  });
  if (!taken) {
    out.BeginMessage(ticket);
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kBusy,
              "server busy, try again");
    return;
  }
  // The answer is posted to this shard, which is busy with this task until
  // it returns: parked in time.
  router_.Park(s, conn);
}

void TableHandlers::finishSetRule(Shard& s, Outbox& out, const ConnPtr& conn,
                                  const wsMessage& m, const Status& valid) {
  // Removed while the script was checked (its last human seat left from
  // another connection): the sender waits for an answer all the same.
  Table* t = FindOrRefuse(s, out, conn, m);
  if (t == nullptr) return;
  if (!valid.ok()) {
    SendError(out, conn, m.Type, m.GameID, ErrorCodeOf(valid),
              "invalid script: " + valid.message());
    return;
  }
  // The table may have been restarted (no winner any more), or the sender
  // gone, while the script was checked.
  std::optional<std::string> name = proposer(*t, conn, m.PlayerID);
  if (!name) {
    RefuseProposer(out, conn, m, *t);
    return;
  }
  if (RulesFull(out, conn, m, *t)) return;
  t->script = m.Script;
  // A version 1 "set_rule" has no report, whatever keys it sent.
  t->rules.push_back(
      ActiveRule{m.Description, *name, Seats::isV2(*conn) ? m.Playtest : ""});
  broadcastRules(s, out, m.GameID, *t);
}

void TableHandlers::broadcast(Shard& s, Outbox& out, const std::string& gameID,
                              Table& t) {
  out.Touch(gameID);  // every change ends here
  seats_.beforeBroadcast(s, t);
  if (t.conns.empty()) {
    seats_.afterBroadcast(s, out, gameID, t);
    return;
  }
  // Encoded once; each receiver gets its own hands spliced in, the same
  // bytes as EncodeUpdate(buildView(game, receiver)), and a version 2 one
  // the move log and its own hint too. The v2 parts are worked out only
  // when someone gets them.
  const bool anyV2 =
      std::any_of(t.conns.begin(), t.conns.end(),
                  [](const playerConn& pc) { return Seats::isV2(*pc.conn); });
  const updateFrames frames(anyV2 ? buildTableViewV2(t)
                                  : buildTableView(*t.game));
  std::vector<size_t> dead;
  {
    net::SendBatch batch;  // one wake-up of the I/O threads for all
    for (size_t i = 0; i < t.conns.size(); ++i) {
      const playerConn& pc = t.conns[i];
      std::optional<Status> st = out.Send(
          pc.conn, frames.For(pc.playerID, Seats::isV2(*pc.conn)), true);
      if (st && !st->ok()) {
        // The connection is gone: said once, then the registration goes.
        LogLine("ws write: " + st->message());
        dead.push_back(i);
      }
    }
  }
  if (!dead.empty()) dropRegistrations(s, out, gameID, t, dead);
  seats_.afterBroadcast(s, out, gameID, t);
}

bool TableHandlers::RulesFull(Outbox& out, const ConnPtr& conn,
                              const wsMessage& m, const Table& t) const {
  if (t.rules.size() < limits_.maxHouseRules) return false;
  SendError(out, conn, m.Type, m.GameID, ErrorCode::kLimit,
            "too many house rules at this table (at most " +
                std::to_string(limits_.maxHouseRules) + ")");
  return true;
}

void TableHandlers::broadcastRules(Shard& s, Outbox& out,
                                   const std::string& gameID, Table& t) {
  out.Touch(gameID);
  if (t.conns.empty()) return;
  const std::string frame = EncodeRulesUpdated(t.rules, t.script);
  const std::string v2Frame = EncodeRulesUpdated(t.rules, t.script, true);
  std::vector<size_t> dead;
  {
    net::SendBatch batch;
    for (size_t i = 0; i < t.conns.size(); ++i) {
      const ConnPtr& c = t.conns[i].conn;
      // A failed send is not logged here; the registration goes.
      std::optional<Status> st =
          out.Send(c, Seats::isV2(*c) ? v2Frame : frame, false);
      if (st && !st->ok()) dead.push_back(i);
    }
  }
  if (!dead.empty()) dropRegistrations(s, out, gameID, t, dead);
}

void TableHandlers::dropRegistrations(Shard& s, Outbox& out,
                                      const std::string& gameID, Table& t,
                                      const std::vector<size_t>& dead) {
  std::vector<net::WsConnection*> gone;
  for (size_t k = dead.size(); k-- > 0;) {
    gone.push_back(t.conns[dead[k]].conn.get());
    t.conns.erase(t.conns.begin() + static_cast<ptrdiff_t>(dead[k]));
  }
  for (net::WsConnection* c : gone) {
    bool still =
        std::any_of(t.conns.begin(), t.conns.end(),
                    [c](const playerConn& pc) { return pc.conn.get() == c; });
    if (still) continue;
    auto it = s.connTables.find(c->id());
    if (it == s.connTables.end()) continue;
    std::erase(it->second, gameID);
    if (it->second.empty()) s.connTables.erase(it);
  }
  seats_.afterLeaving(s, out, gameID, t);
}

void TableHandlers::OnClose(Shard& s, Outbox& out, const ConnPtr& conn) {
  auto it = s.connTables.find(conn->id());
  if (it == s.connTables.end()) return;
  for (const std::string& id : it->second) {
    if (Table* t = s.Find(id)) {
      std::erase_if(t->conns, [&](const playerConn& pc) {
        return pc.conn.get() == conn.get();
      });
    }
  }
  std::vector<std::string> ids = std::move(it->second);
  s.connTables.erase(it);
  seats_.onClosed(s, out, conn, ids);
}

}  // namespace zelmo::hub
