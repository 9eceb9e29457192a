// The basic hub in process, with recording connections: who is told what,
// and what is dropped without a word.
#include "basic/basic_hub.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_conn.h"

namespace zelmo::basic {
namespace {

// Records what the hub sends; can be made to fail like a closed socket.
using testutil::FakeConn;

// Drives the hub through the callbacks returned by HandleWS, with no server or socket. A test
// passes text in with Say and reads the answers from each connection's `frames`. Every test gets a
// new fixture, so tables and registrations do not carry over.
class BasicHubTest : public testing::Test {
 protected:
  void SetUp() override { callbacks_ = hub_->HandleWS(); }

  void Say(const std::shared_ptr<FakeConn>& c, const std::string& text) {
    callbacks_.on_message(c, text);
  }
  std::string Create(const std::shared_ptr<FakeConn>& c) {
    Say(c, R"({"type":"create"})");
    std::smatch m;
    // A named copy is needed because the match results point into the string they were made from.
    // There must be at least one frame, as back() on an empty vector is undefined.
    std::string last = c->frames.back();
    EXPECT_TRUE(std::regex_match(
        last, m,
        std::regex(R"re(\{"game_id":"([0-9a-f]{8})","type":"created"\}\n)re")))
        << last;
    // If the answer did not match, `m` is empty and the id becomes an empty string, so the test
    // goes on after the recorded failure.
    return m.size() > 1 ? m[1].str() : "";
  }
  void Join(const std::shared_ptr<FakeConn>& c, const std::string& game,
            const std::string& player) {
    Say(c, R"({"type":"join","game_id":")" + game + R"(","player_id":")" +
               player + R"(","player_name":"N)" + player + R"("})");
  }
  // at() throws for an unknown id and does not create an empty entry, which operator[] would do.
  Game& G(const std::string& id) { return *hub_->Games.at(id); }

  std::unique_ptr<Hub> hub_ = NewHub();
  net::WsCallbacks callbacks_;
  std::shared_ptr<FakeConn> a_ = std::make_shared<FakeConn>();
  std::shared_ptr<FakeConn> b_ = std::make_shared<FakeConn>();
  std::shared_ptr<FakeConn> outsider_ = std::make_shared<FakeConn>();
};

TEST_F(BasicHubTest, CreateAnswersOnlyTheSenderJoinBroadcastsTheRecord) {
  std::string id = Create(a_);
  ASSERT_EQ(a_->frames.size(), 1u);
  EXPECT_TRUE(b_->frames.empty());
  ASSERT_EQ(hub_->Games.count(id), 1u);

  Join(a_, id, "p1");
  ASSERT_EQ(a_->frames.size(), 2u);
  EXPECT_EQ(a_->frames[1],
            "{\"game\":{\"id\":\"" + id +
                "\",\"players\":[{\"id\":\"p1\",\"name\":\"Np1\",\"hand\":[],"
                "\"is_bot\":false}],\"discard_pile\":null,"
                "\"current_player_index\":0,\"active_suit\":\"\","
                "\"penalty_cards\":0,\"skip_next\":false,\"state\":"
                "\"waiting\",\"winner\":null},\"type\":\"update\"}\n");
}

TEST_F(BasicHubTest, JoinErrorsGoToTheSenderAndDoNotRegister) {
  Join(a_, "nope", "p1");
  ASSERT_EQ(a_->frames.size(), 1u);
  EXPECT_EQ(a_->frames[0],
            "{\"message\":\"game not found\",\"type\":\"error\"}\n");

  std::string id = Create(a_);
  // One connection takes all four seats: the hub ties a connection to several players without
  // complaint. The frames are then cleared so that any broadcast of b's refused join would show.
  for (const char* p : {"p1", "p2", "p3", "p4"}) Join(a_, id, p);
  a_->frames.clear();
  Join(b_, id, "p5");
  EXPECT_EQ(b_->frames,
            std::vector<std::string>{
                "{\"message\":\"game full\",\"type\":\"error\"}\n"});
  EXPECT_TRUE(a_->frames.empty()) << "a refused join is not broadcast";

  Say(a_, R"({"type":"start","game_id":")" + id + R"("})");
  b_->frames.clear();
  Join(b_, id, "p1");
  EXPECT_EQ(b_->frames,
            std::vector<std::string>{
                "{\"message\":\"game already started\",\"type\":\"error\"}\n"});
  // Not registered: the next broadcast does not reach b.
  b_->frames.clear();
  // p1 belongs to a_, so the draw passes the sender rule and is broadcast; silence at b_ then
  // shows that its failed joins left no registration.
  Say(a_, R"({"type":"draw","game_id":")" + id + R"(","player_id":"p1"})");
  EXPECT_TRUE(b_->frames.empty());
}

TEST_F(BasicHubTest, RefusalsBroadcastTheUnchangedTable) {
  std::string id = Create(a_);
  Join(a_, id, "p1");
  // The broadcast after the join serves as the reference. Each refused message must bring exactly
  // one more frame with the same text, and no error frame.
  const std::string before = a_->frames.back();
  const std::string refused[] = {
      R"({"type":"start","game_id":")" + id + R"("})",  // one player
      R"({"type":"draw","game_id":")" + id + R"(","player_id":"p1"})",
      R"({"type":"play","game_id":")" + id +
          R"(","player_id":"p1","card_idx":0})",
  };
  for (const auto& msg : refused) {
    a_->frames.clear();
    Say(a_, msg);
    EXPECT_EQ(a_->frames, std::vector<std::string>{before}) << msg;
  }
}

TEST_F(BasicHubTest, SilentDrops) {
  std::string id = Create(a_);
  Join(a_, id, "p1");
  Join(b_, id, "p2");
  // Start has no sender rule, so a connection without a seat can begin the game, though it hears
  // nothing of the result.
  Say(outsider_, R"({"type":"start","game_id":")" + id + R"("})");
  EXPECT_TRUE(outsider_->frames.empty())
      << "start by an outsider: only registrations hear";
  ASSERT_EQ(G(id).State, "playing");
  const std::string table = GameJson(G(id));
  a_->frames.clear();
  b_->frames.clear();
  const std::string dropped[] = {
      // Sender rule: p1 has the turn, but these connections are not p1.
      R"({"type":"draw","game_id":")" + id + R"(","player_id":"p1"})",
      R"({"type":"play","game_id":")" + id + R"(","player_id":"p1"})",
      // Missing tables.
      R"({"type":"start","game_id":"00000000"})",
      R"({"type":"draw","game_id":"00000000","player_id":"p1"})",
      R"({"type":"play","game_id":"00000000","player_id":"p1"})",
      // Undecodable or unknown.
      R"({"type":"draw","game_id":")" + id + R"(","player_id":"p1",)",
      R"({"type":"play","game_id":")" + id +
          R"(","player_id":"p1","card_idx":"0"})",
      R"({"type":"play","game_id":")" + id +
          R"(","player_id":"p1","card_idx":1.5})",
      R"({"type":"CREATE"})",
      R"({"type":""})",
      R"(["create"])",
      R"({"type":"create"} {"type":"create"})",
      "null",
  };
  for (const auto& msg : dropped) {
    // b_ is registered at the table as p2 and outsider_ not at all, so the list is tried both from
    // a seated connection with the wrong id and from a stranger.
    Say(b_, msg);
    Say(outsider_, msg);
  }
  EXPECT_TRUE(a_->frames.empty());
  EXPECT_TRUE(b_->frames.empty());
  EXPECT_TRUE(outsider_->frames.empty());
  EXPECT_EQ(GameJson(G(id)), table);
  // A stray create would add a table. This covers the message with two objects in a row, which
  // must be dropped whole and not run for its first half.
  EXPECT_EQ(hub_->Games.size(), 1u);
}

TEST_F(BasicHubTest, KeysIgnoreCasePlayWithoutIndexTakesTheFirstCard) {
  std::string id = Create(a_);
  Join(a_, id, "p1");
  Join(b_, id, "p2");
  Game& g = G(id);
  // A table where p1's first card is surely legal.
  g.Players[0]->Hand = {Card{"hearts", "upper"}, Card{"clubs", "8"}};
  g.DiscardPile = {Card{"spades", "9"}};
  // Setting the state by hand skips Start, whose random first card could leave a penalty or skip
  // that makes the upper illegal.
  g.State = "playing";
  // Keys match in any case, but the values do not: "CREATE" as a type is dropped in SilentDrops.
  // The missing card_idx counts as 0, which is the upper.
  Say(a_, R"({"TYPE":"play","Game_Id":")" + id +
              R"(","player_ID":"p1","chosen_suit":"clubs"})");
  EXPECT_EQ(g.DiscardPile.back(), (Card{"hearts", "upper"}));
  EXPECT_EQ(g.ActiveSuit, "clubs");
  EXPECT_EQ(g.CurrentPlayer, 1);
}

TEST_F(BasicHubTest, DoubleJoinAndClosedConnections) {
  std::string id = Create(a_);
  Join(a_, id, "p1");
  Join(a_, id, "p1");  // a second seat with the same id, registered twice
  Join(b_, id, "p2");
  ASSERT_EQ(G(id).Players.size(), 3u);
  a_->frames.clear();
  b_->frames.clear();
  Say(outsider_, R"({"type":"start","game_id":")" + id + R"("})");
  // Registrations are not merged, so a_ receives each broadcast twice, once for each of its joins.
  EXPECT_EQ(a_->frames.size(), 2u);
  ASSERT_EQ(b_->frames.size(), 1u);
  EXPECT_EQ(a_->frames[0], b_->frames[0]);

  // A closed connection stays registered and is skipped silently.
  a_->fail = true;
  b_->frames.clear();
  // Start is accepted on a table already playing, which makes it a handy way to trigger another
  // broadcast from outside.
  Say(outsider_, R"({"type":"start","game_id":")" + id + R"("})");
  EXPECT_EQ(b_->frames.size(), 1u);
  // Two entries for a_ and one for b_: a failed send does not remove the registration.
  EXPECT_EQ(hub_->Conns.at(id).size(), 3u);
  // A connection the server has already dropped entirely also is.
  a_.reset();
  b_->frames.clear();
  Say(outsider_, R"({"type":"start","game_id":")" + id + R"("})");
  // b_ registered after both entries of a_, so its frame shows that the broadcast went on past
  // them.
  EXPECT_EQ(b_->frames.size(), 1u);
}

}  // namespace
}  // namespace zelmo::basic
