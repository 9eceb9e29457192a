#pragma once
// The play-test sweep of the rule book, shared by bench/recipes (every
// recipe and rank) and the recipe tests (a sample): one recipe with one
// rank, over the standard rules or over a stack of three other recipes,
// play-tested against the rules it goes over, and whether the comparison
// shows the recipe's own effect on that rank.
//
// Runs on the calling thread, which needs a ScriptEngine.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "playtest/playtest_runner.h"
#include "recipes/recipes.h"

namespace zelmo::recipes::sweep {

// The values a sweep gives a recipe: the rank, and 2 for a count.
inline Params ParamsFor(const Recipe& r, std::string_view rank) {
  Params p;
  p.rank = std::string(rank);
  for (const ParamSpec& s : r.params)
    if (s.kind == ParamKind::kCount) p.count = 2;
  return p;
}

// The stack under the recipe at `index` of the catalogue: the next three
// recipes (wrapping round) on eights, unders and kings, in that order.
inline std::vector<Step> StackUnder(size_t index) {
  const auto& all = Catalogue();
  const char* ranks[] = {"8", "under", "king"};
  std::vector<Step> steps;
  for (size_t k = 1; k <= 3; ++k) {
    const Recipe& r = all[(index + k) % all.size()];
    steps.push_back({std::string(r.id), ParamsFor(r, ranks[k - 1])});
  }
  return steps;
}

// Ten layers over the standard rules: each recipe in turn, on a rank that
// moves three values on each time (the first is extra turns on sevens).
inline std::vector<Step> TenLayers() {
  std::vector<Step> steps;
  const auto& all = Catalogue();
  for (size_t i = 0; i < 10; ++i) {
    const Recipe& r = all[i % all.size()];
    steps.push_back({std::string(r.id), ParamsFor(r, kValues[(i * 3) % 8])});
  }
  return steps;
}

// Ranks for which the standard rules already do what the recipe adds, so
// that a play-test cannot tell the two apart: aces already skip, sevens
// already make the next player draw, uppers already go on anything.
inline bool AlreadySo(std::string_view recipe, std::string_view rank) {
  return (recipe == "skip-next" && rank == "ace") ||
         (recipe == "next-draws" && rank == "7") ||
         (recipe == "wild" && rank == "upper");
}

// Whether the comparison names the recipe's effect on the rank.
inline bool EffectShown(const playtest::Comparison& c, std::string_view recipe,
                        std::string_view rank) {
  if (recipe == "wild") {
    for (const auto& d : c.newlyAllowed)
      if (d.rank == rank) return true;
    return false;
  }
  if (recipe == "no-finish-on") {
    for (const auto& d : c.newlyRefused)
      if (d.rank == rank) return true;
    return false;
  }
  std::string_view effect = recipe == "extra-turn"      ? "extra_turn"
                            : recipe == "skip-next"     ? "skip"
                            : recipe == "reverse"       ? "reverse"
                            : recipe == "next-draws"    ? "penalty"
                            : recipe == "discard-extra" ? "extra_discard"
                                                        : "question";
  for (const auto& e : c.effects)
    if (e.rank == rank && e.effect == effect && e.gained > 0) return true;
  return false;
}

struct Figures {
  std::string base;  // "standard" or "stack"
  playtest::PlaytestReport report;
  bool shown = false;
  std::string effectLine;  // the comparison sentence of the summary
  size_t scriptBytes = 0;
  int64_t ms = 0;
};

// Plays `recipe` on `rank` over the standard rules (stacked false) or over
// StackUnder its own index, `games` games of three players from `seed`.
inline Result<Figures> Run(size_t index, std::string_view rank, bool stacked,
                           int games, uint64_t seed) {
  const Recipe& r = Catalogue().at(index);
  std::string base;
  if (stacked) {
    Result<Applied> s = ApplyInOrder("", StackUnder(index));
    if (!s.ok()) return s.error();
    base = s->script;
  }
  Result<Applied> a = ApplyRecipe(base, r.id, ParamsFor(r, rank));
  if (!a.ok()) return a.error();
  playtest::PlaytestRequest req;
  req.script = a->script;
  if (stacked) req.currentScript = base;
  req.games = games;
  req.players = 3;
  req.seed = seed;
  playtest::PlaytestSettings settings;
  settings.wall = std::chrono::seconds(120);  // the games, not the clock
  auto t0 = std::chrono::steady_clock::now();
  Result<playtest::PlaytestReport> rep = playtest::RunPlaytest(req, settings);
  if (!rep.ok()) return rep.error();
  Figures f;
  f.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - t0)
             .count();
  f.base = stacked ? "stack" : "standard";
  f.report = std::move(rep).value();
  f.shown = EffectShown(f.report.comparison, r.id, rank);
  const std::string& s = f.report.summary;
  size_t at = s.find("Compared with");
  f.effectLine = at == std::string::npos ? s : s.substr(at);
  f.scriptBytes = a->script.size();
  return f;
}

}  // namespace zelmo::recipes::sweep
