/*
 * Makes a move for a player by trying engine calls until one is accepted. BotAct copies the hand
 * or the open question's options under a shared lock, then works from that copy with the lock
 * released, since the engine calls take g.Mu themselves. A pending question comes before the turn:
 * while one waits for someone else, the current player gets nullopt too.
 */
#include "hub/bot_standin.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace zelmo::bots {
namespace {

// The suit the hand holds most, the first such in hand order.
Suit MostHeldSuit(const std::vector<Card>& hand) {
  std::map<Suit, int> count;
  Suit best;
  int most = 0;
  for (const Card& c : hand) {
    // A tie goes to the suit that reaches the count first: suits A, B, B, A give B, since the
    // later A merely equals most.
    if (++count[c.Suit] > most) {
      most = count[c.Suit];
      best = c.Suit;
    }
  }
  return best.empty() ? Suit(kSuits[0]) : best;
}

}  // namespace

std::optional<BotMove> BotAct(Game& g, const std::string& playerID) {
  std::vector<Card> hand;
  std::vector<std::string> options;
  bool asked = false;
  {
    std::shared_lock<std::shared_mutex> lock(g.Mu);
    if (g.State != kStatePlaying) return std::nullopt;
    if (g.PendingChoice) {
      if (g.PendingChoice->PlayerID != playerID) return std::nullopt;
      asked = true;
      options = g.PendingChoice->Options;
    } else {
      const Player& p = *g.Players[g.CurrentPlayer];
      if (p.ID != playerID) return std::nullopt;
      hand = p.Hand;
    }
  }
  if (asked) {
    for (const std::string& o : options) {
      if (g.ApplyChoice(playerID, o).ok())
        return BotMove{BotMove::Kind::kAnswered, {}, {}, 0, o};
    }
    return BotMove{BotMove::Kind::kStuck, {}, {}, 0, {}};
  }
  const Suit named = MostHeldSuit(hand);
  for (size_t i = 0; i < hand.size(); ++i) {
    Suit suit = hand[i].Value == "upper" ? named : Suit();
    if (g.PlayCards(playerID, {static_cast<int64_t>(i)}, suit).ok())
      return BotMove{BotMove::Kind::kPlayed, {hand[i]}, suit, 0, {}};
  }
  if (g.Draw(playerID).ok()) {
    std::shared_lock<std::shared_mutex> lock(g.Mu);
    int64_t drawn = 0;
    // The hand copied before the draw is the baseline: 5 cards then and 7 now give 2.
    for (const auto& p : g.Players)
      if (p->ID == playerID)
        drawn = static_cast<int64_t>(p->Hand.size() - hand.size());
    return BotMove{BotMove::Kind::kDrew, {}, {}, drawn, {}};
  }
  return BotMove{BotMove::Kind::kStuck, {}, {}, 0, {}};
}

}  // namespace zelmo::bots
