// "/api/playtest": request checks, the report, the bound on play-tests at
// once, and the client's repair loop against a stand-in model.

#include "zelmo/playtest_route.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "common/json_read.h"
#include "common/json_write.h"
#include "route_test_util.h"
#include "script/script_runtime.h"
#include "support/fake_service_test.h"
#include "zelmo/generate_rule_route.h"

namespace zelmo {
namespace {

using testutil::ChatAnswer;
using testutil::FakeServiceTest;

constexpr char kPlain[] = "text/plain; charset=utf-8";

// The method comes last, unlike in SubmitTo, so that it can default to POST. The service is held
// by reference and must outlive the call.
std::future<net::HttpResponse> Post(PlaytestService& s, std::string body,
                                    std::string method = "POST") {
  return SubmitTo(
      [&s](net::HttpRequest req, net::Responder respond) {
        s.Handle(std::move(req), std::move(respond));
      },
      std::move(method), "/api/playtest", std::move(body));
}

// {"script": script, ...more} with the script written as a JSON string.
std::string Body(std::string_view script, std::string_view more = "") {
  // Body("a", R"("games":2)") gives {"script":"a","games":2}. The script is escaped, but more is
  // inserted as it stands and must be valid JSON members without a leading comma.
  std::string b = R"({"script":)";
  AppendJsonString(b, script);
  if (!more.empty()) b += "," + std::string(more);
  return b + "}";
}

std::string Standard() { return std::string(StandardRulesScript); }

// The inserted return comes first in canPlay, so no card is ever playable, yet the script still
// defines all it needs and installs without error.
std::string RefusingEverything() {
  std::string s = Standard();
  const std::string head = "function canPlay(cards, topCard, state) {\n";
  s.insert(s.find(head) + head.size(), "return false;\n");
  return s;
}

// Checks what every successful answer has in common and returns the parsed report. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value; an unparsable body
// gives an empty object, on which the caller's at() throws.
boost::json::object Report(const net::HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body.back(), '\n');
  Result<boost::json::value> v = ParseJson(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? v->as_object() : boost::json::object{};
}

// Takes the expected text from the script runtime itself, so the cases do not repeat its wording.
// A script that installs after all fails the test here.
std::string InstallError(const std::string& script) {
  auto rt = NewScriptRuntime(script);
  EXPECT_FALSE(rt.ok());
  return rt.ok() ? "" : "invalid script: " + rt.error().message() + "\n";
}

TEST(PlaytestRoute, RefusedRequests) {
  PlaytestService service(2);
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string want;
  };
  // The numeric cases sit just outside the limits: 1 and 5 for 2 to 4 players, 0 and 501 for 1 to
  // 500 games. A missing script is treated like an empty one and gets the runtime's error. In the
  // last case the spaces alone fill the limit, and the 13 bytes of JSON around them push the body
  // over it.
  const Case cases[] = {
      {"GET", "GET", Body(Standard()), 405, "method not allowed\n"},
      {"lower-case post", "post", Body(Standard()), 405,
       "method not allowed\n"},
      {"empty body", "POST", "", 400, "bad request\n"},
      {"not JSON", "POST", "script=x", 400, "bad request\n"},
      {"array", "POST", "[1]", 400, "bad request\n"},
      {"number for the script", "POST", R"({"script":5})", 400,
       "bad request\n"},
      {"text for players", "POST", Body(Standard(), R"("players":"3")"), 400,
       "bad request\n"},
      {"one player", "POST", Body(Standard(), R"("players":1)"), 400,
       "players must be between 2 and 4\n"},
      {"five players", "POST", Body(Standard(), R"("players":5)"), 400,
       "players must be between 2 and 4\n"},
      {"no games", "POST", Body(Standard(), R"("games":0)"), 400,
       "games must be between 1 and 500\n"},
      {"501 games", "POST", Body(Standard(), R"("games":501)"), 400,
       "games must be between 1 and 500\n"},
      {"negative seed", "POST", Body(Standard(), R"("seed":-1)"), 400,
       "seed must not be negative\n"},
      {"top-level loop", "POST", Body("while (true) {}"), 400,
       InstallError("while (true) {}")},
      {"syntax error", "POST", Body("function canPlay( {"), 400,
       InstallError("function canPlay( {")},
      {"no onPlayed", "POST", Body("function canPlay() { return true; }"), 400,
       InstallError("function canPlay() { return true; }")},
      {"no script", "POST", "{}", 400, InstallError("")},
      {"body over the cap", "POST",
       Body(std::string(kMaxGenerateRuleBody, ' ')), 413,
       "request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer is awaited before the next request, so the bound of two play-tests never comes
    // into play here.
    net::HttpResponse r = Post(service, c.body, c.method).get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), kPlain);
    EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  }
}

TEST(PlaytestRoute, ReportWithDefaultsAndWithGivenValues) {
  playtest::PlaytestSettings roomy;  // a loaded machine must not cut it short
  roomy.wall = std::chrono::seconds(60);
  PlaytestService service(2, roomy);
  // With only a script given, the defaults show: 200 games, 3 players and a comparison with the
  // standard rules.
  boost::json::object d = Report(Post(service, Body(Standard())).get());
  EXPECT_EQ(d.at("requested").as_int64(), 200);
  EXPECT_EQ(d.at("games").as_int64(), 200);
  EXPECT_EQ(d.at("players").as_int64(), 3);
  EXPECT_EQ(d.at("verdict").as_string(), "ok");
  EXPECT_EQ(d.at("comparison").at("against").as_string(), "standard");

  // The capital in "Players" shows that keys are matched without regard to case.
  std::string more = R"("Players":2,"games":4,"seed":11,"current_script":)";
  AppendJsonString(more, RefusingEverything());
  boost::json::object g = Report(Post(service, Body(Standard(), more)).get());
  EXPECT_EQ(g.at("games").as_int64(), 4);
  EXPECT_EQ(g.at("players").as_int64(), 2);
  EXPECT_EQ(g.at("seed").as_int64(), 11);
  EXPECT_EQ(g.at("comparison").at("against").as_string(), "current");
  // The current script allows nothing, so any play the submitted one permits counts as newly
  // allowed.
  EXPECT_FALSE(g.at("comparison").at("newly_allowed").as_array().empty());
}

// With room for one play-test, a second one while the first runs is turned
// away at once; once the first has answered there is room again.
TEST(PlaytestRoute, BusyBeyondTheConcurrencyBound) {
  playtest::PlaytestSettings slow;
  // At 2 ms for each canPlay call, some 750 calls use up this time, so the first run ends by the
  // clock and not by finishing its 500 games.
  slow.wall = std::chrono::milliseconds(1500);
  PlaytestService service(1, slow);
  std::string spin = Standard();
  const std::string head = "function canPlay(cards, topCard, state) {\n";
  spin.insert(spin.find(head) + head.size(),
              "var until = Date.now() + 2; while (Date.now() < until) {}\n");
  auto first = Post(service, Body(spin, R"("games":500)"));
  // Sent right after the first Post returns, with no pause, so the only place must already be
  // taken when Handle returns, not when the play-test gets going.
  net::HttpResponse busy = Post(service, Body(Standard())).get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "server busy\n");
  boost::json::object r = Report(first.get());
  EXPECT_TRUE(r.at("time_limited").as_bool());
  // Sent as soon as the first answer is in, so the place must be given back before answering;
  // otherwise this would get 503 and fail the status check in Report.
  Report(Post(service, Body(Standard(), R"("games":2)")).get());
}

// The client's loop: generate, play-test, "broken", one repair round that
// carries the script and the findings, play-test again, "ok".
TEST_F(FakeServiceTest, RepairRoundTurnsABrokenScriptIntoAWorkingOne) {
  // The model's content is itself JSON text, so the script is escaped once here, and the result is
  // passed to ChatAnswer as a plain string.
  auto answer = [](const std::string& script) {
    std::string content = R"({"description":"Kings matter","script":)";
    AppendJsonString(content, script);
    return ChatAnswer(content + "}");
  };
  fake_.Answer(200, answer(RefusingEverything()));
  // The working script is given only to a request that contains this phrase, so the second round
  // can succeed only if the findings really reach the model.
  fake_.AnswerWhenBodyHas("What the play-test found", answer(Standard()));
  RuleGenerationService generator;
  PlaytestService playtests(1);
  // Waits for the answer, since each step of the loop needs the result of the one before.
  auto generate = [&generator](const std::string& body) {
    return SubmitTo(
               [&generator](net::HttpRequest req, net::Responder respond) {
                 generator.HandleGenerateRule(std::move(req),
                                              std::move(respond));
               },
               "POST", "/api/generate-rule", body)
        .get();
  };

  net::HttpResponse g1 = generate(R"({"rule_prompt":"kings matter"})");
  ASSERT_EQ(g1.status, 200) << g1.body;
  // The script is copied into a string within this statement, while the temporary parse result it
  // points into still exists.
  std::string script1(ParseJson(g1.body)->at("script").as_string());
  boost::json::object t1 =
      Report(Post(playtests, Body(script1, R"("games":20)")).get());
  ASSERT_EQ(t1.at("verdict").as_string(), "broken");
  // The summary is passed on word for word as the feedback of the repair request, as a client
  // would do.
  std::string findings(t1.at("summary").as_string());

  std::string repair = R"({"rule_prompt":"kings matter","previous_script":)";
  AppendJsonString(repair, script1);
  repair += R"(,"feedback":)";
  AppendJsonString(repair, findings);
  repair += "}";
  net::HttpResponse g2 = generate(repair);
  ASSERT_EQ(g2.status, 200) << g2.body;
  // One request to the model for each generation; the play-test in between adds none.
  EXPECT_EQ(fake_.requests(), 2);
  Result<boost::json::value> sent = ParseJson(fake_.last().body);
  ASSERT_TRUE(sent.ok());
  // The second message, at index 1, carries the user's text. Parsing has decoded it, so the
  // searches below use real newlines instead of escaped ones.
  std::string user(sent->at("messages").at(1).at("content").as_string());
  EXPECT_NE(user.find("What the play-test found:\n" + findings),
            std::string::npos)
      << user;
  // The failed script must arrive whole and unaltered between the fences, despite being escaped
  // and parsed on the way.
  EXPECT_NE(user.find("```javascript\n" + script1 + "\n```"),
            std::string::npos);

  std::string script2(ParseJson(g2.body)->at("script").as_string());
  boost::json::object t2 =
      Report(Post(playtests, Body(script2, R"("games":20)")).get());
  // Judged by a fresh play-test with the same number of games as the first, so the changed verdict
  // comes from the script.
  EXPECT_EQ(t2.at("verdict").as_string(), "ok");
}

}  // namespace
}  // namespace zelmo
