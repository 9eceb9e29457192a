// "/metrics" after real games: it parses as the exposition format, holds
// the expected series with the expected counts, names no table or player,
// and counts a script that ran out of time.

#include <map>

#include "e2e/zelmo/store_e2e_fixture.h"
#include "exposition_parser.h"

namespace {

using namespace zelmo_e2e;
namespace mt = zelmo::testutil;

class MetricsTest : public ZelmoTest {
 protected:
  std::map<std::string, double> Scrape() {
    auto reply = zt::HttpGet(port(), "/metrics");
    EXPECT_TRUE(reply.ok());
    if (!reply.ok()) return {};
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    body_ = reply->body;
    auto parsed = mt::ParseExposition(body_);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << body_;
    return parsed.ok() ? mt::SeriesValues(*parsed)
                       : std::map<std::string, double>{};
  }
  std::string body_;
};

TEST_F(MetricsTest, ExpectedSeriesAfterAScriptedGame) {
  Client a(port()), b(port());
  const std::string id = TwoSeats(a, b);
  const size_t w = WinAGame(a, b, id);
  // One refused move: the game is over.
  a.Send(Msg("draw", id, As("p1")));
  EXPECT_EQ(a.NextError(), "game not in playing state");
  a.Send(R"({"type":"made-up"})");
  a.ExpectNothingPending();  // a join of a missing table: refused as well
  (void)w;

  auto series = Scrape();
  const double plays = series["zelmo_messages_total{type=\"play\"}"];
  const double draws = series["zelmo_messages_total{type=\"draw\"}"];
  EXPECT_GT(plays, 0);
  struct Row {
    const char* series;
    double want;
  };
  const Row kRows[] = {
      {"zelmo_messages_total{type=\"create\"}", 1},
      {"zelmo_messages_total{type=\"join\"}", 3},  // two seats and a probe
      {"zelmo_messages_total{type=\"start\"}", 1},
      {"zelmo_messages_total{type=\"other\"}", 1},
      {"zelmo_messages_total{type=\"set_rule\"}", 0},
      {"zelmo_refused_moves_total{type=\"draw\"}", 1},
      {"zelmo_refused_moves_total{type=\"join\"}", 1},
      {"zelmo_refused_moves_total{type=\"play\"}", 0},
      {"zelmo_tables{phase=\"ended\"}", 1},
      {"zelmo_tables{phase=\"playing\"}", 0},
      {"zelmo_tables{phase=\"waiting\"}", 0},
      {"zelmo_connections", 2},
      // Every play asks canPlay once; the standard rules never fail.
      {"zelmo_script_calls_total{hook=\"canPlay\",outcome=\"ok\"}", plays},
      {"zelmo_script_call_seconds_count{hook=\"canPlay\"}", plays},
      {"zelmo_script_calls_total{hook=\"canPlay\",outcome=\"timed_out\"}", 0},
      // The first card and each played card.
      {"zelmo_script_calls_total{hook=\"onPlayed\",outcome=\"ok\"}", plays + 1},
      {"zelmo_script_calls_total{hook=\"onPlayed\",outcome=\"error\"}", 0},
      {"zelmo_message_handling_seconds_count", 1 + 3 + 1 + 1 + plays + draws},
      {"zelmo_rule_generations_total{outcome=\"ok\"}", 0},
      {"zelmo_rule_generation_seconds_count", 0},
      {"zelmo_store_write_seconds_count", 0},
      {"zelmo_dropped_slow_receivers_total", 0},
  };
  for (const Row& r : kRows) {
    auto it = series.find(r.series);
    ASSERT_NE(it, series.end()) << r.series << " missing\n" << body_;
    EXPECT_EQ(it->second, r.want) << r.series;
  }
  EXPECT_GT(series["zelmo_message_handling_seconds_sum"], 0);
  // Nothing names a table or a player.
  for (std::string_view secret : {std::string_view(id), std::string_view("Ann"),
                                  std::string_view("p1")}) {
    EXPECT_EQ(body_.find(secret), std::string::npos) << secret;
  }
}

TEST_F(MetricsTest, CountsAScriptThatTimesOut) {
  Client a(port()), b(port());
  std::string answer;
  PlayFirstCardUnder(a, b,
                     "function canPlay() { for (;;) {} }\n"
                     "function onPlayed() { return {}; }\n",
                     "think forever", &answer);
  // A call cut off counts as a refusal.
  EXPECT_EQ(answer, "cannot play these cards");

  auto series = Scrape();
  EXPECT_EQ(series["zelmo_script_calls_total{hook=\"canPlay\",outcome="
                   "\"timed_out\"}"],
            1);
  EXPECT_EQ(series["zelmo_refused_moves_total{type=\"play\"}"], 1);
  // The rule's script was checked once, and passed.
  EXPECT_EQ(
      series["zelmo_script_calls_total{hook=\"validate\",outcome=\"ok\"}"], 1);
  // The cut-off call took the whole bound.
  EXPECT_GE(series["zelmo_script_call_seconds_sum{hook=\"canPlay\"}"], 0.1);
  EXPECT_EQ(series["zelmo_script_call_seconds_bucket{hook=\"canPlay\",le="
                   "\"0.05\"}"],
            series["zelmo_script_call_seconds_count{hook=\"canPlay\"}"] - 1);
}

// A script that throws the text of a limit made a script error: the
// outcome is the runtime's code, not the text.
TEST_F(MetricsTest, AThrownLimitTextIsAScriptError) {
  Client a(port()), b(port());
  std::string answer;
  PlayFirstCardUnder(
      a, b,
      "function canPlay() { throw 'script timed out after 1 ms'; }\n"
      "function onPlayed() { return {}; }\n",
      "pretend to time out", &answer);
  EXPECT_EQ(answer, "cannot play these cards");

  auto series = Scrape();
  EXPECT_EQ(
      series["zelmo_script_calls_total{hook=\"canPlay\",outcome=\"error\"}"],
      1);
  EXPECT_EQ(series["zelmo_script_calls_total{hook=\"canPlay\",outcome="
                   "\"timed_out\"}"],
            0);
}

}  // namespace
