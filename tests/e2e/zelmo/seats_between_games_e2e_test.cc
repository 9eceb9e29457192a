// Protocol version 2 between and around games, against the real zelmo: a
// late join at an ended table, "leave" in every phase, "remove_bot", the
// removal of a table nobody holds a seat at, the "ping" heartbeat and its
// bound, "rules_updated" after join and rejoin, the overtaken proposal, the
// away countdown in presence, and what a restart keeps of it; and a plain
// /ws client that sees none of it.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "v2_e2e_client.h"
#include "zelmo_e2e_fixture.h"

// Inside the shared namespace, which names the fixture's helpers.
namespace zelmo_v2_e2e {
namespace {

using zelmo_e2e::Server;
using zelmo_e2e::StartServer;

// Bots move at once; an away human only after ten minutes, so that every
// server move for a human seat here comes from a "leave".
const Env kBotsOnly = {{"ZELMO_BOT_DELAY_MS", "5"},
                       {"ZELMO_AWAY_AFTER_MS", "600000"}};

constexpr std::string_view kOvertaken =
    "a new game started before your rule was set; keep it for your next win";

// Any card on any card; no questions.
constexpr std::string_view kAnyCardScript = R"js(
function canPlay(cards, topCard, state) { return cards.length === 1; }
function onPlayed(cards, state) {
    return { penaltyCards: 0, skipNext: false, activeSuit: cards[0].suit };
}
function onChoice(choice, state) { return {}; }
)js";

std::string SetRule(std::string_view id, std::string_view player,
                    std::string_view description) {
  return Msg("set_rule", id,
             As(player) + ",\"script\":" + Quote(kAnyCardScript) +
                 ",\"description\":" + Quote(description));
}

std::string Leave(std::string_view id, std::string_view player) {
  return Msg("leave", id, As(player));
}

std::string RemoveBot(std::string_view id, std::string_view player,
                      std::string_view bot) {
  return Msg("remove_bot", id, As(player) + ",\"bot_id\":" + Quote(bot));
}

std::vector<std::string> SeatIDs(const json::object& g) {
  std::vector<std::string> out;
  for (const json::value& p : g.at("players").as_array())
    out.push_back(S(p.at("id")));
  return out;
}

// A v2 join: update, seat, presence, then the rules of the next game,
// whose rule descriptions are returned; the token in *token.
std::vector<std::string> JoinReadingAll(Client& c, const std::string& id,
                                        std::string_view player,
                                        std::string* token = nullptr,
                                        json::object* view = nullptr) {
  c.Join(id, player);
  json::object u = c.Expect("update");
  if (view != nullptr && !u.empty()) *view = u["game"].as_object();
  const std::string t = S(c.Expect("seat")["token"]);
  if (token != nullptr) *token = t;
  c.Expect("presence");
  json::object rules = c.Expect("rules_updated");
  std::vector<std::string> out;
  if (rules.empty() || !rules["rules"].is_array()) return out;
  for (const json::value& r : rules["rules"].as_array())
    out.push_back(S(r.at("description")));
  return out;
}

// The suite's own connection for games between two humans, whose moves the
// fixture's player makes: version 1 on "/ws", version 2 on "/ws?v=2".
using Seated = zelmo_e2e::Client;

class SeatsBetweenGamesTest : public testing::Test {
 protected:
  void Start(Env env = kBotsOnly) {
    env_ = env;
    auto s = StartServer(env_);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  // A kill and a start on the same settings (the same store).
  void Restart() {
    ::kill(server_.child->pid(), SIGKILL);
    ASSERT_TRUE(server_.child->WaitExit(5s).has_value());
    Start(env_);
    for (int i = 0; i < 500; ++i) {
      auto h = zt::HttpGet(port(), "/healthz");
      if (h.ok() && h->status == 200) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never serving";
  }
  uint16_t port() const { return server_.port; }
  std::string Stderr() { return server_.child->Stderr(); }

  // a seated as p1 beside one bot, and their game played out by a: the
  // table has ended. a's token in *token.
  std::string EndedWithABot(Client& a, std::string* token = nullptr) {
    const std::string id = a.Create();
    JoinReadingAll(a, id, "p1", token);
    a.Send(Msg("add_bot", id));
    a.NextOf({"presence"});
    a.Send(Msg("start", id));
    json::object end = PlayToEnd(a, id, "p1", NextPlaying(a));
    EXPECT_EQ(S(end["state"]), "ended");
    return id;
  }

  // a and b (both of one version) seated as p1 and p2 at table *id and a
  // game played out between them, every frame read; the winner's id.
  std::string PlayedOut(Seated& a, Seated& b, bool v2, std::string* id) {
    *id = a.Create();
    auto join = [&](Seated& c, const char* player) {
      c.Join(*id, player, player);
      c.NextUpdate();
      if (!v2) return;
      EXPECT_EQ(S(c.Next().at("type")), "seat");
      EXPECT_EQ(S(c.Next().at("type")), "presence");
      EXPECT_EQ(S(c.Next().at("type")), "rules_updated");
    };
    join(a, "p1");
    join(b, "p2");
    a.NextUpdate();
    if (v2) {
      EXPECT_EQ(S(a.Next().at("type")), "presence");
    }
    a.Send(Msg("start", *id));
    std::vector<zelmo_e2e::Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
    zelmo_e2e::ReadUpdates(seats);
    return zelmo_e2e::PlayToWinner(seats, *id);
  }

  Env env_;
  Server server_;
};

TEST_F(SeatsBetweenGamesTest, LateJoinIsSeatedForTheNextDeal) {
  Start();
  Client a(port());
  const std::string id = EndedWithABot(a);
  // A late joiner sees the ended table, with its own empty hand.
  Client c(port());
  std::string token;
  json::object late;
  JoinReadingAll(c, id, "p3", &token, &late);
  EXPECT_EQ(S(late["state"]), "ended");
  EXPECT_TRUE(late["winner"].is_object());
  EXPECT_EQ(SeatIDs(late), (std::vector<std::string>{"p1", "bot-1", "p3"}));
  EXPECT_EQ(SeatOf(late, "p3").at("hand_count").as_int64(), 0);
  EXPECT_EQ(SeatOf(late, "p3").at("hand"), json::array());
  json::object seen = a.NextOf({"update"})["game"].as_object();
  EXPECT_TRUE(SeatOf(seen, "p3").at("hand").is_null());
  EXPECT_EQ(
      Seats(a.NextOf({"presence"})),
      (std::vector<std::string>{"p1:human:on", "bot-1:bot:on", "p3:human:on"}));

  // A fourth seat fits, a fifth does not; a plain client is refused as
  // before.
  Client d(port()), e(port()), plain(port(), /*v2=*/false);
  JoinReadingAll(d, id, "p4");
  e.Join(id, "p5");
  EXPECT_EQ(e.NextError(), "game full");
  plain.Join(id, "p6");
  EXPECT_EQ(plain.NextError(), "game already started");

  // The next start deals all four, in join order.
  c.Send(Msg("start", id));
  json::object dealt = NextPlaying(c);
  EXPECT_EQ(SeatIDs(dealt),
            (std::vector<std::string>{"p1", "bot-1", "p3", "p4"}));
  EXPECT_EQ(SeatOf(dealt, "p3").at("hand").as_array().size(), 4u);
  EXPECT_EQ(SeatOf(dealt, "p3").at("hand_count").as_int64(), 4);
}

TEST_F(SeatsBetweenGamesTest, RulesOfTheNextGameAfterEveryJoinAndRejoin) {
  Start();
  Seated a(port(), "/ws?v=2"), b(port(), "/ws?v=2");
  std::string id;
  const std::string winner = PlayedOut(a, b, /*v2=*/true, &id);
  ASSERT_FALSE(winner.empty());
  (winner == "p1" ? a : b).Send(SetRule(id, winner, "anything goes"));
  for (Seated* c : {&a, &b})
    EXPECT_EQ(S(c->Next().at("type")), "rules_updated");
  // What a page that was not there, or reloaded, learns at once.
  Client late(port());
  EXPECT_EQ(JoinReadingAll(late, id, "p3"),
            (std::vector<std::string>{"anything goes"}));
  std::string token;
  Client fourth(port());
  JoinReadingAll(fourth, id, "p4", &token);
  Client back(port());
  back.Send(Rejoin(id, "p4", token));
  back.Expect("update");
  back.Expect("seat");
  back.Expect("presence");
  json::object rules = back.Expect("rules_updated");
  ASSERT_TRUE(rules["rules"].is_array());
  EXPECT_EQ(S(rules["rules"].as_array().at(0).at("description")),
            "anything goes");
  EXPECT_EQ(S(rules["script"]), kAnyCardScript);
}

// The last winner's rule arrives after the loser dealt the next game:
// version 2 is told it was overtaken, version 1 gets its usual refusal.
TEST_F(SeatsBetweenGamesTest, AWinnersRuleAfterTheNextDealIsOvertaken) {
  Start();
  struct Case {
    const char* name;
    const char* path;
    bool v2;
    std::string expected;
  };
  const Case kCases[] = {
      {"v2", "/ws?v=2", true,
       R"({"code":"overtaken","game_id":"ID","message":")" +
           std::string(kOvertaken) + R"(","type":"error"})"},
      {"v1", "/ws", false,
       R"({"message":"only the winner can propose a new rule","type":"error"})"},
  };
  for (const Case& c : kCases) {
    Seated a(port(), c.path), b(port(), c.path);
    std::string id;
    const std::string winner = PlayedOut(a, b, c.v2, &id);
    ASSERT_FALSE(winner.empty()) << c.name;
    Seated& w = winner == "p1" ? a : b;
    Seated& loser = winner == "p1" ? b : a;
    loser.Send(Msg("start", id));
    w.NextUpdate();
    loser.NextUpdate();
    w.Send(SetRule(id, winner, "too late"));
    std::string want = c.expected;
    if (size_t at = want.find("ID"); at != std::string::npos)
      want.replace(at, 2, id);
    EXPECT_EQ(json::serialize(w.Next()), want) << c.name;
    // Nothing was adopted: the loser hears of no rule.
    loser.ExpectNothingPending();
  }
}

// A seat left on a waiting or an ended table goes with its token; the
// others see the table without it.
TEST_F(SeatsBetweenGamesTest, LeaveRemovesTheSeatBetweenGames) {
  Start();
  for (const char* phase : {"waiting", "ended"}) {
    Client a(port()), b(port()), stranger(port());
    std::string id;
    std::vector<std::string> before;
    if (std::string_view(phase) == "waiting") {
      id = a.Create();
      JoinReadingAll(a, id, "p1");
      before = {"p1"};
    } else {
      id = EndedWithABot(a);
      before = {"p1", "bot-1"};
    }
    std::string token;
    JoinReadingAll(b, id, "p2", &token);
    a.NextOf({"update"});
    a.NextOf({"presence"});
    // Only the seat's own connection may give it up.
    stranger.Send(Leave(id, "p2"));
    b.Send(Leave(id, "p1"));
    stranger.ExpectNothingPending();
    a.ExpectNothingPending();
    b.Send(Leave(id, "p2"));
    json::object left = b.Expect("left");
    EXPECT_EQ(json::serialize(left),
              R"({"game_id":")" + id + R"(","player_id":"p2","type":"left"})")
        << phase;
    json::object g = a.Expect("update")["game"].as_object();
    EXPECT_EQ(SeatIDs(g), before) << phase;
    EXPECT_EQ(S(g["state"]), phase);
    if (std::string_view(phase) == "ended") {
      EXPECT_TRUE(g["winner"].is_object());
    }
    EXPECT_EQ(Seats(a.Expect("presence")).size(), before.size()) << phase;
    // The token died with the seat; b hears nothing more of the table.
    b.Send(Rejoin(id, "p2", token));
    EXPECT_EQ(b.NextError(), "invalid seat token") << phase;
    b.ExpectNothingPending();
  }
}

TEST_F(SeatsBetweenGamesTest, LeaveWhilePlayingIsPlayedOutAndRemovedAtTheEnd) {
  Start();
  Client a(port()), b(port());
  const std::string id = a.Create();
  JoinReadingAll(a, id, "p1");
  std::string token;
  JoinReadingAll(b, id, "p2", &token);
  a.Send(Msg("start", id));
  json::object g = NextPlaying(a);
  NextPlaying(b);
  b.Send(Leave(id, "p2"));
  b.Expect("left");
  b.Send(Rejoin(id, "p2", token));
  EXPECT_EQ(b.NextError(), "invalid seat token");
  // The seat stays in the game, away; the server plays it at once (an away
  // seat would wait ten minutes here), and it goes with the game's end.
  json::object end = PlayToEnd(a, id, "p1", g);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(SeatIDs(end), (std::vector<std::string>{"p1"}));
  EXPECT_TRUE(end["winner"].is_object());
  // The next game waits for players: one is not enough.
  a.Send(Msg("start", id));
  EXPECT_EQ(a.NextError(), "not enough players");
}

// A table with no human seat left goes at once; a waiting one gives its
// creator's waiting slot back.
TEST_F(SeatsBetweenGamesTest, TheLastLeaveRemovesTheTable) {
  Env env = kBotsOnly;
  env.emplace_back("ZELMO_MAX_WAITING_TABLES", "1");
  Start(env);
  struct Case {
    const char* name;
    bool playing;  // with a bot, dealt
  };
  for (const Case c : {Case{"waiting", false}, Case{"playing", true}}) {
    Client a(port());
    const std::string id = a.Create();
    JoinReadingAll(a, id, "p1");
    if (c.playing) {
      a.Send(Msg("add_bot", id));
      a.NextOf({"presence"});
      a.Send(Msg("start", id));
      NextPlaying(a);
    }
    a.Send(Leave(id, "p1"));
    a.NextOf({"left"});
    a.Send(Msg("join", id, As("p1")));
    EXPECT_EQ(a.NextError(), "game not found") << c.name;
    // The slot is free again.
    a.Create();
  }
  EXPECT_NE(Stderr().find("removed: every player left"), std::string::npos);
  auto metrics = zt::HttpGet(port(), "/metrics");
  ASSERT_TRUE(metrics.ok());
  for (const char* line : {"zelmo_messages_total{type=\"leave\"} 2\n",
                           "zelmo_tables_removed_total 2\n"})
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line;
}

TEST_F(SeatsBetweenGamesTest, RemoveBotByASeatedHumanOffTheTablesNotPlayed) {
  Start();
  Client a(port()), stranger(port());
  const std::string id = a.Create();
  JoinReadingAll(a, id, "p1");
  for (int i = 0; i < 2; ++i) {
    a.Send(Msg("add_bot", id));
    a.NextOf({"presence"});
  }
  // Not a seated human: dropped without an answer.
  stranger.Send(RemoveBot(id, "p1", "bot-1"));
  stranger.Send(RemoveBot(id, "bot-1", "bot-2"));
  stranger.ExpectNothingPending();
  a.ExpectNothingPending();
  for (const char* notABot : {"bot-9", "p1", ""}) {
    a.Send(RemoveBot(id, "p1", notABot));
    EXPECT_EQ(a.NextError(), "no such bot") << notABot;
  }
  a.Send(RemoveBot(id, "p1", "bot-1"));
  EXPECT_EQ(SeatIDs(a.Expect("update")["game"].as_object()),
            (std::vector<std::string>{"p1", "bot-2"}));
  EXPECT_EQ(Seats(a.Expect("presence")),
            (std::vector<std::string>{"p1:human:on", "bot-2:bot:on"}));
  a.Send(Msg("start", id));
  json::object g = NextPlaying(a);
  a.Send(RemoveBot(id, "p1", "bot-2"));
  EXPECT_EQ(a.NextError(), "game already started");
  json::object end = PlayToEnd(a, id, "p1", g);
  ASSERT_FALSE(end.empty());
  a.Send(RemoveBot(id, "p1", "bot-2"));
  json::object after = a.NextOf({"update"})["game"].as_object();
  EXPECT_EQ(SeatIDs(after), (std::vector<std::string>{"p1"}));
  EXPECT_TRUE(after["winner"].is_object());  // even when the bot won
}

TEST_F(SeatsBetweenGamesTest, PingIsAnsweredAtMostFourTimesASecond) {
  Start();
  Client a(port());
  a.Send(R"({"type":"ping"})");
  EXPECT_EQ(json::serialize(a.Expect("pong")), R"({"type":"pong"})");
  // The window that ping opened has room for three more.
  for (int i = 0; i < 20; ++i) a.Send(R"({"TYPE":"ping"})");
  for (int i = 0; i < 3; ++i) a.Expect("pong");
  a.ExpectNothingPending();
  std::this_thread::sleep_for(1100ms);
  a.Send(R"({"type":"ping","game_id":"ffffffff"})");
  a.Expect("pong");
  a.ExpectNothingPending();
}

TEST_F(SeatsBetweenGamesTest, PresenceCountsDownToAnAwaySeatsServerMove) {
  Start({{"ZELMO_BOT_DELAY_MS", "5"}, {"ZELMO_AWAY_AFTER_MS", "2000"}});
  auto a = std::make_unique<Client>(port());
  auto b = std::make_unique<Client>(port());
  const std::string id = a->Create();
  std::string tokens[2];
  JoinReadingAll(*a, id, "p1", &tokens[0]);
  JoinReadingAll(*b, id, "p2", &tokens[1]);
  a->Send(Msg("start", id));
  const std::string mover = Mover(NextPlaying(*a));
  NextPlaying(*b);
  // The seat to move goes away; the one that stays sees the countdown.
  std::unique_ptr<Client>& gone = mover == "p1" ? a : b;
  std::unique_ptr<Client>& stays = mover == "p1" ? b : a;
  const std::string stayer = mover == "p1" ? "p2" : "p1";
  gone.reset();
  auto countdown = [&](const json::object& presence) -> int64_t {
    for (const json::value& p : presence.at("players").as_array()) {
      const bool is = S(p.at("id")) == mover;
      EXPECT_EQ(p.as_object().contains("auto_move_in_ms"), is)
          << json::serialize(presence);
      if (is && p.as_object().contains("auto_move_in_ms"))
        return p.at("auto_move_in_ms").as_int64();
    }
    return -1;
  };
  const int64_t first = countdown(stays->NextOf({"presence"}));
  EXPECT_GT(first, 1000);
  EXPECT_LE(first, 2000);
  // Asked again later (a rejoin gets presence in any case): less is left.
  std::this_thread::sleep_for(500ms);
  Client again(port());
  again.Send(Rejoin(id, stayer, tokens[stayer == "p1" ? 0 : 1]));
  again.Expect("update");
  again.Expect("seat");
  const int64_t later = countdown(again.Expect("presence"));
  EXPECT_GT(later, 0);
  EXPECT_LE(later, first - 400);
  // The server moves; the presence after it counts down only if the away
  // seat is to move again.
  json::object moved = again.NextOf({"update"})["game"].as_object();
  json::object after = again.NextOf({"presence"});
  bool counting = false;
  for (const json::value& p : after.at("players").as_array())
    counting = counting || p.as_object().contains("auto_move_in_ms");
  EXPECT_EQ(counting, Mover(moved) == mover) << json::serialize(after);
}

// A plain client's new types are unknown ones, and it gets nothing new.
TEST_F(SeatsBetweenGamesTest, PlainClientSeesNoneOfIt) {
  Start();
  Client host(port()), plain(port(), /*v2=*/false);
  const std::string id = host.Create();
  JoinReadingAll(host, id, "p1");
  plain.Join(id, "p2");
  plain.Expect("update");
  plain.ExpectNothingPending();  // no seat, presence or rules
  host.NextOf({"presence"});
  host.Send(Msg("add_bot", id));
  host.NextOf({"presence"});
  plain.Expect("update");
  plain.Send(R"({"type":"ping"})");
  plain.Send(Leave(id, "p2"));
  plain.Send(RemoveBot(id, "p2", "bot-1"));
  plain.ExpectNothingPending();
  // Nothing changed at the table: the v2 host heard of nothing.
  host.ExpectNothingPending();
  for (const std::string& f : plain.frames()) {
    auto v = zelmo::ParseJson(f);
    ASSERT_TRUE(v.ok());
    const std::string type = S(v.value().at("type"));
    EXPECT_TRUE(type == "update" || type == "error") << f;
  }
}

// A restart keeps a seat taken between games, and a seat left during a
// game, which the server still plays out and removes at its end.
TEST_F(SeatsBetweenGamesTest, ARestartKeepsLateAndLeftSeats) {
  zt::TempDir dir("zelmo_seats_");
  Env env = kBotsOnly;
  env.emplace_back("ZELMO_DB", (dir.path() / "tables.db").string());
  Start(env);
  std::string id, tokenA, tokenC;
  {
    Client a(port()), c(port());
    id = EndedWithABot(a, &tokenA);
    JoinReadingAll(c, id, "p3", &tokenC);
  }
  Restart();
  {
    Client c(port());
    c.Send(Rejoin(id, "p3", tokenC));
    json::object g = c.Expect("update")["game"].as_object();
    EXPECT_EQ(S(g["state"]), "ended");
    EXPECT_EQ(SeatIDs(g), (std::vector<std::string>{"p1", "bot-1", "p3"}));
    EXPECT_EQ(SeatOf(g, "p3").at("hand"), json::array());
    c.Send(Msg("start", id));
    EXPECT_EQ(SeatOf(NextPlaying(c), "p3").at("hand_count").as_int64(), 4);
    c.Send(Leave(id, "p3"));
    c.NextOf({"left"});
  }
  Restart();
  Client a(port()), c(port());
  c.Send(Rejoin(id, "p3", tokenC));
  EXPECT_EQ(c.NextError(), "invalid seat token");
  a.Send(Rejoin(id, "p1", tokenA));
  json::object g = a.Expect("update")["game"].as_object();
  EXPECT_EQ(SeatIDs(g), (std::vector<std::string>{"p1", "bot-1", "p3"}));
  json::object end = PlayToEnd(a, id, "p1", g);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(SeatIDs(end), (std::vector<std::string>{"p1", "bot-1"}));
}

}  // namespace
}  // namespace zelmo_v2_e2e
