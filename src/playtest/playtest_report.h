#pragma once
// What a play-test found, as numbers and as words for the player.

#include <cstdint>
#include <string>
#include <vector>

namespace zelmo::playtest {

// One kind of script error: the hook that threw and its message.
struct ErrorCount {
  std::string hook;  // "canPlay", "onPlayed" or "onChoice"
  std::string message;
  int64_t count = 0;
  int firstGame = 0;  // 1-based number of the first game it happened in
};

// Where the candidate and the rules in force disagree about one card rank.
struct RankDifference {
  std::string rank;     // a card value: "7" … "ace"
  int64_t count = 0;    // states in which they disagreed
  int64_t checked = 0;  // states in which that rank was held and asked about
};

// One effect of playing a rank that the candidate gives and the rules in
// force do not (gained), or the other way round (lost), on the same state.
struct EffectDifference {
  std::string rank;
  std::string effect;  // see kEffects in rule_comparison.h
  int64_t gained = 0;
  int64_t lost = 0;
  int64_t plays = 0;  // plays of that rank compared
};

struct Comparison {
  bool available = false;        // false when the rules in force do not compile
  bool againstStandard = false;  // no current script given
  int64_t statesChecked = 0;
  std::vector<RankDifference> newlyRefused;  // allowed before, refused now
  std::vector<RankDifference> newlyAllowed;  // refused before, allowed now
  std::vector<EffectDifference> effects;
  // Games under the rules in force on the same deals, for scale.
  int beforeGames = 0;
  int beforeFinished = 0;
  double beforeMovesAvg = 0;
};

struct PlaytestReport {
  int requested = 0;  // games asked for
  int games = 0;      // games played to their end or to a stall
  int finished = 0;
  int stalled = 0;
  bool timeLimited = false;  // the wall-time bound stopped the run
  int64_t wallMs = 0;        // the bound in force
  double movesAvg = 0;
  int64_t movesP50 = 0;
  int64_t movesMax = 0;
  std::vector<ErrorCount> errors;
  int64_t timeouts = 0;
  int gamesWithErrors = 0;
  int64_t questions = 0;
  int64_t extraTurns = 0;
  int64_t instantWins = 0;
  int players = 0;
  uint64_t seed = 0;
  Comparison comparison;
  std::string verdict;  // "ok", "warn" or "broken"
  std::string summary;
};

// Sets verdict and summary from the numbers: "broken" when most games
// stall or throw (or none could be played), "warn" when any does, "ok"
// otherwise.
void Judge(PlaytestReport& r);

// The report as one JSON object (no newline).
std::string EncodePlaytestReport(const PlaytestReport& r);

}  // namespace zelmo::playtest
