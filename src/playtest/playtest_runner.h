#pragma once
// Plays a candidate rules script many times with bots and reports what
// happened, compared with the rules in force on the same deals.
//
// Bounds: each game stops at maxMoves moves (counted as stalled); the whole
// run stops at the first move after `wall` has passed (the report says how
// many games ran), and a script call still running then is cut off at that
// moment (ScriptDeadline), so the run's wall time is `wall` plus at most
// one move's C++ work. The shares of a rules thread (script_runtime.h) do
// not apply here: nothing else waits on this thread. One move makes at most
// bots::kMaxPlayAttempts + 1 table calls and the comparison two calls per
// distinct card held, each under the script runtime's own time and memory
// bounds; the comparison stops asking once the wall time is up. At most
// kMaxErrorKinds distinct errors are kept, each message cut after
// kMaxErrorMessage bytes.
//
// Every table and runtime of a run is made on the calling thread and
// dropped before the call returns: nothing a tested script does reaches
// another table. Script errors go into the report instead of the log.
//
// Thread-safety: RunPlaytest needs a ScriptEngine on the calling thread
// (never a rules thread); separate calls on separate threads are
// independent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "playtest/playtest_report.h"

namespace zelmo::playtest {

inline constexpr int kMaxErrorKinds = 16;
inline constexpr size_t kMaxErrorMessage = 300;

struct PlaytestSettings {
  int maxMoves = 400;                    // ZELMO_PLAYTEST_MAX_MOVES
  std::chrono::milliseconds wall{5000};  // ZELMO_PLAYTEST_WALL_MS
};

// The defaults above, each replaced by its setting.
PlaytestSettings SettingsFromEnvironment();

struct PlaytestRequest {
  std::string script;
  // The rules in force; nullopt compares with the standard rules.
  std::optional<std::string> currentScript;
  int players = 3;
  int games = 200;
  uint64_t seed = 0;  // deals of game i come from seed and i
};

// Fails with "invalid script: " and the runtime's error when the script
// does not compile or lacks canPlay or onPlayed (as "set_rule" does).
Result<PlaytestReport> RunPlaytest(const PlaytestRequest& req,
                                   const PlaytestSettings& settings);

}  // namespace zelmo::playtest
