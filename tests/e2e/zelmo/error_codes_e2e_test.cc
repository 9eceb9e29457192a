// Version 2 error frames name a code and the table their message named; a
// plain client gets the same text and nothing more. A version 2 "set_rule"
// carries its play-test report beside the player's words, bounded apart,
// and the report comes back in "rules_updated".

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

// The exact bytes of a version 1 error frame: keys in alphabetical order, no spaces, a closing
// newline. Tests compare it with the raw frame, so a stray "code" or "game_id" key fails them too.
std::string V1Error(const std::string& text) {
  return "{\"message\":" + Quote(text) + ",\"type\":\"error\"}\n";
}

// An empty id leaves "game_id" out instead of sending it empty. V2Error("refused", "ab", "no")
// gives {"code":"refused","game_id":"ab","message":"no","type":"error"} and a newline. code and id
// are pasted in as they are, so they must need no JSON escaping; only text goes through Quote.
std::string V2Error(const std::string& code, const std::string& id,
                    const std::string& text) {
  return "{\"code\":\"" + code + "\"" +
         (id.empty() ? "" : ",\"game_id\":\"" + id + "\"") +
         ",\"message\":" + Quote(text) + ",\"type\":\"error\"}\n";
}

// The keys of o, in order, joined by commas.
std::string Keys(const json::object& o) {
  std::string keys;
  for (const auto& kv : o) {
    if (!keys.empty()) keys += ",";
    keys += std::string(kv.key());
  }
  return keys;
}

// The frame before any parsing, for comparing bytes. When no frame comes, the placeholder matches
// no expected frame, so the comparison fails with a readable message.
std::string RawNext(Client& c) {
  return c.ws().Receive(10s).value_or("<nothing>");
}

// A loop at the top level: checking the script runs it into its time limit.
constexpr std::string_view kLoopsAtLoad =
    "while (true) {}\nfunction canPlay() { return true; }\n"
    "function onPlayed() { return {}; }";
// A text that reads like a time-out is still a script's own error.
constexpr std::string_view kThrowsLikeATimeOut =
    "throw new Error(\"script timed out\");\n"
    "function canPlay() { return true; }\nfunction onPlayed() { return {}; }";
// Defines both hooks and runs cleanly, so when a message with this script is refused, the cause
// lies in the sender or in the length of a text.
constexpr std::string_view kPlainRules =
    "function canPlay(cards) { return cards.length === 1; }\n"
    "function onPlayed() { return {}; }";

// extra is raw JSON put in after the description, so it must bring its own leading comma, as in
// ",\"playtest\":5". Left empty, the message has no "playtest" key at all.
std::string SetRuleMsg(const std::string& id, std::string_view player,
                       std::string_view script, std::string_view description,
                       std::string_view extra = "") {
  return Msg("set_rule", id,
             As(player) + ",\"script\":" + Quote(script) +
                 ",\"description\":" + Quote(description) + std::string(extra));
}

class ErrorCodeTest : public ZelmoTest {
 protected:
  // Ann (v2) and Bob (v2) seated, every frame of their joins read; their
  // seat tokens in tokens when asked.
  std::string TwoV2Seats(Client& a, Client& b,
                         std::vector<std::string>* tokens = nullptr) {
    const std::string id = a.Create();
    a.Join(id, "p1", "Ann");
    // A join is answered by update, seat, presence and rules_updated, in that order. Each is read
    // here, since a frame left over would be taken for the reply to a later message.
    a.NextUpdate();
    json::value seatA = a.Next();
    EXPECT_EQ(S(seatA.at("type")), "seat");
    EXPECT_EQ(S(a.Next().at("type")), "presence");
    EXPECT_EQ(S(a.Next().at("type")), "rules_updated");
    b.Join(id, "p2", "Bob");
    b.NextUpdate();
    json::value seatB = b.Next();
    EXPECT_EQ(S(seatB.at("type")), "seat");
    EXPECT_EQ(S(b.Next().at("type")), "presence");
    EXPECT_EQ(S(b.Next().at("type")), "rules_updated");
    // Index 0 is Ann's token and 1 is Bob's, the same numbering as the winner's index, so
    // tokens[w] is the winner's.
    if (tokens != nullptr)
      *tokens = {S(seatA.at("token")), S(seatB.at("token"))};
    // Bob's join also reaches Ann as an update and a presence; both must be read before the table
    // is handed to the test.
    a.NextUpdate();
    EXPECT_EQ(S(a.Next().at("type")), "presence");
    return id;
  }
};

TEST_F(ErrorCodeTest, EachErrorNamesItsCodeAndTableToVersionTwoOnly) {
  Client host(port());
  const std::string id = host.Create();
  host.Join(id, "p1", "Ann");
  host.NextUpdate();
  // Neither connection gets a seat: each join below is refused. The table therefore keeps Ann
  // alone, which the "start with one seat" row depends on.
  Client v2(port(), "/ws?v=2"), v1(port());
  struct Row {
    const char* name;
    std::string message;
    std::string code;  // empty: a message version 1 does not know
    std::string id;
    std::string text;
  };
  // The length rows go one byte past the bound: 65 against 64 for the id, 101 against 100 for the
  // name.
  const Row kRows[] = {
      {"no such table", Msg("join", "ffffffff", As("p9")), "not_found",
       "ffffffff", "game not found"},
      {"player id too long", Msg("join", id, As(std::string(65, 'x'))),
       "too_long", id, "player id too long (at most 64 bytes)"},
      {"player name too long",
       Msg("join", id,
           As("p9") + ",\"player_name\":" + Quote(std::string(101, 'n'))),
       "too_long", id, "player name too long (at most 100 bytes)"},
      {"start with one seat", Msg("start", id), "refused", id,
       "not enough players"},
      {"set_rule from no winner", SetRuleMsg(id, "p1", kPlainRules, "x"),
       "refused", id, "only the winner can propose a new rule"},
      {"rejoin with a wrong token",
       Msg("rejoin", id,
           As("p1") + ",\"token\":" + Quote(std::string(32, '0'))),
       "invalid_token", id, "invalid seat token"},
  };
  for (const Row& r : kRows) {
    v2.Send(r.message);
    EXPECT_EQ(RawNext(v2), V2Error(r.code, r.id, r.text)) << r.name;
    v1.Send(r.message);
    // Version 1 has no "rejoin", so the expected outcome is silence, not an error frame.
    if (r.message.find("\"rejoin\"") != std::string::npos) {
      EXPECT_TRUE(v1.ws().ExpectSilence()) << r.name;  // unknown to v1
    } else {
      EXPECT_EQ(RawNext(v1), V1Error(r.text)) << r.name;
    }
  }
}

TEST_F(ErrorCodeTest, ScriptFaultsOfASetRuleAreCodedFromTheRuntime) {
  Client a(port(), "/ws?v=2"), b(port(), "/ws?v=2");
  const std::string id = TwoV2Seats(a, b);
  const size_t w = WinAGame(a, b, id);
  // The helpers return values, so they can't use ASSERT, and their EXPECT failures don't stop the
  // test. Stop here, before w is used to pick a winner.
  ASSERT_FALSE(HasFailure());
  Client& winner = w == 0 ? a : b;
  const std::string me = w == 0 ? "p1" : "p2";
  struct Row {
    const char* name;
    std::string message;
    std::string code;
  };
  // The winner sends every row, so none is refused for coming from the wrong player. The two
  // time-out rows are a pair: one really runs out of time, the other only throws such words, so a
  // code chosen from the error's text would fail the second. The long texts are one byte over, 501
  // and 2001.
  const Row kRows[] = {
      {"missing hook", SetRuleMsg(id, me, "function canPlay() {}", "x"),
       "script_error"},
      {"runs out of time", SetRuleMsg(id, me, kLoopsAtLoad, "x"), "timed_out"},
      {"throws a time-out's words",
       SetRuleMsg(id, me, kThrowsLikeATimeOut, "x"), "script_error"},
      {"description too long",
       SetRuleMsg(id, me, kPlainRules, std::string(501, 'd')), "too_long"},
      {"report too long",
       SetRuleMsg(id, me, kPlainRules, "x",
                  ",\"playtest\":" + Quote(std::string(2001, 'r'))),
       "too_long"},
  };
  // One winner sends all rows in turn. A failed proposal must not use up the right to propose, or
  // the next row would get "refused" instead of its own code.
  for (const Row& r : kRows) {
    winner.Send(r.message);
    json::value v = winner.Next();
    ASSERT_TRUE(v.is_object()) << r.name;
    EXPECT_EQ(S(v.at("type")), "error") << r.name;
    EXPECT_EQ(S(v.at("code")), r.code) << r.name << ": " << json::serialize(v);
    EXPECT_EQ(S(v.at("game_id")), id) << r.name;
  }
  // An overlong description and an overlong report share the code "too_long"; only the text shows
  // which bound was hit, so the report is sent once more to check it.
  winner.Send(SetRuleMsg(id, me, kPlainRules, "x",
                         ",\"playtest\":" + Quote(std::string(2001, 'r'))));
  EXPECT_EQ(winner.NextError(),
            "play-test report too long (at most 2000 bytes)");
}

TEST_F(ErrorCodeTest, AReportTravelsBesideTheDescriptionOnVersionTwo) {
  Client a(port(), "/ws?v=2"), b(port(), "/ws?v=2");
  const std::string id = TwoV2Seats(a, b);
  const size_t w = WinAGame(a, b, id);
  ASSERT_FALSE(HasFailure());
  // 450 bytes is within the description's 500 and 1500 within the report's 2000, but together they
  // make 1950. Were the report counted with the description, this rule would be refused.
  const std::string words(450, 'w');
  const std::string report(1500, 'r');
  (w == 0 ? a : b)
      .Send(SetRuleMsg(id, w == 0 ? "p1" : "p2", kPlainRules, words,
                       ",\"playtest\":" + Quote(report)));
  for (Client* c : {&a, &b}) {
    json::value v = c->Next();
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(S(v.at("type")), "rules_updated") << json::serialize(v);
    const json::array& rules = v.at("rules").as_array();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(S(rules[0].at("description")), words);
    EXPECT_EQ(S(rules[0].at("playtest")), report);
    // The full key list also shows that nothing else, such as the script, is sent to the players.
    EXPECT_EQ(Keys(rules[0].as_object()), "description,playtest,proposed_by");
  }
  // The update of the next game carries the player's words only.
  a.Send(Msg("start", id));
  const json::object game = a.NextUpdate();
  // rule refers into game, so game has to stay alive as a named local while rule is used.
  const json::object& rule =
      game.at("active_rules").as_array().at(0).as_object();
  EXPECT_EQ(Keys(rule), "description,proposed_by");
}

TEST_F(ErrorCodeTest, VersionOneIgnoresAReportAsAnUnknownKey) {
  Client a(port()), b(port());
  const std::string id = TwoSeats(a, b);
  const size_t w = WinAGame(a, b, id);
  ASSERT_FALSE(HasFailure());
  // Beyond the report's bound, and of a wrong type: both unknown here.
  for (const std::string& extra :
       {",\"playtest\":" + Quote(std::string(3000, 'r')),
        std::string(",\"playtest\":5")}) {
    (w == 0 ? a : b)
        .Send(
            SetRuleMsg(id, w == 0 ? "p1" : "p2", kPlainRules, "short", extra));
    // Both seats' frames are read in each round, so the second round and the closing error check
    // start with nothing left unread.
    for (Client* c : {&a, &b}) {
      json::value v = c->Next();
      ASSERT_TRUE(v.is_object());
      ASSERT_EQ(S(v.at("type")), "rules_updated") << json::serialize(v);
      for (const json::value& r : v.at("rules").as_array())
        EXPECT_EQ(Keys(r.as_object()), "description,proposed_by");
    }
  }
  // The description's own bound still holds for version 1, and its error carries no code.
  Client& winner = w == 0 ? a : b;
  winner.Send(
      SetRuleMsg(id, w == 0 ? "p1" : "p2", kPlainRules, std::string(501, 'd')));
  EXPECT_EQ(RawNext(winner),
            V1Error("rule description too long (at most 500 bytes)"));
}

// With the store: the report is kept with the rule and comes back after a
// kill and restart.
class StoredReportTest : public ErrorCodeTest {
 protected:
  // Used again for the restart below, so the second server opens the same database file.
  Env ServerEnv() override {
    return {{"ZELMO_DB", (dir_.path() / "tables.db").string()}};
  }
  zt::TempDir dir_;
};

TEST_F(StoredReportTest, AReportOutlivesARestart) {
  // Declared outside the block because they are needed after the restart, while the two clients
  // must be gone before the server is killed.
  std::vector<std::string> tokens;
  std::string id;
  size_t w = 0;
  const std::string report = "ok: 200 of 200 games ended";
  {
    Client a(port(), "/ws?v=2"), b(port(), "/ws?v=2");
    id = TwoV2Seats(a, b, &tokens);
    w = WinAGame(a, b, id);
    ASSERT_FALSE(HasFailure());
    (w == 0 ? a : b)
        .Send(SetRuleMsg(id, w == 0 ? "p1" : "p2", kPlainRules, "first",
                         ",\"playtest\":" + Quote(report)));
    // Released after its commit: stored once it is seen.
    EXPECT_EQ(S(a.Next().at("type")), "rules_updated");
    EXPECT_EQ(S(b.Next().at("type")), "rules_updated");
  }
  ::kill(process().pid(), SIGKILL);
  // The old process has to be gone before a new one is started on the same database.
  ASSERT_TRUE(process().WaitExit(5s).has_value());
  server_ = StartServer(ServerEnv());
  ASSERT_TRUE(server_.has_value());
  // Up to 500 tries with 10 ms between them, about five seconds of waiting. Running out is not
  // reported here; the connection below would show it.
  for (int i = 0; i < 500; ++i) {
    auto h = zt::HttpGet(port(), "/healthz");
    if (h.ok() && h->status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  const std::string me = w == 0 ? "p1" : "p2";
  Client back(port(), "/ws?v=2");
  // The winner comes back, not just either seat, because the second rule further down must come
  // from the player entitled to propose.
  back.Send(Msg("rejoin", id, As(me) + ",\"token\":" + Quote(tokens[w])));
  back.NextUpdate();
  EXPECT_EQ(S(back.Next().at("type")), "seat");
  EXPECT_EQ(S(back.Next().at("type")), "presence");
  // What the next game uses: the first rule, with its report.
  json::value pending = back.Next();
  ASSERT_EQ(S(pending.at("type")), "rules_updated");
  EXPECT_EQ(S(pending.at("rules").at(0).at("playtest")), report);
  back.Send(SetRuleMsg(id, me, kPlainRules, "second"));
  json::value v = back.Next();
  ASSERT_EQ(S(v.at("type")), "rules_updated") << json::serialize(v);
  const json::array& rules = v.at("rules").as_array();
  // Two entries: the second proposal is added to the restored one and does not replace it. This
  // must be an ASSERT, as rules[1] is read next.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(S(rules[0].at("playtest")), report);
  // A rule sent without a report has no "playtest" key, rather than an empty one.
  EXPECT_EQ(Keys(rules[1].as_object()), "description,proposed_by");
}

}  // namespace
