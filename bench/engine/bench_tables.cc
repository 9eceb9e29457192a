// Prints what a table costs: the time to create one (runtime, compile of
// the standard rules, deck), the time of one canPlay/onPlayed pair through
// the runtime, and the resident memory of many waiting tables.
// Everything runs on the main thread, the script thread of this process.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/game.h"
#include "script/script_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCreateRounds = 500;
constexpr int kPairRounds = 200000;
constexpr int kWaitingTables = 10000;
constexpr int kMaxFailures = 1000;

// Resident set size in KB, from the second field of /proc/self/statm.
long residentKB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double microsSince(Clock::time_point start, int rounds) {
  std::chrono::duration<double, std::micro> d = Clock::now() - start;
  return d.count() / rounds;
}

std::unique_ptr<zelmo::Game> mustNewGame(const std::string& id) {
  auto g = zelmo::NewGame(id, "");
  if (!g.ok()) {
    std::fprintf(stderr, "NewGame: %s\n", g.error().message().c_str());
    std::exit(1);
  }
  return std::move(g).value();
}

// Average time of one CanPlay plus OnPlayed with the standard rules,
// cycling through a hand so the script sees a 7, a refused card, an ace and
// an upper. Counts script errors into *errors.
double timePairs(zelmo::ScriptRuntime& rt, int* errors) {
  zelmo::GameScriptState state;
  state.ActiveSuit = "hearts";
  state.Hand = {{"hearts", "7"},
                {"spades", "king"},
                {"clubs", "ace"},
                {"hearts", "upper"}};
  state.PlayerCount = 3;
  state.HandCounts = {4, 4, 4};
  state.Direction = 1;
  const zelmo::Card top{"hearts", "9"};
  auto start = Clock::now();
  for (int i = 0; i < kPairRounds; ++i) {
    std::vector<zelmo::Card> cards = {state.Hand[i % state.Hand.size()]};
    auto [ok, err] = rt.CanPlay(cards, top, state);
    auto [res, perr] = rt.OnPlayed(cards, state);
    if (!err.ok() || !perr.ok() || res.ActiveSuit.empty()) ++*errors;
    (void)ok;
  }
  return microsSince(start, kPairRounds);
}

}  // namespace

int main() {
  zelmo::ScriptEngine engine;  // every table of this run lives on main
  // The first runtime warms the engine's caches; keep that one-time cost
  // out of every figure.
  auto warm = mustNewGame("warm");
  int pairErrors = 0;
  double pairFreshUs = timePairs(warm->script(), &pairErrors);

  // Creation time while few tables exist: the collector's work for many
  // dropped tables would otherwise land in these calls.
  auto start = Clock::now();
  int createFailures = 0;
  for (int i = 0; i < kCreateRounds; ++i)
    if (!zelmo::NewGame("c", "").ok()) ++createFailures;
  double createUs = microsSince(start, kCreateRounds);

  // Memory next, in a process that has freed few tables. A failed
  // creation is counted and retried, so the figure still covers the full
  // number of tables and the failures show in the report.
  long before = residentKB();
  std::vector<std::unique_ptr<zelmo::Game>> tables;
  tables.reserve(kWaitingTables);
  int failures = 0;
  size_t firstFailure = 0;
  std::string failureText;
  double worstUs = 0;
  while (tables.size() < kWaitingTables && failures < kMaxFailures) {
    auto t0 = Clock::now();
    auto g = zelmo::NewGame("t" + std::to_string(tables.size()), "");
    double us = microsSince(t0, 1);
    if (us > worstUs) worstUs = us;
    if (!g.ok()) {
      if (failures++ == 0) {
        firstFailure = tables.size();
        failureText = g.error().message();
      }
      continue;
    }
    tables.push_back(std::move(g).value());
  }
  long after = residentKB();
  size_t held = tables.size();
  double perTableKB = held ? double(after - before) / double(held) : 0;
  tables.clear();

  double pairAfterUs = timePairs(warm->script(), &pairErrors);

  std::printf("%-46s %12s %12s\n", "figure", "measured", "target");
  std::printf("%-46s %9.1f us %9s us\n", "create a table (NewGame, average)",
              createUs, "<= 1000");
  std::printf("%-46s %9.2f us %9s us\n", "canPlay + onPlayed pair (average)",
              pairFreshUs, "<= 10");
  std::printf("%-46s %9.2f us %9s us\n",
              "  the same after 10,000 tables came and went", pairAfterUs,
              "<= 10");
  std::printf("%-46s %9.1f KB %9s KB\n", "resident memory per waiting table",
              perTableKB, "<= 256");
  std::printf(
      "\n%zu waiting tables held: RSS %ld KB before, %ld KB after; "
      "slowest creation %.0f us\n",
      held, before, after, worstUs);
  if (failures > 0)
    std::printf(
        "creation failures while holding tables: %d, the first at "
        "table %zu: %s\n",
        failures, firstFailure, failureText.c_str());
  std::printf(
      "%d timed creations (%d failed); 2 x %d pairs (%d script "
      "errors)\n",
      kCreateRounds, createFailures, kPairRounds, pairErrors);
  return 0;
}
