// Memory per table and cost of the calls a move makes, with the standard
// rules: creates N runtimes (default 10000), reports the growth of the
// resident set per runtime, then times CanPlay+OnPlayed pairs spread over
// all runtimes.
//
//   script_bench [runtimes] [pairs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "script/script_engine.h"
#include "script/script_runtime.h"

namespace {

long residentKb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmo;
  ScriptEngine engine;  // every runtime of this run lives on main
  int runtimes = argc > 1 ? std::atoi(argv[1]) : 10000;
  long pairs = argc > 2 ? std::atol(argv[2]) : 200000;
  const std::string source(StandardRulesScript);

  // The first runtime warms the engine; keep that out of the figures.
  auto warm = NewScriptRuntime(source);
  if (!warm.ok()) {
    std::fprintf(stderr, "%s\n", warm.error().message().c_str());
    return 1;
  }

  long rss0 = residentKb();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ScriptRuntime>> tables;
  tables.reserve(runtimes);
  for (int i = 0; i < runtimes; ++i) {
    auto rt = NewScriptRuntime(source);
    if (!rt.ok()) {
      std::fprintf(stderr, "runtime %d: %s\n", i, rt.error().message().c_str());
      return 1;
    }
    tables.push_back(std::move(rt).value());
  }
  double create_s = secondsSince(t0);
  long rss1 = residentKb();

  GameScriptState state;
  state.ActiveSuit = "hearts";
  state.Hand = {{"hearts", "7"},
                {"clubs", "king"},
                {"spades", "upper"},
                {"diamonds", "9"}};
  state.PlayerCount = 4;
  state.HandCounts = {4, 4, 4, 4};
  state.Direction = 1;
  const std::vector<Card> cards = {{"hearts", "7"}};
  const Card top{"hearts", "9"};

  long allowed = 0, errors = 0;
  t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < pairs; ++i) {
    ScriptRuntime& rt = *tables[i % runtimes];
    auto [ok, st] = rt.CanPlay(cards, top, state);
    auto [res, st2] = rt.OnPlayed(cards, state);
    allowed += ok && res.PenaltyCards == 2;
    errors += !st.ok() || !st2.ok();
  }
  double call_s = secondsSince(t0);
  long rss2 = residentKb();

  std::printf("runtimes:               %d\n", runtimes);
  std::printf("create:                 %.1f us per runtime\n",
              create_s * 1e6 / runtimes);
  std::printf(
      "memory:                 %.1f KB per runtime (RSS %ld -> %ld KB)\n",
      double(rss1 - rss0) / runtimes, rss0, rss1);
  std::printf(
      "CanPlay+OnPlayed:       %.2f us per pair (%ld pairs, %ld as "
      "expected, %ld errors)\n",
      call_s * 1e6 / pairs, pairs, allowed, errors);
  std::printf("RSS after calls:        %ld KB\n", rss2);
  return errors == 0 && allowed == pairs ? 0 : 1;
}
