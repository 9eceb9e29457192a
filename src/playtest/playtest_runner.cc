#include "playtest/playtest_runner.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/bot_policy.h"
#include "common/log.h"
#include "common/settings.h"
#include "engine/game.h"
#include "engine/script_observer.h"
#include "playtest/rule_comparison.h"
#include "script/script_runtime.h"

namespace zelmo::playtest {
namespace {

using Clock = std::chrono::steady_clock;

// At most max bytes of s, not ending inside a UTF-8 sequence.
std::string CutUtf8(std::string_view s, size_t max) {
  // s[n] is the first byte left out, so the cut moves back while that byte continues a character.
  // For "aé" (3 bytes) and max = 2, s[2] is the second byte of "é", n drops to 1 and "a" remains.
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Mixes a game number into the run's seed so that neighbouring games get
// unrelated deals (splitmix64).
uint64_t GameSeed(uint64_t seed, int game) {
  // Adding 1 to the game number keeps seed 0 with game 0 from giving z = 0, which the mixing steps
  // would leave at 0. The arithmetic is unsigned, so overflow simply wraps.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(game + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Collects the engine's "script <hook> error…: <message>" lines of the
// candidate's games; lines of the other work are swallowed unrecorded.
// Time-outs are told apart by the outcome's code, seen as the calls end
// (their log lines carry only the text, which a script can imitate).
class ErrorCollector : public ScriptCallObserver {
 public:
  bool recording = false;
  int game = 0;            // 1-based number of the game being played
  bool gameThrew = false;  // whether the current game recorded an error

  // True when the line is a script error (taken off the log).
  bool Take(std::string_view line) {
    constexpr std::string_view kPrefix = "script ";
    // A table's line ends with " (table ID)"; the error is what comes
    // before it.
    if (size_t t = line.rfind(" (table ");
        t != line.npos && line.ends_with(')'))
      line = line.substr(0, t);
    if (line.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = line.substr(kPrefix.size());
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view hook = rest.substr(0, sp);
    if (rest.substr(sp + 1, 5) != "error") return false;
    size_t colon = rest.find(": ", sp);
    if (colon == std::string_view::npos) return false;
    if (recording) Record(hook, rest.substr(colon + 2));
    return true;
  }

  void Report(PlaytestReport& r) const {
    r.errors = errors_;
    r.timeouts = timeouts_;
  }

  // The calls are counted where they would have been.
  void OnScriptCall(ScriptCall hook, const Status& outcome,
                    Clock::duration took) override {
    if (recording && ScriptFaultOf(outcome) == ScriptFault::kTimedOut)
      ++timeouts_;
    if (ScriptCallObserver* outer = scope_.outer())
      outer->OnScriptCall(hook, outcome, took);
  }

 private:
  void Record(std::string_view hook, std::string_view message) {
    gameThrew = true;
    std::string msg = CutUtf8(message, kMaxErrorMessage);
    for (auto& e : errors_) {
      if (e.hook == hook && e.message == msg) {
        ++e.count;
        return;
      }
    }
    if (static_cast<int>(errors_.size()) < kMaxErrorKinds) {
      errors_.push_back({std::string(hook), std::move(msg), 1, game});
      return;
    }
    // Past the bound, further kinds are counted under one entry per hook.
    constexpr std::string_view kOther = "(other errors)";
    for (auto& e : errors_) {
      if (e.hook == hook && e.message == kOther) {
        ++e.count;
        return;
      }
    }
    errors_.back() = {std::string(hook), std::string(kOther), 1, game};
  }

  std::vector<ErrorCount> errors_;
  int64_t timeouts_ = 0;
  ScopedScriptCallObserver scope_{this};
};

struct GameOutcome {
  // Starts as kAbandoned, so the deadline check in PlayGame can return the outcome as it stands;
  // finished and stalled games have to be marked.
  enum class End { kFinished, kStalled, kAbandoned } end = End::kAbandoned;
  int64_t moves = 0;
  int64_t questions = 0;
  int64_t extraTurns = 0;
  int64_t instantWins = 0;
};

struct GameSetup {
  // Not owned: the script has to outlive the PlayGame call that uses this setup.
  const std::string* script;
  int players;
  uint64_t seed;
  int maxMoves;
  Clock::time_point deadline;
};

// The id of the seat that must act now: the one a question waits for, else
// the seat to move.
std::string Actor(const Game& g) {
  if (g.PendingChoice) return g.PendingChoice->PlayerID;
  return g.Players[g.CurrentPlayer]->ID;
}

// Plays one game with bots in every seat. Every turn and play is also put
// to the comparer, when there is one.
GameOutcome PlayGame(const GameSetup& s, RuleComparer* comparer) {
  GameOutcome out;
  if (Clock::now() >= s.deadline) return out;  // abandoned
  auto made = NewGame("playtest", *s.script);
  if (!made.ok()) {
    out.end = GameOutcome::End::kStalled;
    return out;
  }
  std::unique_ptr<Game> g = std::move(made).value();
  auto gen = std::make_shared<std::mt19937_64>(s.seed);
  g->SetShuffle([gen](std::vector<Card>& cards) {
    std::shuffle(cards.begin(), cards.end(), *gen);
  });
  for (int i = 1; i <= s.players; ++i) {
    std::string id = "bot-" + std::to_string(i);
    if (!g->AddPlayer(id, "Bot " + std::to_string(i)).ok()) return out;
  }
  if (!g->Start().ok()) {
    out.end = GameOutcome::End::kStalled;
    return out;
  }
  for (;;) {
    if (g->State != kStatePlaying) {
      out.end = GameOutcome::End::kFinished;
      return out;
    }
    if (out.moves >= s.maxMoves) {
      out.end = GameOutcome::End::kStalled;
      return out;
    }
    if (Clock::now() >= s.deadline) return out;  // abandoned
    if (g->CurrentPlayer < 0 ||
        g->CurrentPlayer >= static_cast<int64_t>(g->Players.size())) {
      out.end = GameOutcome::End::kStalled;
      return out;
    }
    const bool wasAsked = g->PendingChoice.has_value();
    const int64_t seat = g->CurrentPlayer;
    // The state the seat's play will be judged in, kept for the comparer.
    std::optional<GameScriptState> turnState;
    if (comparer && !wasAsked) {
      comparer->CompareTurn(*g);
      turnState = ScriptStateFor(*g, *g->Players[seat], "");
    }

    std::optional<bots::BotMove> m = bots::BotAct(*g, Actor(*g));
    if (!m || m->kind == bots::BotMove::Kind::kStuck) {
      out.end = GameOutcome::End::kStalled;
      return out;
    }
    ++out.moves;
    if (m->kind == bots::BotMove::Kind::kDrew) continue;
    if (m->kind == bots::BotMove::Kind::kPlayed && turnState) {
      turnState->ChosenSuit = m->chosenSuit;
      comparer->ComparePlay(*turnState, m->cards[0]);
    }
    if (g->State == kStateEnded) {
      if (g->Winner && !g->Winner->Hand.empty()) ++out.instantWins;
      continue;
    }
    if (g->PendingChoice) {
      ++out.questions;
    } else if (g->CurrentPlayer == seat) {
      ++out.extraTurns;
    }
  }
}

}  // namespace

PlaytestSettings SettingsFromEnvironment() {
  // The settings table has already refused a value out of its range.
  PlaytestSettings s;
  s.maxMoves = static_cast<int>(settings::Integer("ZELMO_PLAYTEST_MAX_MOVES"));
  s.wall = settings::Millis("ZELMO_PLAYTEST_WALL_MS");
  return s;
}

Result<PlaytestReport> RunPlaytest(const PlaytestRequest& req,
                                   const PlaytestSettings& settings) {
  const Clock::time_point deadline = Clock::now() + settings.wall;
  // Inside calls too: a call still running at the deadline is cut off.
  ScriptDeadline scriptDeadline(deadline);
  // Nothing else runs on this thread meanwhile: the deadline is the bound.
  ScriptThreadOfOneTask oneTask;
  ErrorCollector errors;
  ScopedLogRedirect redirect(
      [&errors](std::string_view line) { return errors.Take(line); });

  auto candidate = NewScriptRuntime(req.script);
  if (!candidate.ok())
    return Error("invalid script: " + candidate.error().message());
  const bool againstStandard = !req.currentScript.has_value();
  const std::string currentSource =
      againstStandard ? std::string(StandardRulesScript) : *req.currentScript;
  auto current = NewScriptRuntime(currentSource);

  PlaytestReport r;
  r.requested = req.games;
  r.players = req.players;
  r.seed = req.seed;
  r.wallMs = settings.wall.count();
  r.comparison.available = current.ok();
  r.comparison.againstStandard = againstStandard;
  std::unique_ptr<RuleComparer> comparer;
  if (current.ok())
    comparer = std::make_unique<RuleComparer>(**candidate, **current, deadline);

  std::vector<int64_t> moves;
  int64_t beforeMoves = 0;
  for (int i = 0; i < req.games; ++i) {
    GameSetup setup{&req.script, req.players, GameSeed(req.seed, i),
                    settings.maxMoves, deadline};
    errors.recording = true;
    errors.game = i + 1;
    errors.gameThrew = false;
    GameOutcome o = PlayGame(setup, comparer.get());
    errors.recording = false;
    if (o.end == GameOutcome::End::kAbandoned) {
      r.timeLimited = true;
      break;
    }
    ++r.games;
    (o.end == GameOutcome::End::kFinished ? r.finished : r.stalled)++;
    if (errors.gameThrew) ++r.gamesWithErrors;
    moves.push_back(o.moves);
    r.questions += o.questions;
    r.extraTurns += o.extraTurns;
    r.instantWins += o.instantWins;

    if (!comparer) continue;
    // The same deal under the rules in force.
    GameSetup before = setup;
    before.script = &currentSource;
    GameOutcome b = PlayGame(before, comparer.get());
    if (b.end == GameOutcome::End::kAbandoned) continue;
    ++r.comparison.beforeGames;
    if (b.end == GameOutcome::End::kFinished) ++r.comparison.beforeFinished;
    beforeMoves += b.moves;
  }
  if (Clock::now() >= deadline && r.games < req.games) r.timeLimited = true;

  if (!moves.empty()) {
    int64_t total = 0;
    for (int64_t m : moves) total += m;
    r.movesAvg = static_cast<double>(total) / static_cast<double>(moves.size());
    std::sort(moves.begin(), moves.end());
    r.movesP50 = moves[moves.size() / 2];
    r.movesMax = moves.back();
  }
  if (r.comparison.beforeGames > 0)
    r.comparison.beforeMovesAvg =
        static_cast<double>(beforeMoves) / r.comparison.beforeGames;
  errors.Report(r);
  if (comparer) comparer->Report(r.comparison);
  Judge(r);
  return r;
}

}  // namespace zelmo::playtest
