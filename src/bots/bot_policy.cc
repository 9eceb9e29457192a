/*
 * Chooses and carries out one move for a bot by trying candidates on the engine until one takes
 * effect. BotAct first has Look copy what matters into a View, or return nothing when the player
 * has no move to make. A pending question goes to Answer; otherwise cards are tried in PlayOrder's
 * order, and DrawOrStuck follows when none goes through. The game's rules are not judged here: a
 * Fingerprint taken before the attempts shows whether a refused call still changed the table,
 * which ends the search.
 */
#include "bots/bot_policy.h"

#include <array>
#include <utility>

#include "script/script_runtime.h"

namespace zelmo::bots {
namespace {

// What a move can change, to tell a refused move that changed nothing from
// one the engine refused half-way.
struct Fingerprint {
  std::string state;
  int64_t currentPlayer = 0;
  std::optional<PendingChoice> pending;
  std::vector<size_t> handSizes;
  size_t deckSize = 0;
  std::vector<Card> discardTop;
  size_t discardSize = 0;
  int64_t penalty = 0;
  bool skip = false;
  Suit activeSuit;
  int64_t direction = 0;

  // Hands and piles are compared by size, plus the top discard. A new Game field that a refused
  // move can alter has to be added both here and in FingerprintOf, or such a change passes for no
  // change.
  bool operator==(const Fingerprint& o) const {
    auto samePending = [](const std::optional<PendingChoice>& a,
                          const std::optional<PendingChoice>& b) {
      if (a.has_value() != b.has_value()) return false;
      return !a || (a->PlayerID == b->PlayerID && a->Prompt == b->Prompt &&
                    a->Options == b->Options);
    };
    return state == o.state && currentPlayer == o.currentPlayer &&
           samePending(pending, o.pending) && handSizes == o.handSizes &&
           deckSize == o.deckSize && discardTop == o.discardTop &&
           discardSize == o.discardSize && penalty == o.penalty &&
           skip == o.skip && activeSuit == o.activeSuit &&
           direction == o.direction;
  }
};

Fingerprint FingerprintOf(const Game& g) {
  Fingerprint f;
  f.state = g.State;
  f.currentPlayer = g.CurrentPlayer;
  f.pending = g.PendingChoice;
  for (const auto& p : g.Players) f.handSizes.push_back(p->Hand.size());
  f.deckSize = g.Deck.size();
  // Holds no card or one, so an empty pile compares cleanly with a filled one.
  if (!g.DiscardPile.empty()) f.discardTop = {g.DiscardPile.back()};
  f.discardSize = g.DiscardPile.size();
  f.penalty = g.PenaltyCards;
  f.skip = g.SkipNext;
  f.activeSuit = g.ActiveSuit;
  f.direction = g.Direction;
  return f;
}

// The suit most frequent in hand, skipping index `except`; ties go to the
// earlier suit of kSuits; `fallback` when nothing else is held.
Suit MostHeldSuit(const std::vector<Card>& hand, size_t except,
                  const Suit& fallback) {
  std::array<int, kSuits.size()> counts{};
  for (size_t i = 0; i < hand.size(); ++i) {
    if (i == except) continue;
    for (size_t s = 0; s < kSuits.size(); ++s)
      if (hand[i].Suit == kSuits[s]) ++counts[s];
  }
  size_t best = 0;
  // The strict comparison is what gives ties to the earlier suit: counts of 1, 2, 2, 0 settle on
  // index 1, as the second 2 does not beat the first.
  for (size_t s = 1; s < counts.size(); ++s)
    if (counts[s] > counts[best]) best = s;
  if (counts[best] == 0) return fallback;
  return Suit(kSuits[best]);
}

bool IsPenaltyOrSkip(const Card& c) {
  return c.Value == "7" || c.Value == "ace";
}

// What the bot sees of the table when it decides.
struct View {
  bool myTurn = false;
  bool myQuestion = false;
  std::vector<Card> hand;
  std::vector<std::string> options;
  bool pressure = false;  // a penalty or skip waits
  bool nextHoldsFewer = false;
};

std::optional<View> Look(const Game& g, const std::string& playerID) {
  if (g.State != kStatePlaying || g.Players.empty()) return std::nullopt;
  auto n = static_cast<int64_t>(g.Players.size());
  if (g.CurrentPlayer < 0 || g.CurrentPlayer >= n) return std::nullopt;
  const Player& cur = *g.Players[g.CurrentPlayer];
  View v;
  // Tested before the turn, because a question may be put to someone other than the current
  // player. While it is open, only the asked player gets a View.
  if (g.PendingChoice) {
    if (g.PendingChoice->PlayerID != playerID) return std::nullopt;
    v.myQuestion = true;
    v.options = g.PendingChoice->Options;
    // The asked player's own hand guides a suit answer.
    for (const auto& p : g.Players)
      if (p->ID == playerID) v.hand = p->Hand;
    return v;
  }
  if (cur.ID != playerID) return std::nullopt;
  v.myTurn = true;
  v.hand = cur.Hand;
  v.pressure = g.PenaltyCards > 0 || g.SkipNext;
  int64_t dir = g.Direction == 0 ? 1 : g.Direction;
  // The remainder of a negative number is negative in C++, hence the added n: with four seats,
  // seat 0 and direction -1, -1 becomes 3.
  int64_t next = ((g.CurrentPlayer + dir) % n + n) % n;
  v.nextHoldsFewer = g.Players[next]->Hand.size() < cur.Hand.size();
  return v;
}

std::optional<BotMove> Answer(Game& g, const std::string& playerID,
                              const View& v) {
  std::vector<std::string> order;
  // An index past the end excludes no card, so the whole hand counts. With an empty hand the
  // result is empty and the options keep the order in which they were offered.
  Suit preferred = MostHeldSuit(v.hand, v.hand.size(), "");
  for (const auto& o : v.options)
    if (!preferred.empty() && o == preferred) order.push_back(o);
  for (const auto& o : v.options)
    if (preferred.empty() || o != preferred) order.push_back(o);

  Fingerprint before = FingerprintOf(g);
  int attempts = 0;
  for (const auto& o : order) {
    if (++attempts > kMaxAnswerAttempts) break;
    Status st = g.ApplyChoice(playerID, o);
    // A refused answer that still changed the table counts as given: the View and the remaining
    // options describe a table that no longer exists.
    if (st.ok() || !(FingerprintOf(g) == before)) {
      BotMove m{BotMove::Kind::kAnswered, {}, {}, 0, o};
      return m;
    }
  }
  // A question cannot be left by drawing: the engine refuses that too.
  return BotMove{BotMove::Kind::kStuck, {}, {}, 0, {}};
}

// Returns indices into the hand, keeping hand order within each group. For a seven, a plain card,
// an ace and a plain card the order is 0, 2, 1, 3 under pressure or when the next player holds
// fewer cards, and otherwise 1, 3, 0, 2, which saves the special cards.
std::vector<size_t> PlayOrder(const View& v) {
  bool help = v.pressure || v.nextHoldsFewer;
  std::vector<size_t> special, plain;
  for (size_t i = 0; i < v.hand.size(); ++i)
    (IsPenaltyOrSkip(v.hand[i]) ? special : plain).push_back(i);
  std::vector<size_t> order = help ? special : plain;
  const auto& rest = help ? plain : special;
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

// The fingerprint from before the play attempts still serves here, since each of them left the
// table equal to it. An accepted draw that brings no card is reported as kDrew with 0, not as
// stuck.
BotMove DrawOrStuck(Game& g, const std::string& playerID,
                    const Fingerprint& before, size_t handBefore) {
  Status st = g.Draw(playerID);
  Fingerprint after = FingerprintOf(g);
  if (!st.ok() && after == before)
    return BotMove{BotMove::Kind::kStuck, {}, {}, 0, {}};
  int64_t drawn = 0;
  {
    for (const auto& p : g.Players)
      if (p->ID == playerID)
        drawn = static_cast<int64_t>(p->Hand.size()) -
                static_cast<int64_t>(handBefore);
  }
  return BotMove{BotMove::Kind::kDrew, {}, {}, drawn < 0 ? 0 : drawn, {}};
}

}  // namespace

std::optional<BotMove> BotAct(Game& g, const std::string& playerID) {
  std::optional<View> v = Look(g, playerID);
  if (!v) return std::nullopt;
  // Set once, before the first engine call, so that all attempts and the final draw share one time
  // limit instead of each getting its own.
  ScriptDeadline deadline(std::chrono::steady_clock::now() + kMoveScriptTime);
  if (v->myQuestion) return Answer(g, playerID, *v);

  Fingerprint before = FingerprintOf(g);
  std::vector<Card> refused;
  int attempts = 0;
  for (size_t i : PlayOrder(*v)) {
    // Refers to the View's copy of the hand, so it stays valid even when PlayCards removes the
    // card from the player's real hand.
    const Card& card = v->hand[i];
    bool seen = false;
    for (const auto& r : refused) seen = seen || r == card;
    // Skipped before the counter, so a card equal to a refused one costs no attempt.
    if (seen) continue;
    if (++attempts > kMaxPlayAttempts) break;
    // The upper being played is left out of the count, as it will be gone from the hand. When it
    // is the last card, its own suit is named.
    Suit chosen =
        card.Value == "upper" ? MostHeldSuit(v->hand, i, card.Suit) : Suit();
    Status st = g.PlayCards(playerID, {static_cast<int64_t>(i)}, chosen);
    if (st.ok() || !(FingerprintOf(g) == before))
      return BotMove{BotMove::Kind::kPlayed, {card}, chosen, 0, {}};
    refused.push_back(card);
  }
  return DrawOrStuck(g, playerID, before, v->hand.size());
}

}  // namespace zelmo::bots
