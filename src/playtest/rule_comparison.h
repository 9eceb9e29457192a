#pragma once
// Asks a candidate rules script and the rules in force the same questions
// on the same table states and counts where their answers differ: which
// ranks one allows and the other refuses, and which effects a played rank
// has under one and not the other.
//
// The comparer asks its own runtimes, never the ones of the tables being
// played, so asking changes no game. Thread-safety: none; used on the
// thread whose engine made both runtimes.

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/cards.h"
#include "engine/game.h"
#include "playtest/playtest_report.h"
#include "script/script_runtime.h"

namespace zelmo::playtest {

inline constexpr std::array<std::string_view, 8> kEffects = {
    "extra_turn", "instant_win", "question",      "penalty",
    "skip",       "reverse",     "extra_discard", "rearrange"};

// The snapshot a script call gets for player p at g, as the engine builds
// it. The caller is the thread that owns g.
GameScriptState ScriptStateFor(const Game& g, const Player& p,
                               const Suit& chosenSuit);

class RuleComparer {
 public:
  using Clock = std::chrono::steady_clock;

  // Both runtimes must outlive the comparer.
  RuleComparer(ScriptRuntime& candidate, ScriptRuntime& current,
               Clock::time_point deadline);

  // At the start of a turn of the seat to move: asks both canPlay about
  // every distinct card in its hand.
  void CompareTurn(const Game& g);
  // `card` was played in `before` (the state of the turn, with the suit
  // named for an upper): asks both onPlayed.
  void ComparePlay(const GameScriptState& before, const Card& card);

  // Fills the counts of c (sorted by rank, then effect).
  void Report(Comparison& c) const;

 private:
  struct RankCounts {
    int64_t refused = 0, allowed = 0, checked = 0;
  };
  struct EffectCounts {
    int64_t gained = 0, lost = 0, plays = 0;
  };
  bool expired() const { return Clock::now() >= deadline_; }

  ScriptRuntime& candidate_;
  ScriptRuntime& current_;
  const Clock::time_point deadline_;
  int64_t states_ = 0;
  std::map<std::string, RankCounts> ranks_;
  std::map<std::pair<std::string, std::string>, EffectCounts> effects_;
};

}  // namespace zelmo::playtest
