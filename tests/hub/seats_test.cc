// Server moves at the hub, stepped by hand: one inline shard whose delayed
// tasks run only when the test says so, and connections that asked for
// protocol version 2.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json_read.h"
#include "hub/hub.h"
#include "hub/rules_thread.h"
#include "hub_test_peer.h"
#include "support/fake_conn.h"
#include "support/messages.h"
#include "support/stderr_capture.h"

namespace zelmo::hub {
namespace {

using testutil::FakeConn;

// A connection that asked for protocol version 2.
std::shared_ptr<FakeConn> NewV2Conn(uint64_t id) {
  return std::make_shared<FakeConn>(id, "2");
}

// Nothing can ever be played.
constexpr std::string_view kNothingPlays = R"js(
function canPlay(cards, topCard, state) { return false; }
function onPlayed(cards, state) { return {}; }
)js";

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Server moves are due at once.
SeatSettings NoDelays() {
  SeatSettings s;
  s.botDelay = std::chrono::milliseconds(0);
  s.awayAfter = std::chrono::milliseconds(0);
  return s;
}

class SeatsTest : public testing::Test {
 protected:
  explicit SeatsTest(SeatSettings settings = NoDelays())
      : hub(std::vector<ShardRunner*>{&runner}, OffloadFn(), HubLimits(),
            clock) {
    hub.EnableTimers(settings);
  }

  void Send(const std::shared_ptr<FakeConn>& conn, const std::string& text) {
    std::optional<wsMessage> m = DecodeWsMessage(text);
    ASSERT_TRUE(m.has_value()) << text;
    // As the "/ws" callbacks do for a version 2 connection.
    if (m->Type == "rejoin") m->Token = DecodeRejoinToken(text).value();
    hub.handle(conn, *m);
  }
  std::string Msg(std::string_view type, std::string_view extra = "") {
    return testutil::Msg(type, id, extra);
  }

  // A table with p1 (on conn a) and one bot, dealt, the bot to move, under
  // script.
  void BotToMove(std::string_view script) {
    Send(a, R"({"type":"create"})");
    id = std::string(
        ParseJson(a->frames.at(0)).value().at("game_id").as_string());
    HubTestPeer::table(hub, id).game = NewGame(id, std::string(script)).value();
    Send(a, Msg("join", R"(,"player_id":"p1","player_name":"Ann")"));
    Send(a, Msg("add_bot"));
    Send(a, Msg("start"));
    Game& g = HubTestPeer::game(hub, id);
    g.CurrentPlayer = 1;
    g.PendingChoice.reset();
  }

  // The seat token conn was given for p1.
  std::string Token(const FakeConn& conn) {
    std::string token;
    for (const std::string& f : conn.frames) {
      auto v = ParseJson(f).value();
      if (v.at("type").as_string() == "seat")
        token = std::string(v.at("token").as_string());
    }
    return token;
  }
  // conn takes p1's seat, which schedules the next server move.
  void Rejoin(const std::shared_ptr<FakeConn>& conn) {
    Send(conn,
         Msg("rejoin", R"(,"player_id":"p1","token":")" + Token(*a) + "\""));
  }

  std::string Mover() {
    Game& g = HubTestPeer::game(hub, id);
    return g.Players[g.CurrentPlayer]->ID;
  }

  FakeClock clock;
  InlineRunner runner;
  Hub hub;
  std::shared_ptr<FakeConn> a = NewV2Conn(1);
  std::string id;
};

TEST_F(SeatsTest, BotThatCanNeitherPlayNorDrawIsLoggedOnceAndLeft) {
  zelmo::testutil::StderrCapture log;
  BotToMove(kNothingPlays);
  {
    Game& g = HubTestPeer::game(hub, id);
    g.Deck.clear();  // and the pile holds only its top card: no draw
    g.DiscardPile.resize(1);
  }
  Rejoin(a);
  for (int i = 0; i < 5; ++i) runner.RunDelayed();
  EXPECT_TRUE(log.WaitFor("no move of bot-1 was accepted; left waiting",
                          std::chrono::seconds(2)));
  EXPECT_EQ(Count(log.Text(), "left waiting"), 1u) << log.Text();
  EXPECT_EQ(Mover(), "bot-1");
}

TEST_F(SeatsTest, NoServerMoveOnceEveryoneHasLeft) {
  BotToMove(StandardRulesScript);
  Rejoin(a);
  hub.removeConn(a);  // the only registration goes
  for (int i = 0; i < 3; ++i) runner.RunDelayed();
  EXPECT_EQ(Mover(), "bot-1");
  // Someone is back: the bot moves again.
  Rejoin(NewV2Conn(2));
  runner.RunDelayed();
  EXPECT_EQ(Mover(), "p1");
}

std::vector<std::string> SeatIDs(const Game& g) {
  std::vector<std::string> out;
  for (const auto& p : g.Players) out.push_back(p->ID);
  return out;
}

// Seats that leave an ended game take their place with them: the turn
// still names the seat it named, the winner stays shown after its seat
// went, a connection that left lists the table no more, and a late seat
// comes after those still there.
TEST_F(SeatsTest, LeavingAnEndedGameKeepsItsTurnAndWinner) {
  std::shared_ptr<FakeConn> b = NewV2Conn(2), c = NewV2Conn(3),
                            d = NewV2Conn(4);
  Send(a, R"({"type":"create"})");
  id =
      std::string(ParseJson(a->frames.at(0)).value().at("game_id").as_string());
  const std::pair<std::shared_ptr<FakeConn>*, const char*> seats[] = {
      {&a, "p1"}, {&b, "p2"}, {&c, "p3"}};
  for (const auto& [conn, player] : seats)
    Send(*conn, Msg("join", std::string(R"(,"player_id":")") + player + "\""));
  Send(a, Msg("start"));
  Game& g = HubTestPeer::game(hub, id);
  g.State = std::string(kStateEnded);
  g.Winner = g.Players[1].get();
  g.CurrentPlayer = 2;
  g.PendingChoice.reset();

  Send(a, Msg("leave", R"(,"player_id":"p1")"));
  EXPECT_EQ(ParseJson(a->frames.back()).value().at("type"), "left");
  EXPECT_EQ(SeatIDs(g), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(g.Players[g.CurrentPlayer]->ID, "p3");
  Send(b, Msg("leave", R"(,"player_id":"p2")"));
  EXPECT_EQ(SeatIDs(g), (std::vector<std::string>{"p3"}));
  ASSERT_NE(g.Winner, nullptr);
  EXPECT_EQ(g.Winner->ID, "p2");
  EXPECT_EQ(g.CurrentPlayer, 0);
  EXPECT_EQ(HubTestPeer::connIndexSize(hub), 1u);  // c's alone

  Send(d, Msg("join", R"(,"player_id":"p4","player_name":"Dee")"));
  EXPECT_EQ(SeatIDs(g), (std::vector<std::string>{"p3", "p4"}));
  Send(c, Msg("start"));
  Game& next = HubTestPeer::game(hub, id);
  EXPECT_EQ(next.State, kStatePlaying);
  EXPECT_EQ(SeatIDs(next), (std::vector<std::string>{"p3", "p4"}));
  EXPECT_EQ(next.Players[1]->Hand.size(), 4u);
}

// A seat left during the game that the server then plays to a win: the seat
// goes in the update that shows the end, and the winner shown is still it
// (Winner no longer points into the seats), up to the next deal.
TEST_F(SeatsTest, ASeatLeftDuringTheGameThatWinsStaysTheWinnerShown) {
  std::shared_ptr<FakeConn> b = NewV2Conn(2);
  Send(a, R"({"type":"create"})");
  id =
      std::string(ParseJson(a->frames.at(0)).value().at("game_id").as_string());
  Send(a, Msg("join", R"(,"player_id":"p1","player_name":"Ann")"));
  Send(b, Msg("join", R"(,"player_id":"p2","player_name":"Bob")"));
  Send(a, Msg("start"));
  {
    Game& g = HubTestPeer::game(hub, id);
    g.Players[1]->Hand = {Card{"hearts", "9"}};
    g.DiscardPile = {Card{"hearts", "8"}};
    g.ActiveSuit = "hearts";
    g.PenaltyCards = 0;
    g.SkipNext = false;
    g.CurrentPlayer = 1;
    g.PendingChoice.reset();
  }
  Send(b, Msg("leave", R"(,"player_id":"p2")"));
  a->frames.clear();
  runner.RunDelayed();  // the server plays p2's last card

  Game& g = HubTestPeer::game(hub, id);
  EXPECT_EQ(g.State, kStateEnded);
  EXPECT_EQ(SeatIDs(g), std::vector<std::string>{"p1"});
  ASSERT_NE(g.Winner, nullptr);
  EXPECT_EQ(g.Winner->ID, "p2");
  std::string update;
  for (const std::string& f : a->frames)
    if (f.find(R"("type":"update")") != std::string::npos) update = f;
  ASSERT_FALSE(update.empty());
  auto game = ParseJson(update).value().at("game");
  EXPECT_EQ(game.at("winner").at("id"), "p2");
  EXPECT_EQ(game.at("players").as_array().size(), 1u);
  EXPECT_EQ(game.at("wins").at("p2"), 1);
  // The next deal drops the departed winner; p1 alone cannot play.
  Send(a, Msg("start"));
  EXPECT_EQ(HubTestPeer::game(hub, id).Winner, nullptr);
}

// Away players and idle tables on a clock the test steps: each happens
// exactly when its time has passed, not a millisecond before.
SeatSettings Stepped() {
  SeatSettings s;
  s.botDelay = std::chrono::milliseconds(800);
  s.awayAfter = std::chrono::seconds(30);
  s.idleAfter = std::chrono::seconds(60);
  return s;
}

class SteppedSeatsTest : public SeatsTest {
 protected:
  SteppedSeatsTest() : SeatsTest(Stepped()) {}
  std::string Create() {
    Send(a, R"({"type":"create"})");
    return std::string(
        ParseJson(a->frames.at(0)).value().at("game_id").as_string());
  }

  std::shared_ptr<FakeConn> b = NewV2Conn(2);
};

TEST_F(SteppedSeatsTest, AwayPlayerIsPlayedForOnceAwayAfterHasPassed) {
  const std::string id = Create();
  Send(a, testutil::Msg("join", id, R"(,"player_id":"p1","player_name":"A")"));
  Send(b, testutil::Msg("join", id, R"(,"player_id":"p2","player_name":"B")"));
  Send(a, testutil::Msg("start", id));
  Game& g = HubTestPeer::game(hub, id);
  g.CurrentPlayer = 1;
  g.PendingChoice.reset();
  // A dealt ace or seven leaves a skip or penalty that p2's move would only
  // take; without them the move is a play or a draw, both visible below.
  g.SkipNext = false;
  g.PenaltyCards = 0;
  auto seen = [&] {
    return std::make_pair(g.DiscardPile.size(), g.Players[1]->Hand.size());
  };
  const auto before = seen();
  hub.removeConn(b);  // p2 is away from now
  clock.Advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
  runner.RunDelayed();
  EXPECT_EQ(seen(), before);
  clock.Advance(std::chrono::milliseconds(1));
  runner.RunDelayed();
  EXPECT_NE(seen(), before);  // the server played or drew for p2
}

TEST_F(SteppedSeatsTest,
       IdleTableGoesOnceIdleAfterHasPassedSinceItsLastMessage) {
  zelmo::testutil::StderrCapture log;
  const std::string id = Create();
  hub.removeConn(a);  // nobody is at the table
  clock.Advance(std::chrono::seconds(40));
  runner.RunDelayed();
  Send(b, testutil::Msg("start", id));  // refused, but heard from
  clock.Advance(std::chrono::seconds(60) - std::chrono::milliseconds(1));
  runner.RunDelayed();
  EXPECT_EQ(HubTestPeer::tablesPerShard(hub), std::vector<size_t>{1});
  clock.Advance(std::chrono::milliseconds(1));
  runner.RunDelayed();
  EXPECT_EQ(HubTestPeer::tablesPerShard(hub), std::vector<size_t>{0});
  EXPECT_TRUE(
      log.WaitFor("table " + id + " removed: idle", std::chrono::seconds(2)));
}

}  // namespace
}  // namespace zelmo::hub
