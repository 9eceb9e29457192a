#pragma once
// The state of one table as plain values: its seats, its piles, whose turn
// it is, the open question, the winner and the rules it plays under. The
// engine's Game is one (it adds the script and the moves), the views and
// the stored record are read from one, and a restored table gets its state
// back as one value, moved in whole, so that no field can be missed on the
// way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"

namespace zelmo {

using GameState = std::string;  // "waiting", "playing" or "ended"

struct Player {
  std::string ID;
  std::string Name;
  std::vector<Card> Hand;
};

struct ActiveRule {
  std::string Description;
  std::string ProposedBy;
  // A version 2 client's play-test report of the rule (empty: none); only
  // version 2 "rules_updated" carries it.
  std::string Playtest{};
};

struct PendingChoice {
  std::string PlayerID;
  std::string Prompt;
  std::vector<std::string> Options;
};

// Movable, not copyable: Winner points into Players, and a move keeps the
// records where they are.
struct TableState {
  std::string ID;
  // Players are held by pointer so that Winner can designate one of them.
  std::vector<std::unique_ptr<Player>> Players;
  std::vector<Card> Deck;         // draw pile; top card is the last one
  std::vector<Card> DiscardPile;  // top card is the last one
  int64_t CurrentPlayer = 0;
  zelmo::Suit ActiveSuit;
  int64_t PenaltyCards = 0;
  bool SkipNext = false;
  int64_t Direction = 0;
  GameState State = std::string(kStateWaiting);
  const Player* Winner = nullptr;  // one of Players, or none
  std::optional<zelmo::PendingChoice> PendingChoice;
  std::vector<ActiveRule> ActiveRules;
};

}  // namespace zelmo
