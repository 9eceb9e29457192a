// The rule book's figures. First what applying a recipe costs: composing
// (the server's work apart from the compile check), the compile check, the
// size of the script layer by layer and the time of a script call after ten
// layers. Then the sweep: every recipe on every rank, over the standard
// rules and over a stack of three other recipes, play-tested against the
// rules it goes over; one row each with the verdict, the games and the
// comparison's sentence, "shown" when it names the recipe's own effect.
//
//   recipes_bench [games=200] [threads=4] [recipe id]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/cards.h"
#include "recipe_sweep.h"
#include "script/script_engine.h"
#include "script/script_runtime.h"

namespace {

using namespace zelmo;
using namespace zelmo::recipes;
using Clock = std::chrono::steady_clock;

// Times each call of f on its own, sorts the samples and takes the one at n / 2, so a few slow
// outliers, such as a first call, do not move the figure. For n = 21 that is index 10, the true
// middle. n must be at least 1, because an empty vector has no element to return.
template <typename F>
double MedianMicros(int n, F f) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Makes its runtimes on the calling thread, so main holds a ScriptEngine around the call.
void CostFigures() {
  std::printf("== cost of applying a recipe ==\n");
  Params king{"king", std::nullopt};
  std::string standard(StandardRulesScript);
  std::string script = standard;
  std::printf("layers  bytes   compose_us  compile_check_us\n");
  std::printf("%6d  %6zu  %10s  %16.0f\n", 0, script.size(), "-",
              MedianMicros(21, [&] { (void)NewScriptRuntime(script); }));
  const std::vector<Step> steps = sweep::TenLayers();
  for (size_t layer = 1; layer <= steps.size(); ++layer) {
    const Step& s = steps[layer - 1];
    // A copy, so that all 2001 timed compositions start from the same script and none adds to the
    // result of the one before.
    std::string before = script;
    double compose = MedianMicros(2001, [&] {
      Result<Applied> a = ApplyRecipe(before, s.recipe, s.params);
      if (!a.ok()) std::abort();
    });
    // Applied once more outside the timing, since the timed results are thrown away. This moves
    // the script on by one layer, and the check below sees it by reference.
    script = ApplyRecipe(before, s.recipe, s.params).value().script;
    double check = MedianMicros(21, [&] {
      // What the route checks: the given script and the result.
      (void)NewScriptRuntime(before);
      (void)NewScriptRuntime(script);
    });
    // The rank can be dereferenced because TenLayers builds its steps with ParamsFor, which sets
    // one every time.
    std::printf("%6zu  %6zu  %10.1f  %16.0f   %s %s\n", layer, script.size(),
                compose, check, s.recipe.c_str(), s.params.rank->c_str());
  }

  auto ten = NewScriptRuntime(script);
  auto std0 = NewScriptRuntime(standard);
  if (!ten.ok() || !std0.ok()) std::abort();
  GameScriptState st;
  st.ActiveSuit = "hearts";
  // Three cards, in step with the first of the HandCounts. The hand stays the same for each value
  // timed below, so the card played need not be in it.
  st.Hand = {{"hearts", "king"}, {"hearts", "8"}, {"clubs", "9"}};
  st.PlayerCount = 3;
  st.HandCounts = {3, 4, 4};
  st.Direction = 1;
  Card top{"hearts", "9"};
  std::printf("\nper call, median of 20001 (us)   standard  ten layers\n");
  for (std::string_view v : kValues) {
    Card c{"hearts", std::string(v)};
    auto call = [&](ScriptRuntime& rt) {
      (void)rt.CanPlay({c}, top, st);
      (void)rt.OnPlayed({c}, st);
    };
    std::printf("canPlay+onPlayed of a %-6s        %8.1f  %10.1f\n",
                std::string(v).c_str(),
                MedianMicros(20001, [&] { call(**std0); }),
                MedianMicros(20001, [&] { call(**ten); }));
  }
  std::printf("onChoice \"Left\"                   %8.1f  %10.1f\n",
              MedianMicros(20001, [&] { (void)(*std0)->OnChoice("Left", st); }),
              MedianMicros(20001, [&] { (void)(*ten)->OnChoice("Left", st); }));
}

struct Job {
  size_t index;
  std::string rank;
  bool stacked;
  // Holds an error until a worker stores the outcome, so a row that was never run would print as
  // one.
  Result<sweep::Figures> out = Error("not run");
};

}  // namespace

int main(int argc, char** argv) {
  int games = argc > 1 ? std::atoi(argv[1]) : 200;
  // At least one worker, since with none every row would stay at "not run".
  int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  std::string only = argc > 3 ? argv[3] : "";
  {
    ScriptEngine engine;
    CostFigures();
  }

  // Filled completely before the workers start and not resized afterwards, so they can index it
  // while others run.
  std::vector<Job> jobs;
  for (size_t i = 0; i < Catalogue().size(); ++i) {
    if (!only.empty() && Catalogue()[i].id != only) continue;
    for (bool stacked : {false, true})
      for (std::string_view v : kValues)
        jobs.push_back({i, std::string(v), stacked});
  }
  // Hands out each index once, so no two workers write the same job and no lock is needed. With 3
  // jobs and 4 workers, one draws 3 or more at once and stops.
  std::atomic<size_t> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ScriptEngine engine;
      for (size_t j; (j = next.fetch_add(1)) < jobs.size();)
        jobs[j].out = sweep::Run(jobs[j].index, jobs[j].rank, jobs[j].stacked,
                                 games, 20270102);
    });
  }
  // The results may be read only after every worker has been joined.
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("\n== play-test sweep: %d games of 3 players per row ==\n",
              games);
  std::printf(
      "stack under recipe i: recipes i+1, i+2, i+3 on 8, under, king\n");
  std::printf("%-13s %-5s %-8s %-7s %5s %5s %5s %6s %6s  %-6s  %s\n", "recipe",
              "rank", "over", "verdict", "games", "ended", "stall", "moves",
              "before", "effect", "comparison");
  int ok = 0, shown = 0, already = 0, rows = 0;
  for (const Job& j : jobs) {
    ++rows;
    // Binding the temporary string to a const reference keeps it alive for the whole loop body.
    const std::string& id = std::string(Catalogue()[j.index].id);
    if (!j.out.ok()) {
      std::printf("%-13s %-5s %s error: %s\n", id.c_str(), j.rank.c_str(),
                  j.stacked ? "stack" : "standard",
                  j.out.error().message().c_str());
      continue;
    }
    const sweep::Figures& f = j.out.value();
    const auto& r = f.report;
    bool same = sweep::AlreadySo(id, j.rank);
    ok += r.verdict == "ok";
    shown += f.shown;
    // Counts only rows that do not show the effect, so no row is in both tallies. Of 6 rows with 1
    // error, 3 shown and 1 as-is, the remaining one printed MISSING.
    already += !f.shown && same;
    std::printf(
        "%-13s %-5s %-8s %-7s %5d %5d %5d %6.1f %6.1f  %-6s  %s\n", id.c_str(),
        j.rank.c_str(), f.base.c_str(), r.verdict.c_str(), r.games, r.finished,
        r.stalled, r.movesAvg, r.comparison.beforeMovesAvg,
        f.shown ? "shown" : (same ? "as-is" : "MISSING"), f.effectLine.c_str());
  }
  std::printf(
      "\n%d rows in %.1f s: %d ok, %d show their effect, %d add what the "
      "standard rules already do (as-is)\n",
      rows, secs, ok, shown, already);
  return 0;
}
