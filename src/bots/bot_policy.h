#pragma once
// The move a bot makes at a table: the same engine calls a player's message
// makes, so every house rule applies to bots as it does to people.
//
// Policy. On a question: answer with an option, the suit the bot holds most
// first when an option names a suit, else in the order offered. On its
// turn: try the hand's cards through PlayCards in hand order (an upper names
// the suit the bot holds most among its other cards), with the penalty and
// skip cards (sevens and aces) moved to the front when they help and to the
// back otherwise. They help when a penalty or skip waits (countering passes
// it on instead of taking it) or when the next seat holds fewer cards than
// the bot (slowing the leader); otherwise they are kept as counters. A card
// equal to one already refused in this call is not tried again. When no
// card is accepted the bot draws.
//
// Bounds: at most kMaxPlayAttempts plays and kMaxAnswerAttempts answers per
// call, one draw; never a loop. The script work of one move is bounded as a
// whole by kMoveScriptTime: past it every further script call of the move
// fails at once (a refused play), so the bot ends up drawing.
//
// Thread-safety: none of its own; call it where the table's moves run (the
// table's rules thread), like any other move.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"
#include "engine/game.h"

namespace zelmo::bots {

inline constexpr int kMaxPlayAttempts = 32;
inline constexpr int kMaxAnswerAttempts = 64;
inline constexpr std::chrono::milliseconds kMoveScriptTime{1000};

struct BotMove {
  enum class Kind { kPlayed, kDrew, kAnswered, kStuck };
  Kind kind;
  std::vector<Card> cards;  // played (kPlayed)
  Suit chosenSuit;          // named for an upper, may be empty
  int64_t drawn = 0;        // cards taken (kDrew)
  std::string answer;       // kAnswered
};

// If it is playerID's turn at g, or a question waits for playerID, makes
// one move through the same engine calls a player's message makes
// (PlayCards / Draw / ApplyChoice), with a bounded number of attempts;
// otherwise returns nullopt. kStuck: every option was refused, nothing
// changed. A move the engine refuses after it has already changed the table
// (a script's invalid state change) counts as made.
std::optional<BotMove> BotAct(Game& g, const std::string& playerID);

}  // namespace zelmo::bots
