#pragma once
// The engine of the basic `server`: one table with the standard rules
// built in (sevens stack a penalty of two, an ace makes the next player
// answer with an ace or lose the turn, an upper goes on anything not under
// a penalty or a skip and names the suit).
//
// Thread-safety: the four public operations take Mu exclusively for their
// whole run. The hub calls them, and reads the record for JSON, only while
// it holds its own lock, so Mu never waits. Fields are public because the
// record is what goes on the wire; only the hub and tests touch them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "common/error.h"

namespace zelmo::basic {

struct Player {
  std::string ID;
  std::string Name;
  std::vector<Card> Hand;
  bool IsBot = false;  // nothing in this program sets it
};

class Game {
 public:
  std::string ID;
  // Seats in joining order; the pointers stay put, so Winner may point at
  // one of them.
  std::vector<std::unique_ptr<Player>> Players;
  std::vector<Card> Deck;         // draw pile, top card last; not written
  std::vector<Card> DiscardPile;  // top card last; null on the wire if empty
  int64_t CurrentPlayer = 0;
  Suit ActiveSuit;
  int64_t PenaltyCards = 0;
  bool SkipNext = false;
  std::string State = std::string(kStateWaiting);
  const Player* Winner = nullptr;
  std::shared_mutex Mu;  // only its exclusive side is used

  Status AddPlayer(std::string_view id, std::string_view name);
  // Deals four more cards to everyone and turns a first card, on top of
  // whatever the table holds (a running or ended game included).
  Status Start();
  Status PlayCard(std::string_view playerID, int64_t cardIdx,
                  std::string_view chosenSuit);
  Status Draw(std::string_view playerID);

  // The top card of the draw pile, refilling it from the discard pile
  // (all but its top card) when empty. Nothing when no card is left
  // anywhere to draw: every card is in a hand or is the one top card.
  // Caller holds Mu.
  std::optional<Card> drawCard();
  // Passes the turn to the next seat. Caller holds Mu.
  void nextTurn();
};

std::unique_ptr<Game> NewGame(std::string id);

// The 32 cards, shuffled with the process-wide generator.
std::vector<Card> createDeck();

// The one generator behind every shuffle, seeded once from
// std::random_device. Use only under the hub lock (or from a single thread
// in tests).
std::mt19937_64& ShuffleGenerator();

// The record in its wire form: keys in record order, no spaces.
std::string GameJson(const Game& g);

}  // namespace zelmo::basic
