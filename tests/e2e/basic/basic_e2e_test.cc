// The basic server as a real process on port 8080 (in a network of this
// process's own where the kernel allows it: own_network_main.cc): the exact
// bytes of its answers, what it leaves unanswered, a whole game to a
// winner, and its exit when the port is taken.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "common/json_read.h"
#include "support/child_process.h"
#include "support/http_test_client.h"
#include "support/messages.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"

namespace zelmo::testutil {
namespace {
namespace json = boost::json;

// Drives a freshly started server process through its public surface, WebSocket frames and HTTP
// requests, and compares what comes back, mostly as whole strings, so that key order, escapes and
// the closing newline count too. The fixture starts one server per test and ends it afterwards, so
// no table outlives its test. Most tests open connections, make a table and pass its id on in
// later messages. Frames are read one at a time in order, so a test has to read each expected
// update on each joined connection before it can check the next. The port is fixed, so two of
// these tests cannot share a network at the same time.
constexpr uint16_t kPort = 8080;

class BasicServerTest : public testing::Test {
 protected:
  // A failed ASSERT in here makes GoogleTest skip the test body but still run TearDown, which
  // copes with a null server_.
  void SetUp() override {
    ASSERT_TRUE(PortIsFree(kPort))
        << "port 8080 is already in use by another process; the basic "
           "server always listens there, so these tests need it free";
    // Written before the start, because the server looks for web/static under the working
    // directory it is given below.
    dir_.Write("web/static/index.html", "<title>basic</title>\n");
    auto child = ChildProcess::Start(
        {.program = ZELMO_BASIC_SERVER, .working_dir = dir_.path().string()});
    ASSERT_TRUE(child.ok()) << child.error().message();
    server_ = std::move(child.value());
    ASSERT_TRUE(server_->WaitForStderr("Server starting on :8080", 10s))
        << server_->Stderr();
    // The log line alone does not prove that connections are accepted, so the port is probed as
    // well.
    ASSERT_TRUE(WaitForPort(kPort, 10s)) << server_->Stderr();
  }
  // Ends the process here so that the port is free again when the next test's SetUp checks it.
  void TearDown() override { server_.reset(); }

  // A failed handshake is recorded as a failure, yet the client is still returned, so callers
  // never get a null pointer.
  std::unique_ptr<WsTestClient> Connect() {
    auto c = std::make_unique<WsTestClient>();
    Status s = c->Connect(kPort);
    EXPECT_TRUE(s.ok()) << s.message();
    return c;
  }
  // Sends "create" and returns the id from the "created" answer.
  std::string Create(WsTestClient& c) {
    EXPECT_TRUE(c.SendText(R"({"type":"create"})").ok());
    auto frame = c.Receive();
    EXPECT_TRUE(frame.has_value());
    std::smatch m;
    // The match results hold iterators into this string, so it has to be a named local that lives
    // as long as m. With no frame it is empty, the match fails and the function returns "".
    std::string text = frame.value_or("");
    // regex_match has to cover the whole frame, so an extra key, another key order or a missing
    // newline fails here.
    EXPECT_TRUE(std::regex_match(
        text, m,
        std::regex(R"re(\{"game_id":"([0-9a-f]{8})","type":"created"\}\n)re")))
        << text;
    return m.size() > 1 ? m[1].str() : "";
  }
  // Declared before server_, so it is destroyed after it: the directory outlasts the process that
  // works in it.
  TempDir dir_{"zelmo-basic-e2e-"};
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(BasicServerTest, LogsStartAndServesTheStaticClient) {
  EXPECT_TRUE(std::regex_search(
      server_->Stderr(),
      std::regex(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server starting on :8080\n)")))
      << server_->Stderr();
  auto r = HttpGet(kPort, "/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<title>basic</title>\n");
  auto missing = HttpGet(kPort, "/nothing.js");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(BasicServerTest, CreateAnswersTheSenderOnlyJoinSendsTheWholeRecord) {
  auto a = Connect();
  auto b = Connect();
  std::string id = Create(*a);
  // The second connection is open but has joined nothing, so neither the create nor the later join
  // of the first may reach it.
  EXPECT_TRUE(b->ExpectSilence());
  EXPECT_TRUE(a->ExpectSilence()) << "no update before a join";

  ASSERT_TRUE(a->SendText(Msg("join", id,
                              R"(,"player_id":"p1","player_name":"Ann <&>")"))
                  .ok());
  EXPECT_EQ(a->Receive(),
            "{\"game\":{\"id\":\"" + id +
                "\",\"players\":[{\"id\":\"p1\",\"name\":\"Ann "
                "\\u003c\\u0026\\u003e\","
                "\"hand\":[],\"is_bot\":false}],\"discard_pile\":null,"
                "\"current_player_index\":0,\"active_suit\":\"\","
                "\"penalty_cards\":0,\"skip_next\":false,\"state\":\"waiting\","
                "\"winner\":null},\"type\":\"update\"}\n");
  EXPECT_TRUE(b->ExpectSilence());

  ASSERT_TRUE(
      b->SendText(Msg("join", "ffffffff", R"(,"player_id":"p2")")).ok());
  EXPECT_EQ(b->Receive(),
            "{\"message\":\"game not found\",\"type\":\"error\"}\n");
}

TEST_F(BasicServerTest, RefusalsRebroadcastOthersAreSilent) {
  auto a = Connect();
  std::string id = Create(*a);
  ASSERT_TRUE(a->SendText(Msg("join", id, R"(,"player_id":"p1")")).ok());
  auto joined = a->Receive();
  // Without this check two missing frames would compare equal below, and the loop would pass on
  // silence.
  ASSERT_TRUE(joined.has_value());

  // Refused by the engine: the same table again, no error.
  for (const std::string& msg :
       {Msg("start", id), Msg("draw", id, R"(,"player_id":"p1")"),
        Msg("play", id, R"(,"player_id":"p1","card_idx":0)")}) {
    // One player sits at a table that is still waiting, with an empty hand, so none of the three
    // can be carried out and the frame must equal the one from the join.
    ASSERT_TRUE(a->SendText(msg).ok());
    EXPECT_EQ(a->Receive(), joined) << msg;
  }
  // Nothing at all for these; the connection stays usable.
  for (const std::string& msg :
       {Msg("start", "00000000"),
        Msg("draw", "00000000", R"(,"player_id":"p1")"),
        Msg("draw", id, R"(,"player_id":"p2")"), std::string("{\"type\":"),
        std::string("not json"), Msg("shuffle", id),
        Msg("play", id, R"(,"player_id":"p1","card_idx":"0")")}) {
    ASSERT_TRUE(a->SendText(msg).ok());
    EXPECT_TRUE(a->ExpectSilence(200ms)) << msg;
  }
  EXPECT_FALSE(a->closed());
  // Also catches a late answer to the messages above: it would be read in place of "created" and
  // fail the match.
  EXPECT_EQ(Create(*a).size(), 8u);
}

TEST_F(BasicServerTest, BroadcastsSurviveAClosedRegistration) {
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  std::string id = Create(*a);
  ASSERT_TRUE(a->SendText(Msg("join", id, R"(,"player_id":"p1")")).ok());
  ASSERT_TRUE(a->Receive());
  ASSERT_TRUE(c->SendText(Msg("join", id, R"(,"player_id":"p3")")).ok());
  // Each join is sent to everyone registered so far, so both connections are drained here;
  // otherwise the later reads would return this older frame.
  ASSERT_TRUE(a->Receive());
  ASSERT_TRUE(c->Receive());
  c->Close();
  ASSERT_TRUE(b->SendText(Msg("join", id, R"(,"player_id":"p2")")).ok());
  auto to_a = a->Receive();
  auto to_b = b->Receive();
  ASSERT_TRUE(to_a.has_value());
  // The table still counts the closed connection's seat, and its failed send must not keep the
  // update from the other two.
  EXPECT_EQ(to_a, to_b);
  // A start from a connection that never joined reaches the registered ones.
  auto outsider = Connect();
  ASSERT_TRUE(outsider->SendText(Msg("start", id)).ok());
  auto started = a->Receive();
  ASSERT_TRUE(started.has_value());
  EXPECT_NE(started->find("\"state\":\"playing\""), std::string::npos);
  EXPECT_EQ(b->Receive(), started);
  EXPECT_TRUE(outsider->ExpectSilence());
  EXPECT_EQ(server_->Stderr().find("ws write"), std::string::npos)
      << "failed sends are ignored silently";
}

// The page of a player left alone at a table asks which seats still have
// a connection: a closed one shows as gone, the WebSocket bytes unchanged.
TEST_F(BasicServerTest, ConnectionsRouteTellsWhichSeatsAreStillConnected) {
  auto a = Connect();
  auto b = Connect();
  std::string id = Create(*a);
  ASSERT_TRUE(a->SendText(Msg("join", id, R"(,"player_id":"p1")")).ok());
  ASSERT_TRUE(a->Receive());
  ASSERT_TRUE(b->SendText(Msg("join", id, R"(,"player_id":"p2")")).ok());
  ASSERT_TRUE(a->Receive());
  ASSERT_TRUE(b->Receive());
  const std::string target = "/api/connections?game_id=" + id;
  auto both = HttpGet(kPort, target);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->status, 200);
  EXPECT_EQ(both->body, R"({"players":[{"connected":true,"id":"p1"},)"
                        R"({"connected":true,"id":"p2"}]})");

  b->Close();
  std::string body;
  // The server learns of the close on its own time, so this polls for about 5 s (100 tries, 50 ms
  // apart). If the seat never shows as gone, body keeps the last answer and the comparison after
  // the loop prints it.
  for (int i = 0; i < 100; ++i) {
    auto r = HttpGet(kPort, target);
    ASSERT_TRUE(r.ok()) << r.error().message();
    body = r->body;
    if (body.find(R"({"connected":false,"id":"p2"})") != std::string::npos)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(body, R"({"players":[{"connected":true,"id":"p1"},)"
                  R"({"connected":false,"id":"p2"}]})");
  // The one left behind still gets the same frames as before.
  ASSERT_TRUE(a->SendText(Msg("start", id)).ok());
  auto started = a->Receive();
  ASSERT_TRUE(started.has_value());
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(started->rfind("{\"game\":{\"id\":\"" + id + "\"", 0), 0u);

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    int status;
  };
  // The POST row uses the target that has just answered 200, so its 405 can come only from the
  // method.
  const Case cases[] = {
      {"unknown table", "GET", "/api/connections?game_id=ffffffff", 404},
      {"no table named", "GET", "/api/connections", 404},
      {"not a GET", "POST", target, 405},
  };
  for (const Case& c : cases) {
    auto r = HttpRequest(kPort, c.method, c.target);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

// A legal card for the table in an "update", preferring anything but an
// upper; -1 when the player must draw.
int ChooseCard(const json::object& game, const json::array& hand) {
  // The last element is the top card. Call this only for a started game: before that discard_pile
  // is null, not an array.
  const auto& pile = game.at("discard_pile").as_array();
  std::string top_value(pile.back().as_object().at("value").as_string());
  std::string active(game.at("active_suit").as_string());
  int64_t penalty = game.at("penalty_cards").as_int64();
  bool skip = game.at("skip_next").as_bool();
  int upper = -1;
  for (size_t i = 0; i < hand.size(); ++i) {
    std::string suit(hand[i].as_object().at("suit").as_string());
    std::string value(hand[i].as_object().at("value").as_string());
    // An open penalty admits only a 7, and a pending skip only an ace, so an upper is no way out
    // of either. Otherwise the suit is compared with active_suit rather than the top card's own
    // suit, since a play can name a chosen suit.
    bool legal = penalty > 0 ? value == "7"
                 : skip
                     ? value == "ace"
                     : value == "upper" || suit == active || value == top_value;
    if (!legal) continue;
    // With hearts active and a hand of an upper and then a 7 of hearts, index 0 is only remembered
    // and 1 is returned. An upper is played when nothing else is legal.
    if (value != "upper") return static_cast<int>(i);
    upper = static_cast<int>(i);
  }
  return upper;
}

TEST_F(BasicServerTest, WholeGameToAWinner) {
  auto a = Connect();
  auto b = Connect();
  std::string id = Create(*a);
  ASSERT_TRUE(
      a->SendText(Msg("join", id, R"(,"player_id":"p1","player_name":"A")"))
          .ok());
  ASSERT_TRUE(a->Receive());
  ASSERT_TRUE(
      b->SendText(Msg("join", id, R"(,"player_id":"p2","player_name":"B")"))
          .ok());
  ASSERT_TRUE(a->Receive());
  ASSERT_TRUE(b->Receive());
  ASSERT_TRUE(a->SendText(Msg("start", id)).ok());
  // Indexed by current_player_index: seats follow the order of joining, p1 at 0 and p2 at 1.
  WsTestClient* seat[] = {a.get(), b.get()};

  std::optional<std::string> frame_a = a->Receive();
  ASSERT_TRUE(frame_a.has_value());
  EXPECT_EQ(b->Receive(), frame_a);
  {
    // Everyone sees every hand.
    auto parsed = ParseJson(*frame_a);
    ASSERT_TRUE(parsed.ok()) << *frame_a;
    const auto& players =
        parsed->as_object().at("game").as_object().at("players").as_array();
    ASSERT_EQ(players.size(), 2u);
    for (const auto& p : players)
      EXPECT_EQ(p.as_object().at("hand").as_array().size(), 4u) << *frame_a;
  }
  // Declared outside the loop so that the check at the end can tell a win (break, below 3000) from
  // running out. Pass n sees the table after n moves, so the win must come by move 2999.
  int moves = 0;
  for (; moves < 3000; ++moves) {
    auto parsed = ParseJson(*frame_a);
    ASSERT_TRUE(parsed.ok()) << *frame_a;
    const auto& game = parsed->as_object().at("game").as_object();
    if (game.at("state").as_string() == "ended") {
      const auto& winner = game.at("winner").as_object();
      EXPECT_TRUE(winner.at("hand").as_array().empty());
      int64_t cur = game.at("current_player_index").as_int64();
      // The turn does not pass on after the winning card, so the index still points at the winner.
      EXPECT_EQ(json::value(winner), game.at("players").as_array()[cur])
          << "the winner is the seat whose turn it was";
      break;
    }
    EXPECT_EQ(game.at("winner"), nullptr);
    int64_t cur = game.at("current_player_index").as_int64();
    const auto& hand =
        game.at("players").as_array()[cur].as_object().at("hand").as_array();
    int idx = ChooseCard(game, hand);
    std::string pid = cur == 0 ? "p1" : "p2";
    // For p1 and index 2 the play carries ,"player_id":"p1","card_idx":2,"chosen_suit":"hearts".
    // The suit goes with every play, whether or not the card is an upper.
    std::string msg =
        idx < 0 ? Msg("draw", id, R"(,"player_id":")" + pid + "\"")
                : Msg("play", id,
                      R"(,"player_id":")" + pid + R"(","card_idx":)" +
                          std::to_string(idx) + R"(,"chosen_suit":"hearts")");
    ASSERT_TRUE(seat[cur]->SendText(msg).ok());
    // A refused move would bring the same table again, so a wrong choice of card shows up as a
    // game without a winner rather than as a missing frame.
    frame_a = a->Receive();
    ASSERT_TRUE(frame_a.has_value()) << "no update after move " << moves;
    ASSERT_EQ(b->Receive(), frame_a);
    ASSERT_NE(*frame_a, "") << msg;
  }
  EXPECT_LT(moves, 3000) << "no winner";
}

TEST_F(BasicServerTest, OversizedMessageClosesThatConnectionOnly) {
  auto big = Connect();
  auto other = Connect();
  // 1,048,577 bytes, one more than 1 MiB.
  ASSERT_TRUE(big->SendText(std::string((1 << 20) + 1, ' ')).ok());
  EXPECT_EQ(big->Receive(), std::nullopt);
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(big->close_code(), 1009) << big->close_error();
  EXPECT_EQ(Create(*other).size(), 8u);
}

TEST_F(BasicServerTest, FailedUpgradeIsAnsweredAndLogged) {
  // A plain GET without the upgrade headers, so the handshake has to fail.
  auto r = HttpGet(kPort, "/ws");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(server_->WaitForStderr(" upgrade: ", 5s)) << server_->Stderr();
  // "ws upgrade: " would satisfy the wait above too, so its absence is checked separately.
  EXPECT_EQ(server_->Stderr().find("ws upgrade"), std::string::npos);
}

TEST_F(BasicServerTest, SecondServerOnTheTakenPortExitsWithStatus1) {
  // The fixture's server already holds the port, so this one cannot bind it.
  auto second = ChildProcess::Start(
      {.program = ZELMO_BASIC_SERVER, .working_dir = dir_.path().string()});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->WaitExit(10s), 1);
  // The exit can be seen before the reader has drained the pipe.
  EXPECT_TRUE((*second)->WaitForStderr("ListenAndServe:", 10s));
  std::string err = (*second)->Stderr();
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(
          R"(\d{2}:\d{2}:\d{2} ListenAndServe:listen tcp :8080: bind: Address already in use\n)")))
      << err;
  // The first one is unharmed.
  auto c = Connect();
  EXPECT_EQ(Create(*c).size(), 8u);
}

}  // namespace
}  // namespace zelmo::testutil
