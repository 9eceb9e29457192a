#pragma once
// One table of the game: its state (TableState) and the moves that run a game
// from the deal to the win. Every rule decision is asked of the table's rules
// script.
//
// Thread-safety: none of its own. A table belongs to one thread for its
// whole life, the one whose ScriptEngine made its script runtime (see
// script_runtime.h): NewGame, every move and every read run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/error.h"
#include "common/table_state.h"
#include "engine/script_error_log.h"
#include "script/script_runtime.h"

namespace zelmo {

// A fresh 32-card deck in a uniformly random order (the top card is the
// last element), shuffled by a generator seeded from the clock.
std::vector<Card> createDeck();

class Game : public TableState {
 public:
  Status AddPlayer(const std::string& id, const std::string& name);
  Status Start();
  Status Draw(const std::string& playerID);
  Status PlayCards(const std::string& playerID,
                   const std::vector<int64_t>& cardIndices,
                   const zelmo::Suit& chosenSuit);
  Status ApplyChoice(const std::string& playerID, const std::string& choice);

  // For a hint: the indices of the hand of the seat to move that canPlay
  // accepts now, as a play naming the active suit (state.chosenSuit), each
  // distinct card asked once.
  // nullopt when no play may be made (not playing, a question open) or a
  // call failed; a failure is logged as any canPlay error. Changes nothing.
  std::optional<std::vector<int64_t>> PlayableNow();

  // Moves on each time a move, seat or start goes past its checks, whether
  // it then succeeds or fails part way (a played card stays played, drawn
  // penalty cards stay drawn): equal versions, same table.
  uint64_t version() const { return version_; }

  ScriptRuntime& script() { return *script_; }
  const ScriptRuntime& script() const { return *script_; }

  // Replaces every shuffle of this table (see shuffle_), e.g. with a
  // seeded one for a deterministic deal. Call before the table is shared.
  void SetShuffle(std::function<void(std::vector<Card>&)> shuffle) {
    shuffle_ = std::move(shuffle);
  }

  // The clock of this table's script-error log windows (tests step one);
  // it must outlive the table.
  void SetClock(const Clock& clock) { scriptErrors_.SetClock(clock); }

  // Only NewGame can make a Key, so only NewGame builds tables.
  class Key {
    friend Result<std::unique_ptr<Game>> NewGame(std::string id,
                                                 std::string scriptSrc);
    Key() = default;
  };
  Game(Key, std::unique_ptr<ScriptRuntime> script);

 private:
  friend Result<std::unique_ptr<Game>> NewGame(std::string id,
                                               std::string scriptSrc);
  friend class GameTestPeer;  // tests reach the internal steps

  Result<Card> drawCard();
  void nextTurn();
  GameScriptState buildState(const Player& p,
                             const zelmo::Suit& chosenSuit) const;
  Status applyScriptStateMutation(const OnPlayedResult& res);

  // What follows an applied result of p's play (mayAsk: its question is
  // put) or answer (the answered question is cleared): the win, the extra
  // discard, an extra turn, a question or the next turn.
  Status FinishMove(Player& p, const OnPlayedResult& res, bool mayAsk);

  // Ends the game with p as winner and no open question.
  void win(const Player& p);

  // What the extra discarded card's own onPlayed decided.
  enum class ExtraDiscard { kInvalidIndex, kEnded, kAsked, kExtraTurn, kGoOn };
  // Discards p's card at index d as one more played card and applies its
  // penalty, skip, suit and direction; sets the win (clearing any question)
  // or the new question itself.
  ExtraDiscard discardExtra(Player& p, int64_t d);

  std::unique_ptr<ScriptRuntime> script_;
  uint64_t version_ = 0;
  ScriptErrorLog scriptErrors_;
  // Every shuffle of this table (the deal's deck, a redrawn first card, a
  // refilled draw pile) goes through here. It is shuffleCards, a fresh
  // clock-seeded generator per call, unless SetShuffle put in another.
  // Set before the table is shared and constant afterwards.
  std::function<void(std::vector<Card>&)> shuffle_;
};

// Fisher-Yates over the whole list with a new generator seeded from the
// clock in nanoseconds since the epoch; no generator outlives one call.
void shuffleCards(std::vector<Card>& cards);

// A waiting table bound to its own rules script; an empty scriptSrc selects
// StandardRulesScript. Fails with the runtime's error and creates nothing.
Result<std::unique_ptr<Game>> NewGame(std::string id, std::string scriptSrc);

}  // namespace zelmo
