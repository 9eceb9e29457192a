/*
 * Turns a running game into a plain TableRecord and builds a running game back from one.
 * RecordFromGame copies the game's fields and takes the next game's script and house rules from
 * its caller. RestoreTable first makes a game on the stored script, then overwrites its state, so
 * a script that no longer compiles costs the table its own rules but not its cards or turn.
 */
#include "store/game_record.h"

#include "common/log.h"
#include "script/script_runtime.h"

namespace zelmo::store {

TableRecord RecordFromGame(const Game& g, const std::string& script,
                           const std::vector<ActiveRule>& houseRules) {
  TableRecord r;
  r.id = g.ID;
  r.phase = g.State;
  r.players.reserve(g.Players.size());
  for (size_t i = 0; i < g.Players.size(); ++i) {
    const Player& p = *g.Players[i];
    // Token hash and bot flag stay empty and false here, and the history is not set either.
    r.players.push_back(PlayerRecord{p.ID, p.Name, p.Hand, {}, false});
    // The winner is a pointer into Players, which means nothing after a restart, so it is stored
    // as a seat index; with no winner the field stays unset.
    if (g.Winner == &p) r.winnerSeat = static_cast<int64_t>(i);
  }
  r.deck = g.Deck;
  r.discardPile = g.DiscardPile;
  r.currentPlayer = g.CurrentPlayer;
  r.direction = g.Direction;
  r.penaltyCards = g.PenaltyCards;
  r.skipNext = g.SkipNext;
  r.activeSuit = g.ActiveSuit;
  r.pendingChoice = g.PendingChoice;
  r.gameRules = g.ActiveRules;
  r.gameScript = g.script().Source();
  r.script = script;
  r.houseRules = houseRules;
  return r;
}

namespace {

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

Result<RestoredTable> RestoreTable(const TableRecord& r) {
  auto made = NewGameOrStandard(r);
  if (!made.ok()) return made.error();
  RestoredTable t;
  t.game = std::move(made).value();
  Game& g = *t.game;
  for (const PlayerRecord& p : r.players) {
    g.Players.push_back(std::make_unique<Player>(Player{p.id, p.name, p.hand}));
    t.tokenHashes.push_back(p.tokenHash);
    t.bots.push_back(p.bot);
  }
  g.Deck = r.deck;
  g.DiscardPile = r.discardPile;
  g.CurrentPlayer = r.currentPlayer;
  g.Direction = r.direction;
  g.PenaltyCards = r.penaltyCards;
  g.SkipNext = r.skipNext;
  g.ActiveSuit = r.activeSuit;
  g.State = r.phase;
  // The seats must be filled before this, since the index is turned back into a pointer to one of
  // them. It is not checked here: winnerSeat has to be below the number of players.
  if (r.winnerSeat) g.Winner = g.Players[*r.winnerSeat].get();
  g.PendingChoice = r.pendingChoice;
  g.ActiveRules = r.gameRules;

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

}  // namespace zelmo::store
