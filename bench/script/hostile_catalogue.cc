// Hostile scripts, one per row: for each, the longest time one call held
// the thread (collection after it included), the error it ended with, and
// the resident set before the first call and after the last.
//
//   hostile_catalogue [row-name-substring|all] [max-calls-per-row]
//
// It builds against the script runtime of older trees too (no ScriptEngine
// there), so that the same rows can be measured before and after a change.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if __has_include("script/script_engine.h")
#include "script/script_engine.h"
// Decides in main whether a ScriptEngine object is declared; the rest of the file does not depend
// on it.
#define ZELMO_HAS_SCRIPT_ENGINE 1
#endif
#include "script/script_runtime.h"

namespace {

using namespace zelmo;

// The second number in /proc/self/statm is the resident page count, and a page is taken as 4 KB:
// 25600 pages give 25600 * 4 / 1024 = 100 MB, fractions cut off. If the file can't be opened or
// parsed the result is 0, so a 0 in the table can mean that nothing was read.
long residentMb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4 / 1024;
}

enum class Hook { kTopLevel, kCanPlay, kOnPlayed };

struct Row {
  const char* name;
  Hook hook;
  std::string body;  // top-level text, or the hook's body
  // An upper limit, since main also applies max_calls. Top-level rows never reach the call loop,
  // so their value is not read.
  int calls;         // calls of the hook (1 for top level)
};

// Wraps the row's text into a script that defines both hooks, the one not under test as a stub. In
// the two hook forms keep is declared outside the functions, so whatever a body stores there stays
// reachable between calls on the same runtime; the "keep" rows rely on that.
std::string scriptFor(const Row& r) {
  switch (r.hook) {
    case Hook::kTopLevel:
      return r.body +
             "\nfunction canPlay() { return true; }\n"
             "function onPlayed() { return {}; }\n";
    case Hook::kCanPlay:
      return "var keep = [];\nfunction canPlay(cards, top, state) {\n" +
             r.body + "\n}\nfunction onPlayed() { return {}; }\n";
    case Hook::kOnPlayed:
      return "var keep = [];\nfunction canPlay() { return true; }\n"
             "function onPlayed(cards, state) {\n" +
             r.body + "\n}\n";
  }
  return {};
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ZELMO_HAS_SCRIPT_ENGINE
  // Declared ahead of every runtime in main, so it is destroyed after all of them.
  ScriptEngine engine;
#endif
  // Null selects every row. Otherwise the text is matched as a case-sensitive substring: "keep"
  // selects the four rows whose names contain it. The word "all" makes it possible to give a call
  // limit without a filter.
  const char* only =
      argc > 1 && std::strcmp(argv[1], "all") != 0 ? argv[1] : nullptr;
  // The default lies far above any row's count, so r.calls decides. Text that is not a number
  // becomes 0, and then hook rows only measure the making of the runtime.
  const int max_calls = argc > 2 ? std::atoi(argv[2]) : 1 << 30;

  const std::string bigScript = "var pad = '" + std::string(1 << 20, 'x') +
                                "';\nfunction canPlay() { return true; }\n"
                                "function onPlayed() { return {}; }\n";
  // Doubled backslashes leave the escape for the script to interpret. The rows with 80 calls build
  // up memory across calls: if nothing stopped them, 3 MB per call would reach 240 MB and 60 MB
  // per call 4800 MB.
  const std::vector<Row> rows = {
      {"normalize 2**27", Hook::kCanPlay,
       "return '\\u1e9b\\u0323'.repeat(2**27).normalize('NFKC').length;", 3},
      {"toUpperCase 2**30", Hook::kCanPlay,
       "return 'x'.repeat(2**30-2).toUpperCase().length;", 3},
      {"localeCompare 2**28", Hook::kCanPlay,
       "var a = 'x'.repeat(2**28); return a.localeCompare(a + 'y');", 3},
      {"indexOf 2**30", Hook::kCanPlay,
       "return 'x'.repeat(2**30-2).indexOf('y');", 3},
      {"JSON.stringify 1e7", Hook::kCanPlay,
       "return JSON.stringify(new Array(1e7).fill(12345)).length;", 3},
      {"Uint8Array 2**31-8", Hook::kCanPlay,
       "return new Uint8Array(2**31-8).fill(1).length;", 3},
      {"padEnd 2**30", Hook::kCanPlay, "return 'x'.padEnd(2**30-2).length;", 3},
      {"Array.from 1e7", Hook::kCanPlay,
       "return Array.from({length: 1e7}, function (_, i) { return i; })"
       ".length;",
       3},
      {"SharedArrayBuffer 2**31", Hook::kCanPlay,
       "return typeof SharedArrayBuffer === 'function' ? new "
       "SharedArrayBuffer(2**31).byteLength : 0;",
       3},
      {"Map of 1e6 keys", Hook::kCanPlay,
       "var m = new Map(); for (var i = 0; i < 1e6; i++) m.set(i, i); "
       "return m.size;",
       3},
      {"2000 WebAssembly.Memory", Hook::kTopLevel,
       "var mems = []; for (var i = 0; i < 2000; i++) mems.push(new "
       "WebAssembly.Memory({initial: 1}));",
       1},
      {"keep 60 MB per call", Hook::kCanPlay,
       "keep.push(new Uint8Array(60 << 20).fill(1)); return false;", 80},
      {"keep 3 MB per call", Hook::kCanPlay,
       "keep.push(new Uint8Array(3 << 20).fill(1)); return false;", 80},
      {"keep small objects", Hook::kCanPlay,
       "for (var i = 0; i < 100000; i++) keep.push({i: i, s: 'v' + i}); "
       "return false;",
       80},
      {"objects in one call", Hook::kCanPlay,
       "var head = null; for (;;) head = {next: head};", 3},
      {"keep linked objects", Hook::kCanPlay,
       "for (var i = 0; i < 100000; i++) keep = {next: keep, i: i}; return "
       "false;",
       80},
      {"throw huge string", Hook::kCanPlay, "throw '\\u1234'.repeat(2**30-2);",
       3},
      {"activeSuit huge", Hook::kOnPlayed,
       "return { activeSuit: '\\u1234'.repeat(2**30-2) };", 3},
      {"choicePrompt huge", Hook::kOnPlayed,
       "return { choicePrompt: '\\u1234'.repeat(2**30-2), choiceOptions: "
       "['a'] };",
       3},
      {"choiceOptions huge", Hook::kOnPlayed,
       "var o = 'y'.repeat(2**29); return { choicePrompt: 'p', "
       "choiceOptions: [o, o, o, o] };",
       3},
      {"endless loop", Hook::kCanPlay, "for (;;) {}", 3},
      {"endless promise jobs", Hook::kCanPlay,
       "(function again() { Promise.resolve().then(again); })(); return "
       "true;",
       3},
      {"regex backtracking", Hook::kCanPlay,
       "return /^(a+)+$/.test('a'.repeat(40) + 'b');", 3},
      {"sort comparator loop", Hook::kCanPlay,
       "return [3, 1, 2].sort(function () { for (;;) {} });", 3},
      {"1 MB script", Hook::kTopLevel, "", 1},
  };

  std::printf("%-26s %10s %9s %9s  %s\n", "case", "held ms", "RSS MB", "after",
              "error");
  // One fixed position for all rows. No body in the table reads it, but it is consistent: two
  // players, and the hand count of 1 matches the single card in Hand, which is also the card
  // played.
  GameScriptState state;
  state.ActiveSuit = "hearts";
  state.Hand = {{"hearts", "7"}};
  state.PlayerCount = 2;
  state.HandCounts = {1, 4};
  state.Direction = 1;
  const std::vector<Card> cards = {{"hearts", "7"}};
  const Card top{"hearts", "9"};

  // The first runtime starts the engine; keep that out of the figures.
  (void)NewScriptRuntime(
      "function canPlay() { return true; } function onPlayed() { return {}; "
      "}");

  for (const Row& r : rows) {
    if (only && !std::strstr(r.name, only)) continue;
    long before = residentMb();
    double held = 0;
    std::string error;
    // The big script is picked by the row's name, because that row's body is empty; renaming the
    // row means changing this string as well.
    std::string source =
        std::strcmp(r.name, "1 MB script") == 0 ? bigScript : scriptFor(r);
    auto t0 = std::chrono::steady_clock::now();
    auto made = NewScriptRuntime(source);
    // Making the runtime is the first candidate for the maximum, and the only one for a top-level
    // row or a script that is refused here.
    held = msSince(t0);
    if (!made.ok()) {
      error = made.error().message();
    } else if (r.hook != Hook::kTopLevel) {
      // An error does not end the loop: the next call goes to the same runtime, and the last
      // failing call supplies the message printed.
      for (int i = 0; i < std::min(r.calls, max_calls); ++i) {
        Status st;
        t0 = std::chrono::steady_clock::now();
        if (r.hook == Hook::kCanPlay) {
          st = (*made)->CanPlay(cards, top, state).second;
        } else {
          st = (*made)->OnPlayed(cards, state).second;
        }
        held = std::max(held, msSince(t0));
        if (!st.ok()) error = st.message();
      }
    }
    // Read while made is still in scope, so memory the script holds on to is counted. The runtime
    // is destroyed at the end of this pass, before the next row takes its own first reading.
    long after = residentMb();
    // A message of 61 bytes becomes 57 bytes plus three dots, 60 in all; one of exactly 60 is left
    // whole.
    if (error.size() > 60) error = error.substr(0, 57) + "...";
    std::printf("%-26s %10.1f %9ld %9ld  %s\n", r.name, held, before, after,
                error.empty() ? "-" : error.c_str());
    // Without the flush, rows still in the buffer would be lost if a later script brought the
    // process down while output goes to a file or pipe.
    std::fflush(stdout);
  }
}
