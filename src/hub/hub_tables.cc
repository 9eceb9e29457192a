// The handling of each client message on its table's shard, and the
// broadcasts that follow a change.

#include <algorithm>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "common/ids.h"
#include "common/log.h"
#include "hub/hub.h"
#include "hub/hub_internal.h"
#include "hub/wakeup_batch.h"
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

}  // namespace

Table* Hub::findTable(Shard& s, const std::string& id) {
  auto it = s.tables.find(id);
  return it == s.tables.end() ? nullptr : &it->second;
}

bool Hub::isRegistered(Shard&, const Table& t, const ConnPtr& conn,
                       const std::string& playerID) const {
  for (const playerConn& pc : t.conns) {
    if (pc.conn.get() == conn.get() && pc.playerID == playerID) return true;
  }
  return false;
}

void Hub::handleCreate(Shard& s, const ConnPtr& conn, std::string id,
                       WaitingCount waiting) {
  // Counted before the table exists, so that creates on other shards see
  // the slot taken.
  int held = waiting->load();
  do {
    if (held >= limits_.maxWaitingTablesPerConn) {
      writeError(conn, "too many waiting tables (at most " +
                           std::to_string(limits_.maxWaitingTablesPerConn) +
                           " per connection)");
      return;
    }
  } while (!waiting->compare_exchange_weak(held, held + 1));
  // A repeated id would replace a live table, so draw again on a repeat,
  // keeping to this shard.
  while (s.tables.count(id) != 0 || shardOf(id) != s.index) {
    id = generateID();
  }
  auto made = NewGame(id, std::string(StandardRulesScript));
  if (!made.ok()) {
    waiting->fetch_sub(1);
    writeError(conn, made.error().message());
    return;
  }
  Table& t = s.tables[id];
  t.game = std::move(made).value();
  t.script = std::string(StandardRulesScript);
  t.creatorWaiting = std::move(waiting);
  TouchTable(id);
  (void)Deliver(conn, EncodeCreated(id), false);
  onCreated(s, conn, id);
}

void Hub::handleJoin(Shard& s, const ConnPtr& conn, const wsMessage& m) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr) {
    writeError(conn, kGameNotFound);
    return;
  }
  if (m.PlayerID.size() > limits_.maxPlayerIDBytes) {
    writeError(conn, TooLong("player id", limits_.maxPlayerIDBytes));
    return;
  }
  if (m.PlayerName.size() > limits_.maxPlayerNameBytes) {
    writeError(conn, TooLong("player name", limits_.maxPlayerNameBytes));
    return;
  }
  if (Status st = t->game->AddPlayer(m.PlayerID, m.PlayerName); !st.ok()) {
    writeError(conn, st.message());
    return;
  }
  // Joining again under the same id (accepted while the table waits)
  // changes the seat but adds no second registration.
  if (!isRegistered(s, *t, conn, m.PlayerID)) {
    bool first = std::none_of(
        t->conns.begin(), t->conns.end(),
        [&](const playerConn& pc) { return pc.conn.get() == conn.get(); });
    t->conns.push_back(playerConn{conn, m.PlayerID});
    if (first) s.connTables[conn->id()].push_back(m.GameID);
  }
  broadcast(s, m.GameID, *t);
  onJoined(s, conn, m);
}

void Hub::handleStart(Shard& s, const ConnPtr& conn, const wsMessage& m) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr) {
    writeError(conn, kGameNotFound);
    return;
  }
  bool ended = false;
  std::vector<std::pair<std::string, std::string>> seats;
  {
    std::shared_lock<std::shared_mutex> lock(t->game->Mu);
    ended = t->game->State == kStateEnded;
    if (ended) {
      for (const auto& p : t->game->Players) seats.emplace_back(p->ID, p->Name);
    }
  }
  if (ended) {
    // Compile first: a script that fails leaves the ended table, and its
    // winner, in place.
    auto made = NewGame(m.GameID, t->script);
    if (!made.ok()) {
      writeError(conn, "invalid rules script: " + made.error().message());
      return;
    }
    std::unique_ptr<Game> fresh = std::move(made).value();
    // A copy: rules installed later wait for the next rebuild.
    fresh->ActiveRules = t->rules;
    // Replaced before seating and Start, so a failing Start leaves a fresh
    // waiting table with everyone seated. The ended table dies here, on
    // its shard's thread.
    t->game = std::move(fresh);
    for (const auto& [id, name] : seats) (void)t->game->AddPlayer(id, name);
  }
  if (Status st = t->game->Start(); !st.ok()) {
    writeError(conn, st.message());
    return;
  }
  // No longer waiting: the creator may open another.
  if (t->creatorWaiting) {
    t->creatorWaiting->fetch_sub(1);
    t->creatorWaiting.reset();
  }
  broadcast(s, m.GameID, *t);
}

void Hub::handleDraw(Shard& s, const ConnPtr& conn, const wsMessage& m) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr || !isRegistered(s, *t, conn, m.PlayerID)) return;
  if (Status st = t->game->Draw(m.PlayerID); !st.ok()) {
    writeError(conn, st.message());
    return;
  }
  broadcast(s, m.GameID, *t);
}

void Hub::handlePlay(Shard& s, const ConnPtr& conn, const wsMessage& m) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr || !isRegistered(s, *t, conn, m.PlayerID)) return;
  // A non-empty "card_indices" wins over "card_idx".
  std::vector<int64_t> selection = m.CardIndices;
  if (selection.empty() && m.CardIdx.has_value()) selection = {*m.CardIdx};
  if (Status st = t->game->PlayCards(m.PlayerID, selection, m.ChosenSuit);
      !st.ok()) {
    writeError(conn, st.message());
    return;
  }
  broadcast(s, m.GameID, *t);
}

void Hub::handleChoice(Shard& s, const ConnPtr& conn, const wsMessage& m) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr || !isRegistered(s, *t, conn, m.PlayerID)) return;
  if (Status st = t->game->ApplyChoice(m.PlayerID, m.Choice); !st.ok()) {
    writeError(conn, st.message());
    return;
  }
  broadcast(s, m.GameID, *t);
}

std::optional<std::string> Hub::proposer(Shard& s, const Table& t,
                                         const ConnPtr& conn,
                                         const std::string& playerID) {
  std::optional<std::string> name;
  {
    std::shared_lock<std::shared_mutex> lock(t.game->Mu);
    if (t.game->Winner != nullptr && t.game->Winner->ID == playerID) {
      name = t.game->Winner->Name;
    }
  }
  if (!name || !isRegistered(s, t, conn, playerID)) return std::nullopt;
  return name;
}

void Hub::handleSetRule(Shard& s, const ConnPtr& conn, const wsMessage& m,
                        const std::shared_ptr<DoneFn>& done) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr) {
    writeError(conn, kGameNotFound);
    return;
  }
  if (!proposer(s, *t, conn, m.PlayerID)) {
    writeError(conn, "only the winner can propose a new rule");
    return;
  }
  if (m.Description.size() > limits_.maxRuleDescriptionBytes) {
    writeError(conn,
               TooLong("rule description", limits_.maxRuleDescriptionBytes));
    return;
  }
  if (t->rules.size() >= limits_.maxHouseRules) {
    writeError(conn, "too many house rules at this table (at most " +
                         std::to_string(limits_.maxHouseRules) + ")");
    return;
  }
  // The winner's attempts in the last minute, this one included.
  const auto now = std::chrono::steady_clock::now();
  while (!t->ruleAttempts.empty() &&
         now - t->ruleAttempts.front() >= std::chrono::minutes(1)) {
    t->ruleAttempts.pop_front();
  }
  if (t->ruleAttempts.size() >=
      static_cast<size_t>(limits_.setRulesPerMinute)) {
    writeError(conn, "too many rule changes, wait a moment");
    return;
  }
  t->ruleAttempts.push_back(now);

  if (!offload_) {
    // Compiled once to validate it; the runtime is dropped at once.
    Status valid = ValidateScript(m.Script);
    finishSetRule(s, conn, m, valid);
    return;
  }
  // Compiled on a worker engine; the result comes back to this shard in
  // the sender's lane. done travels along, so the message counts as in
  // flight until the answer.
  Shard* sp = &s;
  bool taken = offload_([this, sp, conn, m, done] {
    Status valid = ValidateScript(m.Script);
    sp->runner->Post(LaneOf(conn), [this, sp, conn, m, done, valid] {
      sp->role.OnShard();
      finishSetRule(*sp, conn, m, valid);
    });
  });
  if (!taken) writeError(conn, "server busy, try again");
}

void Hub::finishSetRule(Shard& s, const ConnPtr& conn, const wsMessage& m,
                        const Status& valid) {
  Table* t = findTable(s, m.GameID);
  if (t == nullptr) return;  // tables are never removed; for safety
  if (!valid.ok()) {
    writeError(conn, "invalid script: " + valid.message());
    return;
  }
  // The table may have been restarted (no winner any more), or the sender
  // gone, while the script was checked.
  std::optional<std::string> name = proposer(s, *t, conn, m.PlayerID);
  if (!name) {
    writeError(conn, "only the winner can propose a new rule");
    return;
  }
  if (t->rules.size() >= limits_.maxHouseRules) {
    writeError(conn, "too many house rules at this table (at most " +
                         std::to_string(limits_.maxHouseRules) + ")");
    return;
  }
  t->script = m.Script;
  t->rules.push_back(ActiveRule{m.Description, *name});
  broadcastRules(s, m.GameID, *t);
}

void Hub::broadcast(Shard& s, const std::string& gameID, Table& t) {
  TouchTable(gameID);  // every change ends here
  if (t.conns.empty()) {
    afterBroadcast(s, gameID, t);
    return;
  }
  // Encoded once; each receiver gets its own hands spliced in, the same
  // bytes as EncodeUpdate(buildView(game, receiver)).
  const updateFrames frames(buildTableView(*t.game));
  std::vector<size_t> dead;
  {
    net::SendBatch batch;  // one wake-up of the I/O threads for all
    for (size_t i = 0; i < t.conns.size(); ++i) {
      const playerConn& pc = t.conns[i];
      std::optional<Status> st =
          Deliver(pc.conn, frames.For(pc.playerID), true);
      if (st && !st->ok()) {
        // The connection is gone: said once, then the registration goes.
        LogLine("ws write: " + st->message());
        dead.push_back(i);
      }
    }
  }
  if (!dead.empty()) dropRegistrations(s, gameID, t, dead);
  afterBroadcast(s, gameID, t);
}

void Hub::broadcastRules(Shard& s, const std::string& gameID, Table& t) {
  TouchTable(gameID);
  if (t.conns.empty()) return;
  std::string frame = EncodeRulesUpdated(t.rules, t.script);
  std::vector<size_t> dead;
  {
    net::SendBatch batch;
    for (size_t i = 0; i < t.conns.size(); ++i) {
      // A failed send is not logged here; the registration goes.
      std::optional<Status> st = Deliver(t.conns[i].conn, frame, false);
      if (st && !st->ok()) dead.push_back(i);
    }
  }
  if (!dead.empty()) dropRegistrations(s, gameID, t, dead);
}

void Hub::dropRegistrations(Shard& s, const std::string& gameID, Table& t,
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
  afterLeaving(s, gameID, t);
}

void Hub::dropConn(Shard& s, const ConnPtr& conn) {
  auto it = s.connTables.find(conn->id());
  if (it == s.connTables.end()) return;
  for (const std::string& id : it->second) {
    if (Table* t = findTable(s, id)) {
      std::erase_if(t->conns, [&](const playerConn& pc) {
        return pc.conn.get() == conn.get();
      });
    }
  }
  std::vector<std::string> ids = std::move(it->second);
  s.connTables.erase(it);
  onClosed(s, conn, ids);
}

}  // namespace zelmo::hub
