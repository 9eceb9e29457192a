#include "persist/game_record.h"

#include <utility>

#include "common/log.h"
#include "script/script_runtime.h"

namespace zelmo::persist {
namespace {

using store::PlayerRecord;
using store::TableRecord;

// Every field a record holds as its table state does, named once for both
// directions: copy(stateField, recordField) for each, the lambda choosing
// which way. Seats and the winner are mapped beside it (a seat's record
// holds more than its player).
template <typename State, typename Record, typename Copy>
void EachField(State& g, Record& r, Copy copy) {
  copy(g.ID, r.id);
  copy(g.State, r.phase);
  copy(g.Deck, r.deck);
  copy(g.DiscardPile, r.discardPile);
  copy(g.CurrentPlayer, r.currentPlayer);
  copy(g.Direction, r.direction);
  copy(g.PenaltyCards, r.penaltyCards);
  copy(g.SkipNext, r.skipNext);
  copy(g.ActiveSuit, r.activeSuit);
  copy(g.PendingChoice, r.pendingChoice);
  copy(g.ActiveRules, r.gameRules);
}

// The state of r, whole.
TableState StateOf(const TableRecord& r) {
  TableState state;
  EachField(state, r, [](auto& to, const auto& from) { to = from; });
  for (const PlayerRecord& p : r.players) {
    state.Players.push_back(
        std::make_unique<Player>(Player{p.id, p.name, p.hand}));
  }
  if (r.winnerSeat) state.Winner = state.Players[*r.winnerSeat].get();
  return state;
}

// The table's game on its stored script, or on the standard rules when that
// no longer compiles.
Result<std::unique_ptr<Game>> NewGameOrStandard(const TableRecord& r) {
  auto made = NewGame(r.id, r.gameScript);
  if (made.ok()) return made;
  LogLine("store: table " + r.id +
          " keeps its state under the standard rules: its script no longer "
          "compiles: " +
          made.error().message());
  return NewGame(r.id, std::string(StandardRulesScript));
}

}  // namespace

TableRecord RecordFromGame(const Game& g, const std::string& script,
                           const std::vector<ActiveRule>& houseRules) {
  TableRecord r;
  EachField(g, r, [](const auto& from, auto& to) { to = from; });
  r.players.reserve(g.Players.size());
  for (size_t i = 0; i < g.Players.size(); ++i) {
    const Player& p = *g.Players[i];
    r.players.push_back(PlayerRecord{p.ID, p.Name, p.Hand, {}, false});
    if (g.Winner == &p) r.winnerSeat = static_cast<int64_t>(i);
  }
  r.gameScript = g.script().Source();
  r.script = script;
  r.houseRules = houseRules;
  return r;
}

Result<RestoredTable> RestoreTable(const TableRecord& r) {
  auto made = NewGameOrStandard(r);
  if (!made.ok()) return made.error();
  RestoredTable t;
  t.game = std::move(made).value();
  Game& g = *t.game;
  static_cast<TableState&>(g) = StateOf(r);
  for (const PlayerRecord& p : r.players) {
    t.tokenHashes.push_back(p.tokenHash);
    t.bots.push_back(p.bot);
  }

  t.houseRules = r.houseRules;
  t.script = r.script;
  // The next game's script is checked now, so that a "start" after the
  // restart does not fail on it forever.
  if (r.script != r.gameScript && !r.script.empty()) {
    if (auto rt = NewScriptRuntime(r.script); !rt.ok()) {
      LogLine("store: table " + r.id +
              " gets the standard rules for its next game: its script no "
              "longer compiles: " +
              rt.error().message());
      t.script = std::string(StandardRulesScript);
    }
  } else if (g.script().Source() != r.gameScript) {
    t.script = std::string(StandardRulesScript);
  }
  return t;
}

}  // namespace zelmo::persist
