/*
 * Turns a table's game into the views sent to clients. BuildViewFor copies the shared state and
 * decides whose hands are included; AddHistory then adds the version 2 parts, the history and the
 * mover's playable hint. The V2 and watcher builders run both in that order, since the hint is
 * written into a seat the first step made, and then strip what the receiver may not see.
 */
#include "hub/views.h"

#include <algorithm>

#include "hub/seats.h"

namespace zelmo::hub {
namespace {

// receiverID null: every seat keeps its hand.
gameView BuildViewFor(const TableState& g, const std::string* receiverID) {
  gameView v;
  v.ID = g.ID;
  v.State = g.State;
  v.CurrentPlayer = g.CurrentPlayer;
  v.ActiveSuit = g.ActiveSuit;
  v.PenaltyCards = g.PenaltyCards;
  v.SkipNext = g.SkipNext;
  if (!g.DiscardPile.empty()) v.DiscardTop = g.DiscardPile.back();
  if (g.Winner != nullptr) v.Winner = *g.Winner;
  v.PendingChoice = g.PendingChoice;
  v.ActiveRules = g.ActiveRules;
  v.Players.reserve(g.Players.size());
  for (const auto& p : g.Players) {
    playerView pv;
    pv.ID = p->ID;
    pv.Name = p->Name;
    // Set for every seat, so a view without the hand still tells its size.
    pv.HandCount = static_cast<int64_t>(p->Hand.size());
    if (receiverID == nullptr || p->ID == *receiverID) pv.Hand = p->Hand;
    v.Players.push_back(std::move(pv));
  }
  return v;
}

// The v2 additions on top of the view v of t; a hint for the seat to move
// when wanted.
void AddHistory(gameView& v, Table& t, bool hint) {
  v.History = historyView{{t.history.moves().begin(), t.history.moves().end()},
                          t.history.wins()};
  if (!hint) return;
  const Game& g = *t.game;
  // With three players, -1 or 3 leaves here without a hint; both seat lookups below rely on this.
  if (g.CurrentPlayer < 0 ||
      g.CurrentPlayer >= static_cast<int64_t>(g.Players.size()))
    return;
  const std::string& mover = g.Players[g.CurrentPlayer]->ID;
  const bool wanted =
      std::any_of(t.conns.begin(), t.conns.end(), [&](const playerConn& pc) {
        return pc.playerID == mover && Seats::isV2(*pc.conn);
      });
  if (!wanted) return;
  // The same index fits both lists because BuildViewFor adds seats in the game's order.
  v.Players[g.CurrentPlayer].Playable = t.hint.Of(*t.game);
}

}  // namespace

gameView buildView(const Game& g, const std::string& receiverID) {
  return BuildViewFor(g, &receiverID);
}

gameView buildTableView(const Game& g) { return BuildViewFor(g, nullptr); }

gameView buildTableViewV2(Table& t) {
  gameView v = BuildViewFor(*t.game, nullptr);
  AddHistory(v, t, true);
  return v;
}

gameView buildViewV2(Table& t, const std::string& receiverID) {
  gameView v = BuildViewFor(*t.game, &receiverID);
  AddHistory(v, t, true);
  // AddHistory marks the mover whoever receives the view, so the hint stays only when the receiver
  // is the mover.
  for (playerView& p : v.Players)
    if (p.ID != receiverID) p.Playable.reset();
  return v;
}

gameView buildWatcherView(Table& t) {
  gameView v = BuildViewFor(*t.game, nullptr);
  AddHistory(v, t, false);
  // The null receiver filled in every hand; clearing them leaves HandCount as it was.
  for (playerView& p : v.Players) p.Hand.reset();
  return v;
}

}  // namespace zelmo::hub
