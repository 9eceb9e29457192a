// The version 2 wire bytes, seat tokens, settings and bot seat names.

#include "hub/seat_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "hub/seat_token.h"
#include "hub/table_seats.h"

namespace zelmo::hub {
namespace {

TEST(SeatMessagesTest, SeatAndPresenceBytes) {
  // Whole frames are compared, so key order counts: the keys come out alphabetically, with "type"
  // last here, and a newline ends the frame.
  EXPECT_EQ(EncodeSeat("ab12cd34", "p1", "0123456789abcdef0123456789abcdef"),
            R"({"game_id":"ab12cd34","player_id":"p1",)"
            R"("token":"0123456789abcdef0123456789abcdef","type":"seat"})"
            "\n");
  EXPECT_EQ(EncodePresence("g", {{"p1", false, true, {}},
                                 {"bot-1", true, true, {}},
                                 {"p<3>&", false, false, 1250}}),
            R"({"game_id":"g","players":[)"
            R"({"bot":false,"connected":true,"id":"p1"},)"
            R"({"bot":true,"connected":true,"id":"bot-1"},)"
            R"({"auto_move_in_ms":1250,"bot":false,"connected":false,)"
            R"("id":"p\u003c3\u003e\u0026"}],)"
            R"("type":"presence"})"
            "\n");
  EXPECT_EQ(EncodeLeft("ab12cd34", "p<1>"),
            R"({"game_id":"ab12cd34","player_id":"p\u003c1\u003e",)"
            R"("type":"left"})"
            "\n");
  EXPECT_EQ(EncodePong(), "{\"type\":\"pong\"}\n");
  EXPECT_EQ(EncodePresence("g", {}),
            "{\"game_id\":\"g\",\"players\":[],\"type\":\"presence\"}\n");
  // Inside the raw string the \" and \n are the escapes as sent, two characters each; the "\n"
  // after it is the real newline that ends the frame.
  EXPECT_EQ(EncodeSeat("\"g\"", "p\n", "t"),
            R"({"game_id":"\"g\"","player_id":"p\n","token":"t","type":"seat"})"
            "\n");
}

TEST(SeatMessagesTest, RejoinToken) {
  struct Case {
    const char* text;
    // Two outcomes must stay apart: an empty string means the message was read but carried no
    // token (key missing or null), while nullopt means it was refused, for a token of the wrong
    // type or text that is no JSON object.
    std::optional<std::string> token;
  } cases[] = {
      {R"({"type":"rejoin","token":"abc"})", "abc"},
      {R"({"TOKEN":"x","token":"y"})", "y"},  // any case, the later wins
      {R"({"type":"rejoin"})", ""},
      {R"({"token":null})", ""},
      {R"({"token":5})", std::nullopt},
      {R"({"token":["a"]})", std::nullopt},
      {R"(["token"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeRejoinToken(c.text), c.token) << c.text;
}

TEST(SeatTokenTest, FreshHexTokensComparedWhole) {
  // regex_match must cover the whole string, so this asks for exactly 32 lower-case hex digits.
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = NewSeatToken();
    EXPECT_TRUE(std::regex_match(t, hex)) << t;
    seen.insert(t);
  }
  // The set drops repeats, so a size of 200 shows that no two tokens were equal.
  EXPECT_EQ(seen.size(), 200u);
  const std::string t = *seen.begin();
  EXPECT_TRUE(SameSeatToken(t, std::string(t)));
  std::string last = t;
  // Swapping '0' for '1' and anything else for '0' always changes the digit and keeps the token
  // well formed. With one copy changed at the end and one at the front, a comparison that skips
  // either end fails.
  last.back() = last.back() == '0' ? '1' : '0';
  std::string first = t;
  first.front() = first.front() == '0' ? '1' : '0';
  for (const std::string& other : {last, first, t.substr(0, 31), t + "0",
                                   std::string(), std::string(32, '\0')})
    EXPECT_FALSE(SameSeatToken(t, other)) << other;
  EXPECT_TRUE(SameSeatToken("", ""));
}

TEST(SeatSettingsTest, EnvironmentAndDefaults) {
  using std::chrono::milliseconds;
  const char* names[] = {"ZELMO_BOT_DELAY_MS", "ZELMO_AWAY_AFTER_MS",
                         "ZELMO_IDLE_TABLE_MINUTES", "ZELMO_IDLE_TABLE_MS"};
  // Values inherited from the shell would otherwise hide the defaults.
  for (const char* n : names) unsetenv(n);
  SeatSettings d = SeatSettings::FromEnv();
  EXPECT_EQ(d.botDelay, milliseconds(800));
  EXPECT_EQ(d.awayAfter, milliseconds(30000));
  EXPECT_EQ(d.idleAfter, milliseconds(3600000));
  EXPECT_EQ(d.SweepInterval(), milliseconds(60000));

  // Zero is a valid delay and must not be taken for an unset variable.
  setenv("ZELMO_BOT_DELAY_MS", "0", 1);
  setenv("ZELMO_AWAY_AFTER_MS", "-5", 1);  // malformed: default
  setenv("ZELMO_IDLE_TABLE_MINUTES", "2", 1);
  SeatSettings s = SeatSettings::FromEnv();
  EXPECT_EQ(s.botDelay, milliseconds(0));
  EXPECT_EQ(s.awayAfter, milliseconds(30000));
  EXPECT_EQ(s.idleAfter, milliseconds(120000));
  EXPECT_EQ(s.SweepInterval(), milliseconds(30000));

  // Trailing text spoils the whole value: the result is the default 30000, not 12.
  setenv("ZELMO_AWAY_AFTER_MS", "12x", 1);
  // The minutes variable is still 2 here, so a result of 2 ms instead of 120000 shows which one is
  // preferred.
  setenv("ZELMO_IDLE_TABLE_MS", "2", 1);  // the finer one wins
  s = SeatSettings::FromEnv();
  EXPECT_EQ(s.awayAfter, milliseconds(30000));
  EXPECT_EQ(s.idleAfter, milliseconds(2));
  // The sweep interval is no fixed share of idleAfter: one hour gives 60 s, two minutes give 30 s,
  // and 2 ms gives 1 ms, not zero.
  EXPECT_EQ(s.SweepInterval(), milliseconds(1));
  // The environment belongs to the whole process, so values left behind would reach later tests.
  for (const char* n : names) unsetenv(n);
}

TEST(BotSeatTest, SmallestFreeNumber) {
  struct Case {
    std::vector<std::string> taken;
    const char* id;
    const char* name;
  } cases[] = {
      {{}, "bot-1", "Bot 1"},
      {{"p1", "bot-1"}, "bot-2", "Bot 2"},
      {{"bot-1", "bot-3"}, "bot-2", "Bot 2"},
      {{"bot-2", "bot-1", "bot-3"}, "bot-4", "Bot 4"},
      {{"Bot-1", "bot-01"}, "bot-1", "Bot 1"},
  };
  // Gaps are filled whatever the order of the ids, and ids match exactly: "Bot-1" and "bot-01"
  // leave "bot-1" free.
  for (const Case& c : cases) {
    botSeat b = NextBotSeat(c.taken);
    EXPECT_EQ(b.id, c.id);
    EXPECT_EQ(b.name, c.name);
  }
}

}  // namespace
}  // namespace zelmo::hub
