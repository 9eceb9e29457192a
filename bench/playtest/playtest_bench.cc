// How long play-tests take and what they report, for a table of scripts:
// runs each with the default bounds (400 moves, 5 s) and prints the time
// and the report. The first row is the figure to watch: a 200-game
// play-test of the standard rules, three players.
//
//   playtest_bench [games] [players]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "playtest/playtest_runner.h"
#include "script/script_engine.h"
#include "script/script_runtime.h"

namespace {

std::string insertAfter(std::string_view head, std::string_view line) {
  std::string s(zelmo::StandardRulesScript);
  std::string h(head);
  s.insert(s.find(h) + h.size(), std::string(line) + "\n");
  return s;
}

std::string canPlayFirst(std::string_view line) {
  return insertAfter("function canPlay(cards, topCard, state) {\n", line);
}

std::string onPlayedFirst(std::string_view line) {
  return insertAfter("function onPlayed(cards, state) {\n", line);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmo;
  ScriptEngine engine;
  int games = argc > 1 ? std::atoi(argv[1]) : 200;
  int players = argc > 2 ? std::atoi(argv[2]) : 3;

  struct Row {
    const char* name;
    std::string script;
  };
  const Row rows[] = {
      {"standard rules", std::string(StandardRulesScript)},
      {"onPlayed throws on nines",
       onPlayedFirst("if (cards[0].value === \"9\") throw new "
                     "TypeError(\"nine is broken\");")},
      {"canPlay refuses everything", canPlayFirst("return false;")},
      {"nobody may play the last card",
       canPlayFirst("if (state.hand.length === 1) return false;")},
      {"top-level loop", "while (true) {}"},
      {"onPlayed allocates without end",
       onPlayedFirst(
           "var hog = []; for (;;) hog.push(new Array(100000).fill(1));")},
      {"question on every king",
       onPlayedFirst("if (cards[0].value === \"king\") return { choicePrompt: "
                     "\"Which?\", choiceOptions: [\"a\", \"b\"], activeSuit: "
                     "cards[0].suit };")},
      {"kings give an extra turn",
       onPlayedFirst("if (cards[0].value === \"king\") return { extraTurn: "
                     "true, activeSuit: cards[0].suit };")},
  };
  playtest::PlaytestSettings settings;  // the defaults, not the environment
  for (const Row& row : rows) {
    playtest::PlaytestRequest req;
    req.script = row.script;
    req.games = games;
    req.players = players;
    req.seed = 1;
    auto t0 = std::chrono::steady_clock::now();
    auto r = playtest::RunPlaytest(req, settings);
    double ms = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
    std::printf("== %s: %d games, %d players, %.0f ms\n", row.name, games,
                players, ms);
    if (r.ok()) {
      std::printf("%s\n\n", playtest::EncodePlaytestReport(*r).c_str());
    } else {
      std::printf("refused: %s\n\n", r.error().message().c_str());
    }
  }
  return 0;
}
