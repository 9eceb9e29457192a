// Play-tests of a table of scripts, run on the test's own thread (which has
// its script engine): the report's numbers, verdict and words.

#include "playtest/playtest_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/log.h"
#include "script/script_runtime.h"
#include "script/script_testing.h"
#include "support/stderr_capture.h"

namespace zelmo::playtest {
namespace {

// The standard rules with one function body replaced.
std::string Standard() { return std::string(StandardRulesScript); }

// The standard body stays in place. firstLine goes in front of it, so a return or throw there
// overrides the standard rule, while a condition that does not hold falls through to it. head has
// to occur in the standard script exactly as spelled here, newline included, since the insert
// position is computed from it.
std::string WithCanPlay(std::string_view firstLine) {
  std::string s = Standard();
  const std::string head = "function canPlay(cards, topCard, state) {\n";
  s.insert(s.find(head) + head.size(), std::string(firstLine) + "\n");
  return s;
}

// Same splice for onPlayed. An early return from firstLine replaces the whole standard result, so
// lines that return an effect usually pass activeSuit along themselves.
std::string WithOnPlayed(std::string_view firstLine) {
  std::string s = Standard();
  const std::string head = "function onPlayed(cards, state) {\n";
  s.insert(s.find(head) + head.size(), std::string(firstLine) + "\n");
  return s;
}

// The default move cap with room in time, so that a loaded machine does not
// cut a run short where the test is not about the wall-time bound.
PlaytestSettings Roomy() {
  PlaytestSettings s;
  s.wall = std::chrono::seconds(60);
  return s;
}

// Runs one play-test with the fixed seed 7, so every call with the same script, games and players
// sees the same deals. With current left out, currentScript stays unset and the run is still
// compared, as the StandardRules case shows.
PlaytestReport MustRun(const std::string& script, int games,
                       PlaytestSettings settings = Roomy(), int players = 3,
                       std::optional<std::string> current = std::nullopt) {
  PlaytestRequest req;
  req.script = script;
  req.currentScript = std::move(current);
  req.games = games;
  req.players = players;
  req.seed = 7;
  Result<PlaytestReport> r = RunPlaytest(req, settings);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // ASSERT macros cannot be used in a function that returns a value, so a refused run is reported
  // by the EXPECT above and the caller goes on with a default report.
  return r.ok() ? std::move(r).value() : PlaytestReport{};
}

// One row of the table: a script, how many games to play and what the report must say. The
// expectations shared by every row are in the test body, and those of a single row are in check.
struct ScriptCase {
  const char* name;
  std::string script;
  int games;
  const char* verdict;
  // Expected finished games as a share of those played: 1 all, 0 none.
  int allFinished;
  // May be empty. It runs after the shared expectations, and an ASSERT inside it leaves only the
  // lambda, not the test.
  std::function<void(const PlaytestReport&)> check;
};

// gtest finds this by argument-dependent lookup and prints the row's name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Scripts : public testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, ReportTellsWhatHappened) {
  const ScriptCase& c = GetParam();
  PlaytestReport r = MustRun(c.script, c.games);
  SCOPED_TRACE(EncodePlaytestReport(r));
  // Roomy leaves time for all the games, so the number played has to equal the number asked for; a
  // shortfall would mean that the wall-time bound cut in.
  EXPECT_EQ(r.requested, c.games);
  EXPECT_EQ(r.games, c.games);
  EXPECT_FALSE(r.timeLimited);
  EXPECT_EQ(r.verdict, c.verdict);
  // Each game either finishes or stalls, so the two counts add up to the games played. The rows
  // are all or nothing: allFinished 1 wants finished equal to games, 0 wants every game stalled.
  EXPECT_EQ(r.finished + r.stalled, r.games);
  EXPECT_EQ(r.finished, c.allFinished ? r.games : 0);
  // Roomy keeps the default move cap, so even a game that never ends may not go past 400 moves.
  EXPECT_LE(r.movesMax, 400);
  EXPECT_FALSE(r.summary.empty());
  if (c.check) c.check(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scripts,
    testing::Values(
        ScriptCase{"StandardRules", Standard(), 200, "ok", 1,
                   [](const PlaytestReport& r) {
                     EXPECT_TRUE(r.errors.empty());
                     EXPECT_EQ(r.questions, 0);
                     EXPECT_EQ(r.extraTurns, 0);
                     EXPECT_GT(r.movesAvg, 4);
                     EXPECT_EQ(r.comparison.statesChecked > 0, true);
                     EXPECT_TRUE(r.comparison.effects.empty());
                     EXPECT_TRUE(r.comparison.newlyRefused.empty());
                     // The rules compared against are played for as many games as the script under
                     // test, here 200.
                     EXPECT_EQ(r.comparison.beforeGames, 200);
                     EXPECT_NE(r.summary.find("200 of 200 games ended"),
                               std::string::npos);
                     EXPECT_NE(r.summary.find("it plays as before."),
                               std::string::npos);
                   }},
        // The card is still played when onPlayed throws, so games end.
        ScriptCase{"OnPlayedThrows",
                   WithOnPlayed("if (cards[0].value === \"9\") "
                                "throw new TypeError(\"nine is broken\");"),
                   40, "broken", 1,
                   [](const PlaytestReport& r) {
                     // Equal failures are folded into one entry with a count: more than twenty
                     // throws over 40 games still give a single error.
                     ASSERT_EQ(r.errors.size(), 1u);
                     EXPECT_EQ(r.errors[0].hook, "onPlayed");
                     EXPECT_NE(r.errors[0].message.find("nine is broken"),
                               std::string::npos);
                     EXPECT_GT(r.errors[0].count, 20);
                     // Games are numbered from 1 here, so 0 would mean that no game was recorded.
                     EXPECT_GE(r.errors[0].firstGame, 1);
                     // This counts games, not throws; a game in which several nines are played
                     // adds one here but several to the error's count.
                     EXPECT_GT(r.gamesWithErrors, 20);
                     EXPECT_NE(r.summary.find("onPlayed threw"),
                               std::string::npos);
                   }},
        ScriptCase{"CanPlayRefusesEverything", WithCanPlay("return false;"), 20,
                   "broken", 0,
                   [](const PlaytestReport& r) {
                     // No card can ever leave a hand, so each of the 20 games runs until the move
                     // cap and is counted as stalled.
                     EXPECT_EQ(r.stalled, 20);
                     EXPECT_NE(r.summary.find("20 never ended"),
                               std::string::npos);
                     // The comparison also lists the cards that the standard rules allow in a
                     // state and this script refuses.
                     ASSERT_FALSE(r.comparison.newlyRefused.empty());
                   }},
        ScriptCase{"NobodyMayPlayTheLastCard",
                   WithCanPlay("if (state.hand.length === 1) return false;"),
                   20, "broken", 0,
                   [](const PlaytestReport& r) {
                     // Hands can shrink to one card but never to none, so play looks normal and
                     // yet no game ends.
                     EXPECT_EQ(r.stalled, 20);
                     // A high average shows that the games really went on until they were stopped,
                     // rather than breaking off early.
                     EXPECT_GT(r.movesAvg, 20);
                   }},
        ScriptCase{
            "QuestionOnEveryKing",
            WithOnPlayed("if (cards[0].value === \"king\") return { "
                         "choicePrompt: \"Which?\", choiceOptions: [\"a\", "
                         "\"b\"], activeSuit: cards[0].suit };"),
            50, "ok", 1,
            [](const PlaytestReport& r) {
              EXPECT_GT(r.questions, 10);
              // Effects are listed per rank and kind of effect, so the entry is searched for
              // instead of being expected at a fixed index; found makes sure that the checks in
              // the loop ran at all.
              bool found = false;
              for (const auto& e : r.comparison.effects) {
                if (e.rank == "king" && e.effect == "question") {
                  found = true;
                  // Every king played asks now and none did under the standard rules, so gained
                  // equals plays and lost is 0. That is also why the summary says "now ask"
                  // without "sometimes".
                  EXPECT_EQ(e.gained, e.plays);
                  EXPECT_EQ(e.lost, 0);
                }
              }
              EXPECT_TRUE(found);
              EXPECT_NE(r.summary.find("except: kings now ask a question."),
                        std::string::npos);
            }},
        ScriptCase{"ExtraTurnOnKings",
                   WithOnPlayed("if (cards[0].value === \"king\") return { "
                                "extraTurn: true, activeSuit: cards[0].suit "
                                "};"),
                   50, "ok", 1,
                   [](const PlaytestReport& r) {
                     // As with the question, the effect hits every king, so the summary states it
                     // without "sometimes"; JsonShape has the partial case.
                     EXPECT_GT(r.extraTurns, 10);
                     EXPECT_NE(r.summary.find("kings now give an extra turn"),
                               std::string::npos);
                   }},
        ScriptCase{
            "AcesWinAtOnce",
            WithOnPlayed("if (cards[0].value === \"ace\") return { "
                         "instantWin: true };"),
            50, "ok", 1,
            [](const PlaytestReport& r) { EXPECT_GT(r.instantWins, 10); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal is the text "set_rule" gives for the same script.
TEST(RunPlaytest, UnusableScriptIsRefusedWithTheInstallText) {
  // An endless loop at the top level, a syntax error, a canPlay standing alone and an empty text:
  // each has to be refused before any game is played.
  for (const char* script : {"while (true) {}", "function canPlay( {",
                             "function canPlay() {}", ""}) {
    SCOPED_TRACE(script);
    // The expected words are taken from the runtime itself, so the test pins only the "invalid
    // script: " prefix and survives a rewording of the compile errors.
    auto rt = NewScriptRuntime(script);
    ASSERT_FALSE(rt.ok());
    PlaytestRequest req;
    req.script = script;
    Result<PlaytestReport> r = RunPlaytest(req, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid script: " + rt.error().message());
  }
}

// Every call runs into the runtime's memory bound; the run still ends,
// inside its wall-time bound, and the failures are in the report.
TEST(RunPlaytest, EndlessAllocationIsBoundedAndReported) {
  // Set well below Roomy's minute because each call is slow to fail. Whether all 200 games fit in
  // depends on the machine, so timeLimited is not checked.
  PlaytestSettings s;
  s.wall = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  PlaytestReport r = MustRun(
      WithOnPlayed(
          "var hog = []; for (;;) hog.push(new Array(100000).fill(1));"),
      200, s);
  auto took = std::chrono::steady_clock::now() - start;
  SCOPED_TRACE(EncodePlaytestReport(r));
  // Generous slack over the 1.5 s wall time: the point is that the run ends, not how exactly it
  // meets the bound.
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0].hook, "onPlayed");
  EXPECT_EQ(r.verdict, "broken");
}

// Every canPlay call runs into the runtime's time bound: the calls are
// counted as timeouts and the run stops soon after its wall time.
TEST(RunPlaytest, EndlessCanPlayIsCountedAsTimeouts) {
  // The one second has to leave room for at least one call to reach the runtime's own limit, or
  // there would be no timeout to count.
  PlaytestSettings s;
  s.wall = std::chrono::milliseconds(1000);
  auto start = std::chrono::steady_clock::now();
  PlaytestReport r = MustRun(WithCanPlay("for (;;) {}"), 200, s);
  auto took = std::chrono::steady_clock::now() - start;
  SCOPED_TRACE(EncodePlaytestReport(r));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(r.timeLimited);
  EXPECT_GT(r.timeouts, 0);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0].hook, "canPlay");
  EXPECT_NE(r.errors[0].message.find("timed out"), std::string::npos);
  EXPECT_EQ(r.verdict, "broken");
  EXPECT_NE(r.summary.find("ran out of time"), std::string::npos);
}

// A script that throws the text of a limit made a script error, not a
// time-out: the report goes by the outcome's code.
TEST(RunPlaytest, ThrownLimitTextsAreScriptErrors) {
  // Both texts resemble the runtime's own limit messages. Judged by its words, the first would be
  // counted as a timeout, and then timeouts would not be 0.
  for (const char* text :
       {"script timed out after 1 ms", "script exceeded memory limit"}) {
    PlaytestReport r =
        MustRun(WithCanPlay(std::string("throw '") + text + "';"), 3);
    SCOPED_TRACE(EncodePlaytestReport(r));
    EXPECT_EQ(r.timeouts, 0) << text;
    ASSERT_FALSE(r.errors.empty()) << text;
    EXPECT_EQ(r.errors[0].hook, "canPlay");
    // Compared in full, not searched: a thrown string has to arrive in the report unchanged.
    EXPECT_EQ(r.errors[0].message, text);
    EXPECT_EQ(r.summary.find("ran out of time"), std::string::npos);
  }
}

// A call that is still running at the wall bound is cut off there, not
// at the end of its own (much longer) limit.
TEST(RunPlaytest, WallBoundCutsOffTheCallRunningThen) {
  // The call limit is raised to 30 s so that only the 300 ms wall bound can end the loop. The old
  // limit is put back right after the run, before any ASSERT can leave the test, so that later
  // tests do not inherit the long one.
  const auto previous = SetScriptTimeLimitForTesting(std::chrono::seconds(30));
  PlaytestSettings s;
  s.wall = std::chrono::milliseconds(300);
  PlaytestReport r = MustRun(WithCanPlay("for (;;) {}"), 200, s);
  (void)SetScriptTimeLimitForTesting(previous);
  SCOPED_TRACE(EncodePlaytestReport(r));
  EXPECT_TRUE(r.timeLimited);
  ASSERT_FALSE(r.errors.empty());
  // These words tell the wall bound's cut from the call's own limit.
  EXPECT_NE(r.errors[0].message.find("its task's time is up"),
            std::string::npos);
}

// Each canPlay call spins for about 2 ms, so 300 ms allow roughly 150 calls, far fewer than 500
// games need. No single call is long; it is their sum that meets the bound.
TEST(RunPlaytest, WallBoundStopsTheRunAndSaysHowManyGamesRan) {
  PlaytestSettings s;
  s.wall = std::chrono::milliseconds(300);
  PlaytestReport r = MustRun(
      WithCanPlay("var until = Date.now() + 2; while (Date.now() < until) {}"),
      500, s);
  EXPECT_TRUE(r.timeLimited);
  EXPECT_LT(r.games, 500);
  EXPECT_EQ(r.requested, 500);
  // rfind with position 0 tests for a prefix: the summary has to open with the early stop, and its
  // number of games has to agree with the games field.
  EXPECT_EQ(r.summary.rfind("Stopped after " + std::to_string(r.games) +
                                " of 500 games at the 0.3 s time limit.",
                            0),
            0u)
      << r.summary;
}

// Three moves are about one turn for each of the three players, too few to empty a hand. Even the
// standard rules are therefore judged broken when no game gets to its end.
TEST(RunPlaytest, MoveCapStallsLongGames) {
  PlaytestSettings s = Roomy();
  s.maxMoves = 3;
  PlaytestReport r = MustRun(Standard(), 20, s);
  EXPECT_EQ(r.stalled, 20);
  EXPECT_EQ(r.movesMax, 3);
  EXPECT_EQ(r.verdict, "broken");
}

// The same seed gives the same deals, so the same report; the comparison
// with a given current script says "the rules in force".
TEST(RunPlaytest, SameSeedSameReportAndComparisonWithTheCurrentScript) {
  // The script is compared with itself. Measured against the standard rules it would show extra
  // turns for kings, so the empty effects prove that the given script is the one compared with.
  std::string kings = WithOnPlayed(
      "if (cards[0].value === \"king\") return { extraTurn: true, "
      "activeSuit: cards[0].suit };");
  PlaytestReport a = MustRun(kings, 30, Roomy(), 4, kings);
  PlaytestReport b = MustRun(kings, 30, Roomy(), 4, kings);
  // Comparing the encoded text covers every field that is encoded at once, the summary included.
  EXPECT_EQ(EncodePlaytestReport(a), EncodePlaytestReport(b));
  EXPECT_EQ(a.players, 4);
  EXPECT_TRUE(a.comparison.effects.empty());
  EXPECT_NE(a.summary.find("Compared with the rules in force, it plays as "
                           "before."),
            std::string::npos)
      << a.summary;
  // The other way round: the current rules give the extra turn and the new script does not, so the
  // effect is reported as lost.
  PlaytestReport c = MustRun(Standard(), 30, Roomy(), 4, kings);
  EXPECT_NE(c.summary.find("kings no longer give an extra turn"),
            std::string::npos)
      << c.summary;
}

// Only the comparison is dropped; the new script is still played and judged by its own games. The
// JSON then carries null in place of an object full of zeros.
TEST(RunPlaytest, CurrentScriptThatDoesNotCompileIsNotCompared) {
  PlaytestReport r = MustRun(Standard(), 5, Roomy(), 3, "function (");
  EXPECT_FALSE(r.comparison.available);
  EXPECT_EQ(r.verdict, "ok");
  EXPECT_NE(r.summary.find("The rules in force did not compile, so nothing "
                           "was compared."),
            std::string::npos)
      << r.summary;
  EXPECT_NE(EncodePlaytestReport(r).find(R"("comparison":null)"),
            std::string::npos);
}

// Script errors go into the report, not the server's log; other lines
// still reach the log.
TEST(RunPlaytest, ScriptErrorsStayOutOfTheLog) {
  // onPlayed throws on every call, so a single script error leaking to stderr would make the log
  // differ from the empty string.
  testutil::StderrCapture capture;
  PlaytestReport r = MustRun(WithOnPlayed("throw new Error(\"always\");"), 5);
  std::string log = capture.Finish();
  EXPECT_FALSE(r.errors.empty());
  EXPECT_EQ(log, "");

  testutil::StderrCapture second;
  {
    // A handler that returns false does not take the line, so it goes on to stderr. The inner
    // scope removes the redirect before the capture is read.
    ScopedLogRedirect outer([](std::string_view) { return false; });
    LogLine("plain line");
  }
  EXPECT_NE(second.Finish().find("plain line"), std::string::npos);
}

// Fills a report by hand, without playing, so that every number in the expected text can be traced
// to a line here.
TEST(PlaytestReport, JsonShape) {
  PlaytestReport r;
  r.requested = r.games = 2;
  r.finished = 1;
  r.stalled = 1;
  // Averages are written with one decimal: 12.25 comes out as 12.2 and the 20 below as 20.0.
  r.movesAvg = 12.25;
  r.movesP50 = 12;
  r.movesMax = 400;
  r.errors = {{"onPlayed", "TypeError: x <y>", 3, 2}};
  r.players = 3;
  r.seed = 9;
  r.comparison.available = r.comparison.againstStandard = true;
  r.comparison.statesChecked = 5;
  r.comparison.newlyAllowed = {{"king", 2, 4}};
  // One gained out of three plays is a partial effect, which the summary words as "sevens
  // sometimes now give an extra turn".
  r.comparison.effects = {{"7", "extra_turn", 1, 0, 3}};
  r.comparison.beforeGames = r.comparison.beforeFinished = 2;
  r.comparison.beforeMovesAvg = 20;
  // Sets verdict and summary from the fields above, so it has to come after them and before the
  // encoding. One of two games ended, which gives "warn" here rather than "broken".
  Judge(r);
  EXPECT_EQ(
      EncodePlaytestReport(r),
      R"({"games":2,"requested":2,"finished":1,"stalled":1,)"
      R"("time_limited":false,"moves":{"avg":12.2,"p50":12,"max":400},)"
      R"("errors":[{"hook":"onPlayed","message":"TypeError: x \u003cy\u003e",)"
      R"("count":3,"first_game":2}],"timeouts":0,)"
      R"("rule_effects":{"questions":0,"extra_turns":0,"instant_wins":0},)"
      R"("players":3,"seed":9,"comparison":{"against":"standard",)"
      R"("states_checked":5,"newly_refused":[],)"
      R"("newly_allowed":[{"rank":"king","count":2,"checked":4}],)"
      R"("effects":[{"rank":"7","effect":"extra_turn","gained":1,)"
      R"("lost":0,"plays":3}],)"
      R"("before":{"games":2,"finished":2,"moves_avg":20.0}},)"
      R"("verdict":"warn",)"
      R"("summary":"1 of 2 games ended (12.2 moves on average); 1 never )"
      R"(ended; onPlayed threw 3 times. Compared with the standard )"
      R"(rules, it plays as before except: sevens sometimes now give an )"
      R"(extra turn; kings are allowed 2 times where they were )"
      R"(refused."})");
}

}  // namespace
}  // namespace zelmo::playtest
