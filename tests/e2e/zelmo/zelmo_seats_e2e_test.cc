// Protocol version 2 against the real zelmo program: seat tokens and
// rejoin, presence, bots, away players and idle tables, over real WebSocket
// on loopback, with the timings shortened through the environment.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "net/raw_peer.h"
#include "support/child_process.h"
#include "support/http_test_client.h"
#include "support/ports.h"
#include "support/ws_test_client.h"
#include "v2_e2e_client.h"
#include "zelmo_e2e_fixture.h"

namespace {

using zelmo_e2e::As;
using zelmo_e2e::Env;
using zelmo_e2e::kProbe;
using zelmo_e2e::Msg;
using zelmo_e2e::Quote;
using zelmo_e2e::S;
using zelmo_e2e::Server;
using zelmo_e2e::StartServer;
namespace json = boost::json;
namespace zt = zelmo::testutil;
using namespace std::chrono_literals;

using zelmo_v2_e2e::AwaitEnd;
using zelmo_v2_e2e::AwaitPresence;
using zelmo_v2_e2e::Client;
using zelmo_v2_e2e::kFast;
using zelmo_v2_e2e::Mover;
using zelmo_v2_e2e::NextPlaying;
using zelmo_v2_e2e::PlayToEnd;
using zelmo_v2_e2e::Rejoin;
using zelmo_v2_e2e::SeatOf;
using zelmo_v2_e2e::Seats;

// The standard rules, and a king asks which suit comes next.
constexpr std::string_view kKingAsksScript = R"js(
function canPlay(cards, topCard, state) {
    if (cards.length !== 1) return false;
    var card = cards[0];
    if (state.penaltyCards > 0) return card.value === "7";
    if (state.skipNext) return card.value === "ace";
    if (card.value === "upper") return true;
    return card.suit === state.activeSuit || card.value === topCard.value;
}
function onPlayed(cards, state) {
    var card = cards[0];
    var result = { penaltyCards: 0, skipNext: false, activeSuit: card.suit };
    if (card.value === "7") result.penaltyCards = state.penaltyCards + 2;
    else if (card.value === "ace") result.skipNext = true;
    else if (card.value === "upper") result.activeSuit = state.chosenSuit || card.suit;
    else if (card.value === "king") {
        result.choicePrompt = "Which suit next?";
        result.choiceOptions = ["hearts", "diamonds", "spades", "clubs"];
    }
    return result;
}
function onChoice(choice, state) {
    return { penaltyCards: state.penaltyCards, skipNext: state.skipNext,
             activeSuit: choice };
}
)js";

class SeatsTest : public testing::Test {
 protected:
  void Start(const Env& env = kFast) {
    auto s = StartServer(env);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_.port; }
  zt::ChildProcess& child() { return *server_.child; }

  Server server_;
};

TEST_F(SeatsTest, PlainConnectionSeesNoNewFramesAndItsNewTypesAreIgnored) {
  Start({{"ZELMO_BOT_DELAY_MS", "0"}});
  // The host watches a table of two bots and a plain player, which plays.
  Client host(port()), plain(port(), /*v2=*/false);
  std::string id = host.Create();
  plain.Join(id, "p1");
  plain.Expect("update");
  // A plain connection's rejoin and add_bot are unrecognised types.
  plain.Send(Msg("add_bot", id));
  plain.Send(Rejoin(id, "p1", "00000000000000000000000000000000"));
  plain.ExpectNothingPending();
  for (int i = 0; i < 2; ++i) {
    host.Send(Msg("add_bot", id));
    host.NextOf({"presence"});
  }
  host.Send(Msg("start", id));
  json::object g;
  while (S(g["state"]) != "playing") {
    json::object u = plain.NextOf({"update"});
    ASSERT_FALSE(u.empty());
    g = u["game"].as_object();
  }
  json::object end = PlayToEnd(plain, id, "p1", g);
  ASSERT_FALSE(end.empty());
  for (const std::string& f : plain.frames()) {
    auto v = zelmo::ParseJson(f);
    ASSERT_TRUE(v.ok());
    const std::string type = S(v.value().at("type"));
    EXPECT_TRUE(type == "update" || type == "error") << f;
  }
  // Three seats: no bot came from the plain add_bot.
  EXPECT_EQ(end["players"].as_array().size(), 3u);
}

TEST_F(SeatsTest, SeatAfterJoinAndRejoinInEveryPhase) {
  Start();
  const std::regex hex("[0-9a-f]{32}");
  Client watcher(port());
  std::string id = watcher.Create();
  std::string t1, t2;
  {
    Client a(port()), b(port());
    t1 = a.JoinV2(id, "p1");
    t2 = b.JoinV2(id, "p2");
    EXPECT_TRUE(std::regex_match(t1, hex)) << t1;
    EXPECT_NE(t1, t2);
    // Joining again under the same id sends no token again (none is kept
    // in the clear); t1 still proves the seat below.
    a.Join(id, "p1");
    a.Send(kProbe);
    EXPECT_EQ(S(a.NextOf({"seat", "error"})["type"]), "error");
    // Waiting: a new connection rejoins; the update is its own view.
    Client back(port());
    back.Send(Rejoin(id, "p1", t1));
    json::object u = back.Expect("update");
    EXPECT_EQ(S(u["game"].at("state")), "waiting");
    json::object seat = back.Expect("seat");
    EXPECT_EQ(S(seat["token"]), t1);
    EXPECT_EQ(S(seat["player_id"]), "p1");
    EXPECT_EQ(Seats(back.Expect("presence")),
              (std::vector<std::string>{"p1:human:on", "p2:human:on"}));
    EXPECT_EQ(a.NextError(), "seat taken over by another connection");
  }
  // Playing: both players gone, so the server plays for them both while
  // the watcher looks on; a rejoin mid-game gets the hand back.
  watcher.Send(Msg("start", id));
  ASSERT_TRUE(AwaitPresence(watcher, {"p1:human:off", "p2:human:off"}));
  {
    Client back(port());
    back.Send(Rejoin(id, "p2", t2));
    json::object g = back.Expect("update")["game"].as_object();
    if (S(g["state"]) == "playing") {
      EXPECT_TRUE(SeatOf(g, "p2").at("hand").is_array());
      EXPECT_TRUE(SeatOf(g, "p1").at("hand").is_null());
    }
    EXPECT_EQ(S(back.Expect("seat")["token"]), t2);
  }
  // Ended: the winner rejoins and may still set the rule; tokens survive
  // the rebuild that the next start makes.
  json::object end = AwaitEnd(watcher);
  ASSERT_FALSE(end.empty());
  const std::string winner = S(end["winner"].at("id"));
  const std::string loser = winner == "p1" ? "p2" : "p1";
  Client w(port());
  w.Send(Rejoin(id, winner, winner == "p1" ? t1 : t2));
  EXPECT_EQ(S(w.Expect("update")["game"].at("state")), "ended");
  w.Expect("seat");
  w.Send(Msg("set_rule", id,
             As(winner) + ",\"script\":" + Quote(kKingAsksScript) +
                 ",\"description\":\"kings ask\""));
  json::object r = w.NextOf({"rules_updated", "error"});
  EXPECT_EQ(S(r["type"]), "rules_updated") << w.Last();
  w.Send(Msg("start", id));
  NextPlaying(w);
  Client l(port());
  l.Send(Rejoin(id, loser, loser == "p1" ? t1 : t2));
  json::object g = l.Expect("update")["game"].as_object();
  EXPECT_EQ(S(g["active_rules"].at(0).at("description")), "kings ask");
  l.Expect("seat");
}

TEST_F(SeatsTest, RejoinRefusals) {
  Start();
  Client a(port()), b(port()), plainSeat(port(), false);
  std::string id = a.Create();
  const std::string t1 = a.JoinV2(id, "p1");
  const std::string t2 = b.JoinV2(id, "p2");
  plainSeat.Join(id, "p3");  // seated without a token
  plainSeat.Expect("update");
  struct Case {
    std::string game, player, token, error;
  } cases[] = {
      {"ffffffff", "p1", t1, "game not found"},
      {id, "p1", std::string(32, '0'), "invalid seat token"},
      {id, "p1", t1.substr(0, 31), "invalid seat token"},
      {id, "p1", "", "invalid seat token"},
      {id, "p2", t1, "invalid seat token"},  // another player's seat
      {id, "p3", t1, "invalid seat token"},
      {id, "nobody", t1, "invalid seat token"},
  };
  for (const Case& c : cases) {
    Client x(port());
    x.Send(Rejoin(c.game, c.player, c.token));
    EXPECT_EQ(S(x.Expect("error")["message"]), c.error)
        << c.player << " " << c.token;
    // Refused: not registered, so a move for the seat does nothing.
    x.Send(Msg("draw", id, As(c.player)));
    x.ExpectNothingPending();
  }
  // A token of the wrong type makes the message undecodable.
  Client x(port());
  x.Send(Msg("rejoin", id, As("p1") + ",\"token\":7"));
  x.ExpectNothingPending();
  // Nobody's seat was disturbed.
  a.Send(Msg("start", id));
  a.NextOf({"update"});
  b.NextOf({"update"});
  EXPECT_NE(t2, t1);
}

TEST_F(SeatsTest, TakenOverSeatNoLongerActs) {
  Start();
  Client a(port()), b(port());
  std::string id = a.Create();
  const std::string t1 = a.JoinV2(id, "p1");
  b.JoinV2(id, "p2");
  a.Send(Msg("start", id));
  json::object g = NextPlaying(a);
  Client a2(port());
  a2.Send(Rejoin(id, "p1", t1));
  json::object mine = a2.Expect("update")["game"].as_object();
  EXPECT_EQ(SeatOf(mine, "p1").at("hand"), SeatOf(g, "p1").at("hand"));
  a2.Expect("seat");
  EXPECT_EQ(a.NextError(), "seat taken over by another connection");
  // The old connection's moves for p1 are dropped; the new one's count.
  a.Send(Msg("draw", id, As("p1")));
  a.ExpectNothingPending();
  const std::string mover = Mover(mine);
  a2.Send(Msg("draw", id, As("p1")));
  json::object r = a2.NextOf({"update", "error"});
  if (mover == "p1") {
    EXPECT_EQ(S(r["type"]), "update") << a2.Last();
  } else {
    EXPECT_EQ(S(r["message"]), "not your turn") << a2.Last();
  }
}

TEST_F(SeatsTest, PresenceOnCloseAndAwayTurnPlayed) {
  Start();
  Client a(port()), b(port()), plain(port(), false);
  std::string id = a.Create();
  a.JoinV2(id, "p1");
  EXPECT_EQ(Seats(a.Expect("presence")),
            (std::vector<std::string>{"p1:human:on"}));
  const std::string t2 = b.JoinV2(id, "p2");
  EXPECT_TRUE(AwaitPresence(a, {"p1:human:on", "p2:human:on"}));
  plain.Join(id, "p3");
  EXPECT_TRUE(AwaitPresence(a, {"p1:human:on", "p2:human:on", "p3:human:on"}));
  plain.ws().Close();
  EXPECT_TRUE(AwaitPresence(a, {"p1:human:on", "p2:human:on", "p3:human:off"}));
  b.ws().Close();
  EXPECT_TRUE(
      AwaitPresence(a, {"p1:human:on", "p2:human:off", "p3:human:off"}));
  // p1 moves when it is their turn; the away seats are played for.
  a.Send(Msg("start", id));
  json::object g = NextPlaying(a);
  int awayMoves = 0;
  for (int turn = 0; turn < 6; ++turn) {
    if (Mover(g) == "p1") {
      a.Send(Msg("draw", id, As("p1")));
    } else {
      ++awayMoves;
    }
    json::object u = a.NextOf({"update"});
    ASSERT_FALSE(u.empty());
    g = u["game"].as_object();
    if (S(g["state"]) != "playing") break;
  }
  EXPECT_GT(awayMoves, 0);
  // p2 comes back and presence says so.
  Client back(port());
  back.Send(Rejoin(id, "p2", t2));
  EXPECT_TRUE(AwaitPresence(a, {"p1:human:on", "p2:human:on", "p3:human:off"}));
}

TEST_F(SeatsTest, AddBotChecks) {
  Start();
  Client a(port()), stranger(port());
  std::string id = a.Create();
  stranger.Send(Msg("add_bot", "ffffffff"));
  EXPECT_EQ(stranger.NextError(), "game not found");
  // Not registered at the table: nothing.
  Client other(port());
  std::string otherTable = other.Create();
  stranger.Send(Msg("add_bot", otherTable));
  stranger.ExpectNothingPending();
  a.JoinV2(id, "p1");
  for (int n = 1; n <= 3; ++n) {
    a.Send(Msg("add_bot", id));
    json::object g = a.NextOf({"update"})["game"].as_object();
    const json::object& bot = g["players"].as_array().back().as_object();
    EXPECT_EQ(S(bot.at("id")), "bot-" + std::to_string(n));
    EXPECT_EQ(S(bot.at("name")), "Bot " + std::to_string(n));
    EXPECT_TRUE(bot.at("hand").is_null());
  }
  a.Send(Msg("add_bot", id));
  EXPECT_EQ(a.NextError(), "game full");
  Client b(port());
  std::string id2 = b.Create();
  b.JoinV2(id2, "p1");
  b.Send(Msg("add_bot", id2));
  b.NextOf({"update"});
  b.Send(Msg("start", id2));
  b.NextOf({"update"});
  b.Send(Msg("add_bot", id2));
  EXPECT_EQ(b.NextError(), "game already started");
}

// A test human plays with three bots to the end; then games are played
// until the human wins, who sets a rule that asks a question, and one more
// game runs to the end under it.
TEST_F(SeatsTest, OneHumanAndThreeBotsUnderStandardAndHouseRules) {
  Start({{"ZELMO_BOT_DELAY_MS", "0"}});
  Client a(port());
  std::string id = a.Create();
  a.JoinV2(id, "p1");
  for (int i = 0; i < 3; ++i) {
    a.Send(Msg("add_bot", id));
    a.NextOf({"update"});
  }
  bool ruleSet = false;
  bool askedAndAnswered = false;
  for (int game = 0; game < 40 && !askedAndAnswered; ++game) {
    const size_t from = a.frames().size();
    a.Send(Msg("start", id));
    json::object g = NextPlaying(a);
    json::object end = PlayToEnd(a, id, "p1", g);
    ASSERT_FALSE(end.empty());
    if (ruleSet) {
      // A king's question came up in this game and was answered.
      for (size_t i = from; i < a.frames().size(); ++i) {
        auto v = zelmo::ParseJson(a.frames()[i]);
        if (!v.ok() || S(v.value().at("type")) != "update") continue;
        const json::object& view = v.value().at("game").as_object();
        if (view.contains("pending_choice") &&
            S(view.at("pending_choice").at("prompt")) == "Which suit next?")
          askedAndAnswered = true;
      }
      continue;
    }
    if (S(end["winner"].at("id")) != "p1") continue;
    a.Send(Msg("set_rule", id,
               As("p1") + ",\"script\":" + Quote(kKingAsksScript) +
                   ",\"description\":\"kings ask\""));
    EXPECT_EQ(S(a.NextOf({"rules_updated", "error"})["type"]), "rules_updated");
    ruleSet = true;
  }
  EXPECT_TRUE(ruleSet);
  EXPECT_TRUE(askedAndAnswered);

  EXPECT_EQ(child().Stderr().find("left waiting"), std::string::npos);
}

TEST_F(SeatsTest, FourBotsStartedByAHuman) {
  Start({{"ZELMO_BOT_DELAY_MS", "0"}});
  Client host(port());
  std::string id = host.Create();
  for (int i = 0; i < 4; ++i) {
    host.Send(Msg("add_bot", id));
    host.NextOf({"update"});
  }
  EXPECT_TRUE(AwaitPresence(
      host, {"bot-1:bot:on", "bot-2:bot:on", "bot-3:bot:on", "bot-4:bot:on"}));
  for (int game = 0; game < 2; ++game) {
    host.Send(Msg("start", id));
    json::object end = AwaitEnd(host);
    ASSERT_FALSE(end.empty());
    // The watcher sees no hand but the winner's.
    for (const json::value& p : end["players"].as_array())
      EXPECT_TRUE(p.at("hand").is_null());
    EXPECT_EQ(S(end["winner"].at("id")).substr(0, 4), "bot-");
  }
}

// Rejoins twice with a pause between while nobody is at the table: the
// second view equals the first.
TEST_F(SeatsTest, BotsStopWhenNobodyIsLeft) {
  Start({{"ZELMO_BOT_DELAY_MS", "150"}, {"ZELMO_AWAY_AFTER_MS", "150"}});
  Client a(port());
  std::string id = a.Create();
  const std::string token = a.JoinV2(id, "p1");
  for (int i = 0; i < 2; ++i) {
    a.Send(Msg("add_bot", id));
    a.NextOf({"update"});
  }
  a.Send(Msg("start", id));
  a.NextOf({"update"});
  a.ws().Close();
  std::vector<json::value> seen;
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(1500ms);
    Client back(port());
    back.Send(Rejoin(id, "p1", token));
    seen.push_back(back.Expect("update")["game"]);
    back.Expect("seat");
    // Closes at once, well inside the bots' pause.
  }
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(SeatsTest, IdleTableIsRemoved) {
  Start({{"ZELMO_IDLE_TABLE_MS", "300"}});
  Client keep(port(), false);
  std::string kept = keep.Create();
  keep.Join(kept, "p1");
  keep.Expect("update");
  std::string gone;
  {
    Client c(port(), false);
    gone = c.Create();
    c.Join(gone, "p1");
    c.Expect("update");
  }
  ASSERT_TRUE(child().WaitForStderr("table " + gone + " removed", 10s));
  Client late(port());
  late.Join(gone, "p2");
  EXPECT_EQ(late.NextError(), "game not found");
  late.Send(Rejoin(gone, "p1", std::string(32, '0')));
  EXPECT_EQ(late.NextError(), "game not found");
  auto r = zt::HttpGet(port(), "/api/script?game_id=" + gone);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 404);
  // The table with a live registration stays, however quiet.
  late.Join(kept, "p2");
  EXPECT_EQ(S(late.NextOf({"update"})["game"].at("id")), kept);
  EXPECT_EQ(child().Stderr().find("table " + kept + " removed"),
            std::string::npos);
}

// A peer that completes the upgrade, takes a seat and then never answers a
// ping is closed within the dead-peer limit, and its seat shows as gone.
TEST_F(SeatsTest, DeadPeerIsClosedWithinTheLimit) {
  Start({{"ZELMO_WS_PING_MS", "200"}, {"ZELMO_WS_DEAD_MS", "1000"}});
  Client host(port());
  std::string id = host.Create();
  host.JoinV2(id, "p1");
  zelmo::net::RawPeer peer;
  ASSERT_TRUE(peer.Connect(port()));
  ASSERT_TRUE(peer.Upgrade("/ws?v=2"));
  // One masked text frame (a zero mask leaves the payload as it is).
  const std::string join =
      Msg("join", id, As("p2") + ",\"player_name\":\"Ben\"");
  ASSERT_LT(join.size(), 126u);
  std::string frame = {'\x81', static_cast<char>(0x80 | join.size()), 0, 0, 0,
                       0};
  ASSERT_TRUE(peer.Write(frame + join));
  ASSERT_TRUE(AwaitPresence(host, {"p1:human:on", "p2:human:on"}));
  // The peer waits on its own thread; the host keeps reading meanwhile,
  // which answers the server's pings.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  bool closed = false;
  std::chrono::steady_clock::duration took{};
  std::thread waiter([&] {
    closed = peer.WaitClosed(5s);
    took = std::chrono::steady_clock::now() - start;
    done = true;
  });
  while (!done) (void)host.ws().ExpectSilence(20ms);
  waiter.join();
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(AwaitPresence(host, {"p1:human:on", "p2:human:off"}));
  // The live client, which answers pings by itself, stays.
  host.ExpectNothingPending();
}

}  // namespace
