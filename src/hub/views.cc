#include "hub/views.h"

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
    pv.HandCount = static_cast<int64_t>(p->Hand.size());
    if (receiverID == nullptr || p->ID == *receiverID) pv.Hand = p->Hand;
    v.Players.push_back(std::move(pv));
  }
  return v;
}

}  // namespace

gameView buildView(const Game& g, const std::string& receiverID) {
  return BuildViewFor(g, &receiverID);
}

gameView buildTableView(const Game& g) { return BuildViewFor(g, nullptr); }

}  // namespace zelmo::hub
