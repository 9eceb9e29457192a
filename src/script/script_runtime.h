#pragma once
// The engine's only way to talk to a table's rules script. The JavaScript
// engine (SpiderMonkey) is hidden behind this interface: only the files in
// src/script/js include its headers.
//
// Threading: a runtime belongs to the ScriptEngine (script_engine.h) of
// the thread that created it, and every call into it must happen on that
// thread. NewScriptRuntime on a thread without an engine fails with "no
// script engine on this thread"; calls from another thread fail with
// "script runtime used from another thread" instead of touching the engine;
// a runtime destroyed on another thread is released later on its engine's
// thread. A runtime is not safe for concurrent use. A thread with an engine
// needs a stack of at least 1 MB; scripts get most of it, deeper recursion
// fails as a catchable error.
//
// Each runtime is an interpreter instance of its own (own global and
// built-ins); nothing is shared between runtimes.
//
// Bounds: every call (and the top-level run in NewScriptRuntime), reading
// of its result included, is cut off after 100 ms of script time ("script
// timed out after 100 ms"; processor time of the thread, so that a busy
// machine does not cut calls short; garbage-collector pauses are not
// counted, but no call lasts more than 1 s of wall time) or when it allocates
// more than ZELMO_SCRIPT_CALL_MEMORY bytes (default 4 MB; counted at each
// allocation, so a single huge built-in call fails at once) with "script
// exceeded memory limit"; either counts as an exception thrown by the script,
// and the runtime stays usable. A runtime of any script other than the standard
// rules may keep at most ZELMO_SCRIPT_KEEP_MEMORY bytes (default 16 MB) between
// calls: a call after which it keeps more fails with "script exceeded memory
// limit", and the runtime is replaced, inside this object, by a fresh one of
// the same script (its globals start over) while the memory goes back to the
// system. (Sanitizer builds keep the sanitizer's allocator: there a call is
// cut off instead when the process grows by more than 64 MB during it, and
// only the collected heap counts towards what a runtime keeps.) Promise
// jobs that a call queues
// (`.then`, `await`) run before it returns, under the same bounds, after
// its result has been read; none outlives it. Deep recursion fails as a
// catchable InternalError. Script texts above 256 KB are refused ("script
// too large"). Card lists longer than 1024 are invalid. Texts read from a
// script are cut (in UTF-16 units, never inside a pair): choicePrompt to
// 500, each of at most 16 choiceOptions to 100, activeSuit to 100, a
// thrown value's text to 1000; a string's length is checked before it is
// copied.
//
// All runtimes of the process together may keep ZELMO_SCRIPT_KEEP_TOTAL
// bytes (default 512 MB; the standard rules are not counted): past it
// NewScriptRuntime refuses other scripts ("script refused: the server's
// script memory is full, try again later") and a runtime that keeps more
// than 1 MB after a call is replaced as above.
//
// Built-ins that never look at the interrupt get their inputs bounded
// before they run, and code from strings is refused (see js/prelude.h). A
// call cut off after more than ten times its limit in wall time says how
// long it held the thread: "script timed out after 100 ms (held 1532 ms)".
//
// Whole tasks: while a ScriptDeadline lives on a thread, every call there
// is cut off at its deadline too, and calls after it fail at once ("script
// timed out after N ms (its task's time is up)").
//
// Share of the thread: every runtime has a bucket of call time that fills
// at ZELMO_SCRIPT_TIME_SHARE percent of real time (default 10) up to
// kShareBurst; a call that finds it empty fails at once with "script
// throttled: over its share of the rules thread", so that a table whose
// calls keep running into their limit cannot take its thread from the
// others (the engine's fallback applies to such a call as to any failure).
// Slow calls (10 ms or more) of several tables together may take 25% of the
// thread: past that, a table whose last call was slow fails at once with
// "script throttled: its thread is busy with slow scripts" while another
// slow table has run within the last second; quick calls always run.
//
// Every failure carries a ScriptFault code (Error::code()).
//
// Teardown: a runtime that outlives its engine holds no engine handle from
// then on; its calls fail with "script engine has shut down".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/error.h"

namespace zelmo {

// The snapshot of the table handed to every script call as `state`.
struct GameScriptState {
  zelmo::Suit ActiveSuit;
  int64_t PenaltyCards = 0;
  bool SkipNext = false;
  zelmo::Suit ChosenSuit;
  std::vector<Card> Hand;
  int64_t PlayerCount = 0;
  std::vector<int64_t> HandCounts;
  int64_t Direction = 0;
};

// The effects of one script call, read from the object the script returned.
struct OnPlayedResult {
  int64_t PenaltyCards = 0;
  bool SkipNext = false;
  zelmo::Suit ActiveSuit;
  bool InstantWin = false;
  bool ExtraTurn = false;
  bool SetReverseDir = false;
  bool ReverseDir = false;
  std::string ChoicePrompt;
  std::vector<std::string> ChoiceOptions;
  bool SetDiscardIdx = false;
  int64_t DiscardIdx = 0;
  bool SetPlayerHands = false;
  std::vector<std::vector<Card>> PlayerHands;
  bool SetDiscardPile = false;
  std::vector<Card> DiscardPile;
  bool SetDeck = false;
  std::vector<Card> Deck;
  bool SetCurrentPlayer = false;
  int64_t CurrentPlayer = 0;
};

// What a script failure was, as Error::code() of the runtime's errors.
enum class ScriptFault : int {
  kNone = 0,
  kThrew = 1,       // the script threw, or broke the calling contract
  kTimedOut = 2,    // over its time limit or its task's deadline
  kOverMemory = 3,  // over a memory bound
  kThrottled = 4,   // over its share of the thread; not run
  kRefused = 5,     // the text was refused (size, compile, missing hook)
  kNoEngine = 6,    // no engine on the thread, or the engine is gone
};

inline ScriptFault ScriptFaultOf(const Status& st) {
  return st.ok() ? ScriptFault::kNone
                 : static_cast<ScriptFault>(st.error().code());
}

// The most call time a runtime can bank for a burst of calls.
inline constexpr std::chrono::milliseconds kShareBurst{500};

// Bounds every script call on this thread by deadline for its lifetime (a
// bot's move, a play-test). Nests: the earlier deadline stays in force.
// Thread-safety: made and destroyed on one thread.
class ScriptDeadline {
 public:
  explicit ScriptDeadline(std::chrono::steady_clock::time_point deadline);
  ~ScriptDeadline();
  ScriptDeadline(const ScriptDeadline&) = delete;
  ScriptDeadline& operator=(const ScriptDeadline&) = delete;

 private:
  int64_t previous_ns_;
  int64_t previous_length_ms_;
};

// While one lives, the thread runs the scripts of one task only (a
// play-test's engine thread): the shares of the thread do not apply there,
// since no other table waits on it; the task's ScriptDeadline bounds it.
// Thread-safety: made and destroyed on one thread.
class ScriptThreadOfOneTask {
 public:
  ScriptThreadOfOneTask();
  ~ScriptThreadOfOneTask();
  ScriptThreadOfOneTask(const ScriptThreadOfOneTask&) = delete;
  ScriptThreadOfOneTask& operator=(const ScriptThreadOfOneTask&) = delete;

 private:
  bool previous_;
};

// The standard rules every new table starts with.
extern const std::string_view StandardRulesScript;

class ScriptRuntime {
 public:
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  // The script text exactly as given to NewScriptRuntime.
  const std::string& Source() const;

  // Whether the script's canPlay allows the play. On error the answer is
  // false.
  std::pair<bool, Status> CanPlay(const std::vector<Card>& cards,
                                  const Card& topCard,
                                  const GameScriptState& state);

  // The script's answer to a played card. On error the result is the
  // defaults (penalty, skip and suit of the state, nothing else set).
  std::pair<OnPlayedResult, Status> OnPlayed(const std::vector<Card>& cards,
                                             const GameScriptState& state);

  // The script's answer to a choice; a script without onChoice answers
  // with the defaults and no error.
  std::pair<OnPlayedResult, Status> OnChoice(const std::string& choice,
                                             const GameScriptState& state);

  struct Impl;  // defined next to the JavaScript engine

 private:
  friend Result<std::unique_ptr<ScriptRuntime>> NewScriptRuntime(
      std::string source);
  explicit ScriptRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compiles and runs source in a fresh interpreter instance and checks that
// canPlay and onPlayed exist. Errors: "no script engine on this thread",
// "script too large", "script compile error: <cause>",
// "script is missing required function \"canPlay\"" (or "onPlayed").
Result<std::unique_ptr<ScriptRuntime>> NewScriptRuntime(std::string source);

}  // namespace zelmo
