#pragma once
// A plain bot policy for the hub to move bots and away players with, behind
// the same signature as the full policy of src/bots: it tries each card in
// hand order, draws when none is accepted and answers a question with the
// first option the table accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"
#include "engine/game.h"

namespace zelmo::bots {

struct BotMove {
  enum class Kind { kPlayed, kDrew, kAnswered, kStuck };
  Kind kind;
  std::vector<Card> cards;  // played (kPlayed)
  Suit chosenSuit;          // named for an upper, may be empty
  int64_t drawn = 0;        // cards taken (kDrew)
  std::string answer;       // kAnswered
};

// If it is playerID's turn at g, or a question waits for playerID, makes one
// move through the engine calls a player's message makes; otherwise
// nullopt. At most one attempt per card in hand, per option, plus one draw.
// Runs on the table's script thread; takes g.Mu itself through the engine.
std::optional<BotMove> BotAct(Game& g, const std::string& playerID);

}  // namespace zelmo::bots
