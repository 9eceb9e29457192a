// The hub driven directly on the test's thread (the script thread here),
// with fake connections that capture every frame.

#include "hub/hub.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "hub/rules_thread.h"
#include "hub_test_peer.h"
#include "support/fake_conn.h"
#include "support/messages.h"
#include "support/stderr_capture.h"

namespace zelmo::hub {

namespace {

namespace json = boost::json;

using testutil::As;
using testutil::FakeConn;
using testutil::Msg;
using Conn = std::shared_ptr<FakeConn>;

// A frame has to be one JSON document ended by a newline. A failed check is reported without
// stopping the test, and text that does not parse comes back as JSON null.
json::value Parse(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\n') << frame;
  auto v = ParseJson(frame);
  EXPECT_TRUE(v.ok()) << frame;
  return v.ok() ? v.value() : json::value();
}

std::string TypeOf(const std::string& frame) {
  return std::string(Parse(frame).at("type").as_string());
}

// The "game" object of an "update" frame.
json::object GameOf(const std::string& frame) {
  json::value v = Parse(frame);
  EXPECT_EQ(v.at("type").as_string(), "update") << frame;
  return v.at("game").as_object();
}

Card C(const char* suit, const char* value) { return Card{suit, value}; }

class HubTest : public testing::Test {
 protected:
  // Text is decoded first and given straight to handle, past the callbacks of HandleWS. The
  // assertion leaves this helper alone, not the test that called it, so a message that does not
  // decode is reported and the test goes on.
  void Send(const Conn& conn, const std::string& text) {
    std::optional<wsMessage> m = DecodeWsMessage(text);
    ASSERT_TRUE(m.has_value()) << text;
    hub->handle(conn, *m);
  }

  std::string Create(const Conn& conn) {
    Send(conn, R"({"type":"create"})");
    // Take also empties the connection, so conn must have nothing pending when Create is called,
    // or the count of one fails. Without any answer the id returned is empty.
    std::vector<std::string> got = conn->Take();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return "";
    return std::string(Parse(got[0]).at("game_id").as_string());
  }

  void Join(const Conn& conn, const std::string& id, std::string_view player,
            std::string_view name) {
    // The name is pasted between quotes as it stands, so it must not hold characters that JSON
    // would escape. The updates the join causes stay pending on the connections; callers clear or
    // count them.
    Send(conn, Msg("join", id,
                   std::string(As(player)) + ",\"player_name\":\"" +
                       std::string(name) + "\""));
  }

  void ClearAll() {
    // Covers just the three connections of the fixture. A test that makes a fourth has to empty
    // that one itself.
    for (const Conn& c : {a, b, c}) c->Take();
  }

  // a as p1 "Ann", b as p2 "Bob"; nothing pending on any connection.
  std::string WaitingTable() {
    std::string id = Create(a);
    Join(a, id, "p1", "Ann");
    Join(b, id, "p2", "Bob");
    ClearAll();
    return id;
  }

  // Puts known cards on a table that is playing; p1 is to move.
  void Arrange(const std::string& id, std::vector<Card> p1,
               std::vector<Card> p2, Card top) {
    // Writes into the live game behind the hub's back, so no update is sent. Seats 0 and 1 must be
    // taken, and the state is left as it is, which is why callers start the game first.
    Game& g = HubTestPeer::game(*hub, id);
    g.Players[0]->Hand = std::move(p1);
    g.Players[1]->Hand = std::move(p2);
    g.DiscardPile = {top};
    g.ActiveSuit = top.Suit;
    // Penalty, skip, turn and open question are all put back, so nothing left by the random deal
    // or an earlier move can change what the next move does.
    g.PenaltyCards = 0;
    g.SkipNext = false;
    g.CurrentPlayer = 0;
    g.PendingChoice.reset();
  }

  std::string PlayingTable() {
    std::string id = WaitingTable();
    Send(a, Msg("start", id));
    // On the 8 of hearts, the cards at indices 0 to 2 can be laid because they are hearts. The 9
    // of spades at index 3 matches neither suit nor value and is refused. PlaySelection depends on
    // these positions.
    Arrange(
        id,
        {C("hearts", "9"), C("hearts", "10"), C("hearts", "king"),
         C("spades", "9")},
        {C("clubs", "7"), C("clubs", "8"), C("clubs", "9"), C("clubs", "10")},
        C("hearts", "8"));
    ClearAll();
    return id;
  }

  // A hub on runner whose "set_rule" checks wait in *offloaded until the
  // test runs them.
  void HoldOffloads(InlineRunner* runner,
                    std::vector<std::function<void()>>* offloaded) {
    // The hub gets a bare pointer to the runner, so the caller keeps the runner alive until this
    // hub is gone. Returning true tells the hub that its task was taken.
    hub = std::make_unique<Hub>(std::vector<ShardRunner*>{runner},
                                [offloaded](std::function<void()> task) {
                                  offloaded->push_back(std::move(task));
                                  return true;
                                });
  }

  // Ann (p1) wins by laying her last card.
  std::string EndedTable() {
    std::string id = PlayingTable();
    // One card is left to Ann and it follows suit, so laying index 0 empties her hand and ends the
    // game with p1 as the winner.
    Arrange(id, {C("hearts", "9")}, {C("clubs", "7"), C("clubs", "8")},
            C("hearts", "8"));
    Send(a, Msg("play", id, As("p1") + ",\"card_idx\":0"));
    EXPECT_EQ(HubTestPeer::game(*hub, id).State, "ended");
    ClearAll();
    return id;
  }

  // The views both seats would get now, to show that a table did not change.
  std::string Snapshot(const std::string& id) {
    Game& g = HubTestPeer::game(*hub, id);
    // Each view hides the other seat's hand, so both are joined: a change to either hand then
    // changes the text.
    return EncodeUpdate(buildView(g, "p1")) + EncodeUpdate(buildView(g, "p2"));
  }

  net::HttpResponse GetScript(std::string query, std::string method = "GET") {
    net::HttpRequest r;
    r.method = std::move(method);
    r.path = "/api/script";
    r.target = r.path + (query.empty() ? "" : "?" + query);
    if (!query.empty()) {
      // Takes a single key=value pair and does no decoding. With "game_id=" the value is empty,
      // which is not the same request as an empty query, where no pair is added at all.
      auto eq = query.find('=');
      r.query.emplace_back(query.substr(0, eq), query.substr(eq + 1));
    }
    // The callback writes to this local, so the helper needs a hub that answers before
    // HandleGetScript returns.
    net::HttpResponse out;
    hub->HandleGetScript(r, [&out](net::HttpResponse resp) { out = resp; });
    return out;
  }

  // The fixture's members outlive the test body. A test that puts the hub on a runner of its own
  // must therefore reset the hub before that runner goes out of scope.
  std::unique_ptr<Hub> hub = NewHub();
  Conn a = std::make_shared<FakeConn>(1);
  Conn b = std::make_shared<FakeConn>(2);
  Conn c = std::make_shared<FakeConn>(3);
};

TEST_F(HubTest, CreateAnswersOnlyTheSender) {
  Send(a, R"({"type":"create"})");
  std::vector<std::string> got = a->Take();
  ASSERT_EQ(got.size(), 1u);
  // The pattern fixes the whole frame: the order of the keys, an id of eight lower-case hex
  // digits, and the newline at the end.
  EXPECT_TRUE(std::regex_match(
      got[0],
      std::regex("\\{\"game_id\":\"[0-9a-f]{8}\",\"type\":\"created\"\\}\n")))
      << got[0];
  EXPECT_TRUE(b->frames.empty());

  // Every create opens a table of its own.
  std::string second = Create(a);
  EXPECT_NE(second, std::string(Parse(got[0]).at("game_id").as_string()));
}

TEST_F(HubTest, JoinSendsEachReceiverOnlyItsOwnHand) {
  std::string id = Create(a);
  Join(a, id, "p1", "Ann");
  ASSERT_EQ(a->frames.size(), 1u);
  EXPECT_EQ(GameOf(a->frames[0]).at("players").as_array().size(), 1u);
  Join(b, id, "p2", "Bob");

  // Ann was sent two updates, one for her own join and one for Bob's, and Bob one. The second of
  // Ann's and Bob's single one show the same table, so these two are compared.
  std::vector<std::string> fromA = a->Take(), fromB = b->Take();
  ASSERT_EQ(fromA.size(), 2u);
  ASSERT_EQ(fromB.size(), 1u);
  // own and other are seat indices: Ann sits at 0 and Bob at 1, so the row for Bob's frame has
  // them swapped.
  struct Row {
    std::string frame;
    size_t own, other;
  };
  for (const Row& r : {Row{fromA[1], 0, 1}, Row{fromB[0], 1, 0}}) {
    json::object g = GameOf(r.frame);
    EXPECT_EQ(g.at("id").as_string(), id);
    EXPECT_EQ(g.at("state").as_string(), "waiting");
    EXPECT_EQ(g.at("active_suit").as_string(), "");
    EXPECT_TRUE(g.at("discard_pile").is_null());
    EXPECT_TRUE(g.at("winner").is_null());
    EXPECT_TRUE(g.at("active_rules").is_null());
    EXPECT_FALSE(g.contains("pending_choice"));
    const json::array& players = g.at("players").as_array();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0].at("name").as_string(), "Ann");
    EXPECT_EQ(players[1].at("name").as_string(), "Bob");
    EXPECT_TRUE(players[r.own].at("hand").is_array()) << r.frame;
    // Before the deal the receiver's own hand is an empty array while the other one is null. Null
    // therefore means hidden, and a client can tell it from a hand without cards.
    EXPECT_TRUE(players[r.own].at("hand").as_array().empty());
    EXPECT_TRUE(players[r.other].at("hand").is_null()) << r.frame;
  }
}

TEST_F(HubTest, StartFromAnyConnectionDealsAndShowsOwnHands) {
  std::string id = WaitingTable();
  Send(c, Msg("start", id));  // c never joined
  // Starting a game needs no seat, but updates go to registered connections, so the one that sent
  // the start hears nothing about it.
  EXPECT_TRUE(c->frames.empty());
  std::vector<std::string> fromA = a->Take(), fromB = b->Take();
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(fromB.size(), 1u);
  for (auto [frame, own] : {std::pair{fromA[0], 0}, std::pair{fromB[0], 1}}) {
    json::object g = GameOf(frame);
    EXPECT_EQ(g.at("state").as_string(), "playing");
    ASSERT_EQ(g.at("discard_pile").as_array().size(), 1u);
    const json::array& players = g.at("players").as_array();
    EXPECT_EQ(players[own].at("hand").as_array().size(), 4u);
    // With two seats, 1 - own is the other one. Its cards are hidden, yet hand_count still tells
    // how many there are.
    EXPECT_TRUE(players[1 - own].at("hand").is_null());
    EXPECT_EQ(players[1 - own].at("hand_count").as_int64(), 4);
  }
}

enum class Setup { kNoTable, kOnePlayer, kWaiting, kPlaying };

struct RefusalCase {
  const char* name;
  Setup setup;
  int sender;  // 0 = a (p1), 1 = b (p2), 2 = c (never joined)
  const char* type;
  // Further JSON members, pasted in after the game id.
  std::string extra;
  const char* error;  // nullptr: dropped without an answer
};

// Each row gets a hub of its own and is held to three rules: the sender gets exactly the expected
// error or nothing, no other connection hears of it, and the table looks the same before and
// after.
TEST_F(HubTest, RefusalsAndSilences) {
  const RefusalCase kCases[] = {
      {"join missing table", Setup::kNoTable, 0, "join", As("p1"),
       "game not found"},
      {"start missing table", Setup::kNoTable, 0, "start", "",
       "game not found"},
      {"set_rule missing table", Setup::kNoTable, 0, "set_rule", As("p1"),
       "game not found"},
      {"draw missing table", Setup::kNoTable, 0, "draw", As("p1"), nullptr},
      {"play missing table", Setup::kNoTable, 0, "play",
       As("p1") + ",\"card_idx\":0", nullptr},
      {"choice missing table", Setup::kNoTable, 0, "choice", As("p1"), nullptr},
      {"type compared exactly", Setup::kWaiting, 0, "Start", "", nullptr},
      {"empty type", Setup::kWaiting, 0, "", "", nullptr},
      {"unknown type", Setup::kPlaying, 0, "pass", As("p1"), nullptr},
      {"start with one player", Setup::kOnePlayer, 0, "start", "",
       "not enough players"},
      {"second start", Setup::kPlaying, 1, "start", "", "already started"},
      {"join a playing table", Setup::kPlaying, 2, "join", As("p3"),
       "game already started"},
      {"draw from a connection that never joined", Setup::kPlaying, 2, "draw",
       As("p1"), nullptr},
      {"play under another seat's id", Setup::kPlaying, 1, "play",
       As("p1") + ",\"card_idx\":0", nullptr},
      {"choice under another seat's id", Setup::kPlaying, 1, "choice",
       As("p1") + ",\"choice\":\"x\"", nullptr},
      {"draw out of turn", Setup::kPlaying, 1, "draw", As("p2"),
       "not your turn"},
      {"play with no selection", Setup::kPlaying, 0, "play", As("p1"),
       "no cards selected"},
      {"play out of range", Setup::kPlaying, 0, "play",
       As("p1") + ",\"card_idx\":9", "invalid card index 9"},
      {"choice with nothing asked", Setup::kPlaying, 0, "choice",
       As("p1") + ",\"choice\":\"x\"", "no pending choice"},
      {"set_rule while waiting", Setup::kWaiting, 0, "set_rule",
       As("p1") + ",\"script\":\"x\"",
       "only the winner can propose a new rule"},
      {"set_rule while playing", Setup::kPlaying, 0, "set_rule",
       As("p1") + ",\"script\":\"x\"",
       "only the winner can propose a new rule"},
  };
  for (const RefusalCase& rc : kCases) {
    SCOPED_TRACE(rc.name);
    hub = NewHub();
    // The three connections are shared by the rows, so frames left by a failed row are thrown away
    // before the next one counts its own.
    ClearAll();
    // Has the form of a real id, but the new hub has no tables yet, so it names none.
    std::string id = "deadbeef";
    if (rc.setup == Setup::kOnePlayer) {
      id = Create(a);
      Join(a, id, "p1", "Ann");
      ClearAll();
    } else if (rc.setup == Setup::kWaiting) {
      id = WaitingTable();
    } else if (rc.setup == Setup::kPlaying) {
      id = PlayingTable();
    }
    // A row without a table has nothing to take a snapshot of, so the comparison is skipped for it
    // here and at the end.
    std::string before = rc.setup == Setup::kNoTable ? "" : Snapshot(id);

    Conn senders[] = {a, b, c};
    Send(senders[rc.sender], Msg(rc.type, id, rc.extra));

    // Taking the sender's frames here lets the loop below expect all three connections to be
    // empty, the sender included.
    std::vector<std::string> fromSender = senders[rc.sender]->Take();
    const char* want = rc.error;
    if (want == nullptr) {
      // The streamed part is evaluated only when the check fails, so front is never called on an
      // empty vector.
      EXPECT_TRUE(fromSender.empty()) << fromSender.front();
    } else {
      ASSERT_EQ(fromSender.size(), 1u);
      EXPECT_EQ(fromSender[0], EncodeError(want));
    }
    for (const Conn& other : {a, b, c}) {
      EXPECT_TRUE(other->frames.empty()) << "connection " << other->id();
    }
    if (rc.setup != Setup::kNoTable) {
      EXPECT_EQ(Snapshot(id), before);
    }
  }
}

struct PlayCase {
  const char* name;
  std::string extra;
  std::optional<Card> top;  // the card laid; none: the refusal below
  const char* error = nullptr;
};

TEST_F(HubTest, PlaySelection) {
  const PlayCase kCases[] = {
      {"card_indices wins over card_idx",
       ",\"card_indices\":[1],\"card_idx\":3", C("hearts", "10")},
      {"empty card_indices falls back to card_idx 0",
       ",\"card_indices\":[],\"card_idx\":0", C("hearts", "9")},
      {"card_idx alone", ",\"card_idx\":2", C("hearts", "king")},
      {"neither", ",\"card_indices\":[]", std::nullopt, "no cards selected"},
      {"two indices", ",\"card_indices\":[0,1]", std::nullopt,
       "only one card can be played per turn"},
      {"a card the rules refuse", ",\"card_idx\":3", std::nullopt,
       "cannot play these cards"},
  };
  for (const PlayCase& pc : kCases) {
    SCOPED_TRACE(pc.name);
    hub = NewHub();
    std::string id = PlayingTable();
    std::string before = Snapshot(id);
    Send(a, Msg("play", id, As("p1") + pc.extra));
    if (!pc.top) {
      EXPECT_EQ(a->Take(), std::vector<std::string>{EncodeError(pc.error)});
      EXPECT_TRUE(b->Take().empty());
      // A refused play must leave the card in the hand and the turn with p1; comparing the two
      // views before and after covers both.
      EXPECT_EQ(Snapshot(id), before);
      continue;
    }
    std::vector<std::string> fromA = a->Take(), fromB = b->Take();
    ASSERT_EQ(fromA.size(), 1u);
    ASSERT_EQ(fromB.size(), 1u);
    for (const std::string& f : {fromA[0], fromB[0]}) {
      json::object g = GameOf(f);
      // The card just laid is at index 0 of the pile in the view, although the 8 of hearts was put
      // down before it.
      const json::value& top = g.at("discard_pile").as_array().at(0);
      EXPECT_EQ(top.at("suit").as_string(), pc.top->Suit);
      EXPECT_EQ(top.at("value").as_string(), pc.top->Value);
      // Ann began with four cards and laid one, 4 - 1 = 3, and the turn passed from seat 0 to seat
      // 1. Both receivers are told the same.
      EXPECT_EQ(g.at("players").as_array()[0].at("hand_count").as_int64(), 3);
      EXPECT_EQ(g.at("current_player_index").as_int64(), 1);
    }
  }
}

TEST_F(HubTest, DrawByTheSeatToMoveBroadcasts) {
  std::string id = PlayingTable();
  Send(a, Msg("draw", id, As("p1")));
  std::vector<std::string> fromA = a->Take(), fromB = b->Take();
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(fromB.size(), 1u);
  // Ann's four arranged cards and the one drawn make five. Bob learns of the draw from his own
  // update, in which her hand stays null.
  json::object ownView = GameOf(fromA[0]);
  EXPECT_EQ(ownView.at("players").as_array()[0].at("hand").as_array().size(),
            5u);
  EXPECT_TRUE(
      GameOf(fromB[0]).at("players").as_array()[0].at("hand").is_null());
}

struct SetRuleCase {
  const char* name;
  int sender;
  const char* player;
  std::string script;
  std::string error;  // a prefix for the compile error
};

// Rows sent by someone who is not the winner carry a script that would be refused as well. That
// they get the winner error shows that the sender is checked before the script.
TEST_F(HubTest, SetRuleRefusalsStoreNothing) {
  const std::string kOnlyWinner = "only the winner can propose a new rule";
  const SetRuleCase kCases[] = {
      {"another player's id", 1, "p2", "x", kOnlyWinner},
      {"winner's id from a connection that never joined", 2, "p1", "x",
       kOnlyWinner},
      {"winner's id from another seat's connection", 1, "p1", "x", kOnlyWinner},
      {"empty script", 0, "p1", "",
       "invalid script: script is missing required function \"canPlay\""},
      {"no onPlayed", 0, "p1", "function canPlay() { return true; }",
       "invalid script: script is missing required function \"onPlayed\""},
      {"does not compile", 0, "p1", "function canPlay( {",
       "invalid script: script compile error: "},
      // Cut off by the runtime's time limit instead of holding the hub.
      {"top-level code that never ends", 0, "p1",
       "for (;;) {} function canPlay() {} function onPlayed() {}",
       "invalid script: "},
  };
  for (const SetRuleCase& sc : kCases) {
    SCOPED_TRACE(sc.name);
    hub = NewHub();
    std::string id = EndedTable();
    Conn senders[] = {a, b, c};
    std::string scriptJson;
    // The scripts contain braces and may contain quotes, so they are encoded as a JSON string,
    // quotes included, and not pasted in raw.
    AppendJsonString(scriptJson, sc.script);
    Send(senders[sc.sender], Msg("set_rule", id,
                                 As(sc.player) + ",\"script\":" + scriptJson +
                                     ",\"description\":\"d\""));
    std::vector<std::string> got = senders[sc.sender]->Take();
    ASSERT_EQ(got.size(), 1u);
    json::value v = Parse(got[0]);
    EXPECT_EQ(v.at("type").as_string(), "error");
    std::string message(v.at("message").as_string());
    // Just the start of the message is compared, because what follows a compile error comes from
    // the script engine. Where a row gives the full text, extra words at the end would go
    // unnoticed.
    EXPECT_EQ(message.substr(0, sc.error.size()), sc.error) << message;
    for (const Conn& other : {a, b, c}) EXPECT_TRUE(other->frames.empty());
    // After each refusal the table must still serve the standard script, so nothing of the
    // rejected one was stored.
    EXPECT_EQ(GetScript("game_id=" + id).body,
              EncodeScriptBody(StandardRulesScript));
  }
}

// A game under this script is won by the first card laid.
constexpr std::string_view kFirstCardWins = R"js(
function canPlay(cards, top, state) { return true; }
function onPlayed(cards, state) { return { instantWin: true }; } // a<b && c>d
)js";

// Valid; plays as the standard rules would not, but that is not used.
constexpr std::string_view kRuleScript =
    "function canPlay() { return true; } function onPlayed() { return {}; }";

// Installed first and then replaced. If the restart ran this script instead of the later one, the
// single play at the end of the test would be refused.
constexpr std::string_view kNothingPlays = R"js(
function canPlay() { return false; }
function onPlayed() { return {}; }
)js";

TEST_F(HubTest, SetRuleThenRestartRunsTheNewScriptAndRules) {
  std::string id = EndedTable();
  auto setRule = [&](std::string_view script, std::string_view description) {
    std::string s, d;
    AppendJsonString(s, script);
    AppendJsonString(d, description);
    Send(a, Msg("set_rule", id,
                As("p1") + ",\"script\":" + s + ",\"description\":" + d));
  };

  setRule(kNothingPlays, "nothing <goes>");
  // rules_updated carries the whole list of rules so far but just the newest script, so want grows
  // with each rule while the script is replaced.
  std::vector<ActiveRule> want = {{"nothing <goes>", "Ann"}};
  EXPECT_EQ(a->Take(),
            std::vector<std::string>{EncodeRulesUpdated(want, kNothingPlays)});
  EXPECT_EQ(b->Take(),
            std::vector<std::string>{EncodeRulesUpdated(want, kNothingPlays)});
  EXPECT_EQ(GetScript("game_id=" + id).body, EncodeScriptBody(kNothingPlays));

  // A second rule before the restart: two lines, the second script.
  setRule(kFirstCardWins, "first card wins");
  want.push_back({"first card wins", "Ann"});
  EXPECT_EQ(a->Take(),
            std::vector<std::string>{EncodeRulesUpdated(want, kFirstCardWins)});
  EXPECT_EQ(b->Take().size(), 1u);
  std::string body = GetScript("game_id=" + id).body;
  EXPECT_EQ(body, EncodeScriptBody(kFirstCardWins));
  EXPECT_NE(body.find("a\\u003cb \\u0026\\u0026 c\\u003ed"), std::string::npos);

  // The ended table keeps the rules it was dealt with.
  EXPECT_TRUE(HubTestPeer::game(*hub, id).ActiveRules.empty());

  // The restart comes from a connection without a seat. It must keep the table id, the seats and
  // their order, and take over both rules that were waiting.
  Send(c, Msg("start", id));
  for (const Conn& conn : {a, b}) {
    std::vector<std::string> got = conn->Take();
    ASSERT_EQ(got.size(), 1u);
    json::object g = GameOf(got[0]);
    EXPECT_EQ(g.at("id").as_string(), id);
    EXPECT_EQ(g.at("state").as_string(), "playing");
    EXPECT_TRUE(g.at("winner").is_null());
    const json::array& rules = g.at("active_rules").as_array();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].at("description").as_string(), "nothing <goes>");
    EXPECT_EQ(rules[1].at("proposed_by").as_string(), "Ann");
    const json::array& players = g.at("players").as_array();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0].at("id").as_string(), "p1");
    EXPECT_EQ(players[1].at("id").as_string(), "p2");
    EXPECT_EQ(players[0].at("hand_count").as_int64(), 4);
  }

  // Under the new script any first card wins, whatever it is.
  const Game& g = HubTestPeer::game(*hub, id);
  // The cards of this game were dealt and not arranged, so the test asks whose turn it is instead
  // of assuming p1, and sends from the connection that holds that seat.
  const std::string mover = g.Players[g.CurrentPlayer]->ID;
  Send(mover == "p1" ? a : b, Msg("play", id, As(mover) + ",\"card_idx\":0"));
  json::object after = GameOf(a->Take().at(0));
  EXPECT_EQ(after.at("state").as_string(), "ended");
  EXPECT_EQ(after.at("winner").at("id").as_string(), mover);
}

TEST_F(HubTest, RestartWithABrokenScriptKeepsTheEndedTable) {
  std::string id = EndedTable();
  // Written directly into the table, since set_rule would refuse a script that does not compile.
  // This is how the check made at restart is reached.
  HubTestPeer::setScript(*hub, id, "function canPlay( {");
  Send(b, Msg("start", id));
  std::vector<std::string> got = b->Take();
  ASSERT_EQ(got.size(), 1u);
  json::value v = Parse(got[0]);
  EXPECT_EQ(v.at("type").as_string(), "error");
  // rfind with position 0 can match nowhere but at the start, so this tests for a prefix. The
  // engine's own words after it are left open.
  EXPECT_EQ(std::string(v.at("message").as_string())
                .rfind("invalid rules script: script compile error: ", 0),
            0u)
      << got[0];
  EXPECT_TRUE(a->frames.empty());

  const Game& g = HubTestPeer::game(*hub, id);
  EXPECT_EQ(g.State, "ended");
  // The winner has to survive the failed restart, because set_rule is accepted from the winner
  // alone. Without one the table could not be given a working script again.
  ASSERT_NE(g.Winner, nullptr);
  EXPECT_EQ(g.Winner->ID, "p1");
  // The winner can still install a script that compiles.
  std::string s;
  AppendJsonString(s, kFirstCardWins);
  Send(a, Msg("set_rule", id, As("p1") + ",\"script\":" + s));
  ASSERT_EQ(a->frames.size(), 1u);
  EXPECT_EQ(TypeOf(a->frames[0]), "rules_updated");
}

// Laying a card only asks a question; the game is won in onChoice, and there just by "yes". The
// two steps can so be told apart.
constexpr std::string_view kAsks = R"js(
function canPlay() { return true; }
function onPlayed() { return { choicePrompt: "Win <now>?", choiceOptions: ["yes", "no"] }; }
function onChoice(choice) { return { instantWin: choice === "yes" }; }
)js";

TEST_F(HubTest, QuestionsAndAnswers) {
  std::string id = EndedTable();
  std::string s;
  AppendJsonString(s, kAsks);
  Send(a, Msg("set_rule", id, As("p1") + ",\"script\":" + s));
  Send(a, Msg("start", id));
  // Ann holds two cards, so laying one cannot win by emptying her hand. The win at the end has to
  // come from her answer.
  Arrange(id, {C("hearts", "9"), C("hearts", "10")}, {C("clubs", "7")},
          C("hearts", "8"));
  ClearAll();

  Send(a, Msg("play", id, As("p1") + ",\"card_idx\":0"));
  // The question is part of the table's state and is shown to both players, with player_id naming
  // the one who may answer.
  for (const Conn& conn : {a, b}) {
    std::vector<std::string> got = conn->Take();
    ASSERT_EQ(got.size(), 1u);
    json::object pending = GameOf(got[0]).at("pending_choice").as_object();
    EXPECT_EQ(pending.at("player_id").as_string(), "p1");
    EXPECT_EQ(pending.at("prompt").as_string(), "Win <now>?");
    EXPECT_EQ(pending.at("options").as_array().size(), 2u);
  }

  struct Row {
    Conn from;
    const char* player;
    const char* choice;
    const char* error;
  };
  // A wrong player, an option that was not offered and an empty answer are refused in turn. The
  // question has to stay open through all three, because the same one is answered below.
  for (const Row& r : {Row{b, "p2", "yes", "not your choice"},
                       Row{a, "p1", "maybe", "invalid choice option"},
                       Row{a, "p1", "", "invalid choice option"}}) {
    Send(r.from,
         Msg("choice", id, As(r.player) + ",\"choice\":\"" + r.choice + "\""));
    EXPECT_EQ(r.from->Take(), std::vector<std::string>{EncodeError(r.error)})
        << r.choice;
    // The sender's error has been taken already, so this shows that nothing was broadcast along
    // with it.
    EXPECT_TRUE(a->frames.empty() && b->frames.empty());
  }

  Send(a, Msg("choice", id, As("p1") + ",\"choice\":\"yes\""));
  json::object g = GameOf(b->Take().at(0));
  EXPECT_EQ(g.at("state").as_string(), "ended");
  EXPECT_EQ(g.at("winner").at("id").as_string(), "p1");
  EXPECT_FALSE(g.contains("pending_choice"));
}

TEST_F(HubTest, RemoveConnDropsEveryRegistration) {
  std::string t1 = WaitingTable();
  std::string t2 = WaitingTable();
  Join(a, t1, "p3", "Ann again");  // a second seat of a at t1
  ClearAll();
  // At this point a holds three registrations, p1 and p3 at the first table and p1 at the second.
  // One call has to drop all of them and leave b's in place.
  hub->removeConn(a);
  EXPECT_EQ(HubTestPeer::connIndexSize(*hub), 1u);  // b's

  testutil::StderrCapture capture;
  Join(c, t1, "p4", "Cid");
  Join(c, t2, "p3", "Cid");
  std::string log = capture.Finish();
  EXPECT_EQ(log, "");
  // A registration left behind at either table would have put an update on a when Cid joined
  // there.
  EXPECT_TRUE(a->frames.empty());
  // One join at each of the two tables gives b and c two updates each.
  EXPECT_EQ(b->Take().size(), 2u);
  EXPECT_EQ(c->Take().size(), 2u);
  // Removing a connection that is no longer known must do nothing, so a second call is allowed.
  hub->removeConn(a);  // nothing left to remove
}

TEST_F(HubTest, RepeatedJoinAddsNoSecondRegistration) {
  std::string id = Create(a);
  // Five joins give five updates because the connection stays registered once. If each join added
  // a registration, the counts would run 1 + 2 + 3 + 4 + 5 = 15.
  for (int i = 0; i < 5; ++i)
    Join(a, id, "p1", "Ann");       // accepted while waiting
  EXPECT_EQ(a->Take().size(), 5u);  // one update per join
  Join(b, id, "p2", "Bob");
  EXPECT_EQ(a->Take().size(), 1u);
  EXPECT_EQ(b->Take().size(), 1u);
  // Another id from the same connection is a registration of its own.
  Join(a, id, "p3", "Ann too");
  // One update goes out per registration, so a connection that holds two seats gets two, each
  // drawn up for its own seat.
  EXPECT_EQ(a->Take().size(), 2u);
  // These are a as p1, b as p2 and a as p3. The repeated joins of p1 have left no trace.
  EXPECT_EQ(HubTestPeer::table(*hub, id).conns.size(), 3u);
}

TEST_F(HubTest, FailedSendIsLoggedOnceAndTheRegistrationDropped) {
  std::string id = WaitingTable();
  a->fail = true;  // a's connection is gone, its close not yet handled
  testutil::StderrCapture capture;
  // The first broadcast fails on a, is logged and drops a's registration. The second join and the
  // start then no longer try it, so the log holds one failure and not three.
  Join(c, id, "p3", "Cid");
  Join(c, id, "p3", "Cid");
  Send(c, Msg("start", id));
  std::string log = capture.Finish();
  size_t failures = 0;
  // Counts the matches by searching on from one past the last hit, until find returns npos.
  for (size_t at = log.find("ws write: "); at != std::string::npos;
       at = log.find("ws write: ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_NE(log.find("ws write: use of closed network connection"),
            std::string::npos);
  // A dead connection must not hold up the others: b still gets both joins and the start.
  EXPECT_EQ(b->Take().size(), 3u);
  EXPECT_EQ(HubTestPeer::table(*hub, id).conns.size(), 2u);
  EXPECT_EQ(HubTestPeer::connIndexSize(*hub), 2u);  // b's and c's
}

// Collects the posted tasks; the test runs them.
class QueueRunner : public ShardRunner {
 public:
  // The first argument is ignored, so tasks for any shard share one queue. With runAtOnce set the
  // task runs inside the call and is not queued.
  void Post(uint64_t, std::function<void()> task) override {
    if (runAtOnce) return task();
    tasks.push_back(std::move(task));
  }
  // The delay is dropped and the task joins the same queue, even when runAtOnce is set.
  void PostAfter(std::chrono::milliseconds,
                 std::function<void()> task) override {
    tasks.push_back(std::move(task));
  }
  void RunAll() {
    while (!tasks.empty()) {
      // The task is moved out and erased before it runs, because it may post another one and so
      // change the vector. The loop goes on until such later tasks have run too.
      auto task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
    }
  }
  std::vector<std::function<void()>> tasks;
  bool runAtOnce = false;
};

TEST(HubWsTest, HandleWSDecodesOnTheReaderAndKeepsOrder) {
  QueueRunner runner;  // first: outlives the hub
  auto hub =
      std::make_unique<Hub>(std::vector<ShardRunner*>{&runner}, OffloadFn());
  Conn a = std::make_shared<FakeConn>(1), b = std::make_shared<FakeConn>(2);
  net::WsCallbacks cb = hub->HandleWS();
  cb.on_message(b, R"({"type":"create"})");
  runner.RunAll();
  std::string id(Parse(b->Take().at(0)).at("game_id").as_string());

  cb.on_message(a, "{\"type\":");                         // not JSON
  cb.on_message(a, "[\"join\"]");                         // not an object
  cb.on_message(a, R"({"type":"join","card_idx":"0"})");  // wrong type
  // Text that cannot be decoded is dropped inside the callback and never costs the shard a task.
  EXPECT_TRUE(runner.tasks.empty());

  cb.on_message(a, Msg("join", id, As("p1") + ",\"player_name\":\"Ann\""));
  cb.on_close(a);
  // The join and the close are queued in the order they came in. Run the other way round, the
  // close would find nothing to remove and the join would leave a dead connection registered.
  ASSERT_EQ(runner.tasks.size(), 2u);
  EXPECT_TRUE(a->frames.empty());  // nothing runs until the shard does
  runner.RunAll();
  // The join was handled while the connection was still registered, so its update was sent before
  // the close took effect.
  EXPECT_EQ(a->Take().size(), 1u);

  // The registration went with the close.
  cb.on_message(b, Msg("join", id, As("p2") + ",\"player_name\":\"Bob\""));
  runner.RunAll();
  // Bob's join is broadcast to the table. Had the close not removed a, its frame would show up
  // here.
  EXPECT_TRUE(a->frames.empty());
  EXPECT_EQ(b->Take().size(), 1u);
  runner.runAtOnce = true;  // for the hub's teardown
}

TEST_F(HubTest, GetScript) {
  std::string id = Create(a);
  struct Row {
    std::string query, method;
    int status;
    std::string contentType, body;
  };
  // GET and POST are answered alike. A query without an id, an empty id and an unknown one all
  // give the same 404, in plain text and not in JSON.
  const Row kRows[] = {
      {"game_id=" + id, "GET", 200, "application/json",
       EncodeScriptBody(StandardRulesScript)},
      {"game_id=" + id, "POST", 200, "application/json",
       EncodeScriptBody(StandardRulesScript)},
      {"", "GET", 404, "text/plain; charset=utf-8", "game not found\n"},
      {"game_id=", "POST", 404, "text/plain; charset=utf-8",
       "game not found\n"},
      {"game_id=00000000", "GET", 404, "text/plain; charset=utf-8",
       "game not found\n"},
  };
  for (const Row& r : kRows) {
    net::HttpResponse resp = GetScript(r.query, r.method);
    EXPECT_EQ(resp.status, r.status) << r.method << " " << r.query;
    EXPECT_EQ(resp.body, r.body) << r.method << " " << r.query;
    std::string contentType;
    for (const auto& [k, v] : resp.headers) {
      // Header names do not depend on case, so the test accepts any spelling. If the header is
      // missing, contentType stays empty and the check below fails.
      if (EqualFold(k, "Content-Type")) contentType = v;
    }
    EXPECT_EQ(contentType, r.contentType) << r.method << " " << r.query;
  }
}

// The broadcast's shared encoding against one view per receiver, on real
// tables in each state.
TEST_F(HubTest, TableViewFramesEqualEachReceiversView) {
  const std::string waiting = WaitingTable();
  const std::string playing = PlayingTable();
  const std::string ended = EndedTable();
  for (const std::string& id : {waiting, playing, ended}) {
    const Game& g = HubTestPeer::game(*hub, id);
    // Built once per table from a view that belongs to no receiver; For then has to give, byte for
    // byte, what a separate view for that receiver would encode to.
    const updateFrames frames(buildTableView(g));
    // Neither "p3" nor the empty id has a seat at these tables, so they stand for receivers who
    // must be shown no hand.
    for (const std::string r : {"p1", "p2", "p3", ""}) {
      EXPECT_EQ(frames.For(r), EncodeUpdate(buildView(g, r)))
          << "table state " << g.State << ", receiver \"" << r << "\"";
    }
  }
}

// Every delivered message is reported handled exactly once, when its
// handling is over: at once when undecodable, after the check for an
// offloaded "set_rule".
TEST_F(HubTest, EachDeliveredMessageIsHandledOnce) {
  std::vector<std::function<void()>> offloaded;
  auto runner = std::make_unique<InlineRunner>();
  HoldOffloads(runner.get(), &offloaded);
  std::string id = EndedTable();
  net::WsCallbacks cb = hub->HandleWS();
  // Later counts are taken relative to this one, so the test does not depend on what setting up
  // the table has added.
  const int before = a->handled;
  cb.on_message(a, "{\"type\":");  // undecodable
  EXPECT_EQ(a->handled, before + 1);
  cb.on_message(a, R"({"type":"join","game_id":"probe"})");  // no table
  cb.on_message(a, R"({"type":"whatever"})");                // ignored
  // A join that is refused and a type that is ignored each count as handled, which makes three
  // with the undecodable one.
  EXPECT_EQ(a->handled, before + 3);
  std::string sc;
  AppendJsonString(sc, kRuleScript);
  cb.on_message(a, Msg("set_rule", id, As("p1") + ",\"script\":" + sc));
  // The rule's script is still waiting in offloaded, so its message is not over and the count must
  // not move yet.
  EXPECT_EQ(a->handled, before + 3);  // still in flight
  ASSERT_EQ(offloaded.size(), 1u);
  offloaded[0]();
  offloaded.clear();  // the task, and what it held, goes
  EXPECT_EQ(a->handled, before + 4);
  hub.reset();  // before the runner
}

// The winner's rule is still being checked when the loser deals the next
// game: it is not adopted; version 2 hears that it was overtaken, version 1
// gets its usual refusal.
TEST_F(HubTest, ARuleCheckedWhileTheNextGameIsDealtIsOvertaken) {
  struct Case {
    const char* name;
    const char* version;
    const char* error;
  };
  const Case kCases[] = {
      {"v2", "2",
       R"({"code":"overtaken","game_id":"ID","message":"a new game started )"
       R"(before your rule was set; keep it for your next win","type":"error"})"},
      {"v1", "",
       R"({"message":"only the winner can propose a new rule","type":"error"})"},
  };
  for (const Case& c : kCases) {
    std::vector<std::function<void()>> offloaded;
    auto runner = std::make_unique<InlineRunner>();
    HoldOffloads(runner.get(), &offloaded);
    // The second argument sets the version the connection speaks. Both are replaced before the
    // table is made, so that the seats are registered to these and not to the fixture's own.
    a = std::make_shared<FakeConn>(1, c.version);
    b = std::make_shared<FakeConn>(2, c.version);
    const std::string id = EndedTable();
    std::string sc;
    AppendJsonString(sc, kRuleScript);
    Send(a, Msg("set_rule", id, As("p1") + ",\"script\":" + sc));
    // The order matters: the rule is sent while Ann is still the winner, the next game removes
    // that standing, and only then does the check below finish.
    Send(b, Msg("start", id));
    ASSERT_EQ(offloaded.size(), 1u) << c.name;
    offloaded[0]();
    offloaded.clear();
    std::vector<std::string> errors;
    // Ann also gets the update for the new game, so the errors are picked out before they are
    // compared.
    for (const std::string& f : a->Take())
      if (f.find(R"("type":"error")") != std::string::npos) errors.push_back(f);
    std::string want = c.error;
    // The id is not known until the table exists, so it is filled in here. The version 1 text has
    // no placeholder and stays as it is.
    if (size_t at = want.find("ID"); at != std::string::npos)
      want.replace(at, 2, id);
    EXPECT_EQ(errors, std::vector<std::string>{want + "\n"}) << c.name;
    EXPECT_TRUE(HubTestPeer::table(*hub, id).rules.empty()) << c.name;
    hub.reset();  // before the runner
  }
}

// The winner's rule is being checked when the winner's other tab leaves and
// so takes the table's last human seat away: the sender still gets an answer.
TEST_F(HubTest, ARuleCheckedWhileItsTableIsRemovedIsAnswered) {
  std::vector<std::function<void()>> offloaded;
  auto runner = std::make_unique<InlineRunner>();
  HoldOffloads(runner.get(), &offloaded);
  a = std::make_shared<FakeConn>(1, "2");
  b = std::make_shared<FakeConn>(2, "2");
  c = std::make_shared<FakeConn>(3, "2");
  const std::string id = EndedTable();
  Join(c, id, "p1", "Ann");  // the winner's second tab
  // Bob goes first, which leaves p1 as the last human seat. It is held by two connections, a and
  // c.
  Send(b, Msg("leave", id, As("p2")));
  std::string sc;
  AppendJsonString(sc, kRuleScript);
  Send(a, Msg("set_rule", id, As("p1") + ",\"script\":" + sc));
  // Leaving gives up the seat itself and not just this tab's hold on it, so the table goes
  // although a is still connected and waiting for its answer.
  Send(c, Msg("leave", id, As("p1")));
  ASSERT_EQ(HubTestPeer::tablesPerShard(*hub), std::vector<size_t>{0});
  // Frames from the joins and leaves are thrown away, so the single one counted below is the
  // answer to the rule.
  ClearAll();
  ASSERT_EQ(offloaded.size(), 1u);
  offloaded[0]();
  const std::vector<std::string> got = a->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Parse(got[0]).at("message"), "game not found");
  hub.reset();  // before the runner
}

// A seat that goes takes every registration under it: each version 2
// connection that held it is told, so that no tab waits at a table that no
// longer sends it anything; a version 1 one hears nothing new.
TEST_F(HubTest, EveryVersion2HolderOfASeatThatGoesIsTold) {
  struct Case {
    const char* name;
    const char* seat;    // held by a and, sharing it, by c and d
    const char* remove;  // what b sends
  };
  const Case kCases[] = {
      {"leave", "p1", R"(,"player_id":"p1")"},
      {"remove_bot", "bot-1", R"(,"player_id":"p2","bot_id":"bot-1")"},
  };
  for (const Case& k : kCases) {
    hub = NewHub(HubLimits());
    a = std::make_shared<FakeConn>(1, "2");
    b = std::make_shared<FakeConn>(2, "2");
    c = std::make_shared<FakeConn>(3, "2");
    // An empty version stands for version 1. This connection shares the seat too but must not be
    // sent the new kind of message.
    auto d = std::make_shared<FakeConn>(4, "");
    const std::string id = Create(a);
    Join(b, id, "p2", "Bob");
    // Made into a string_view because comparing two const char pointers with == would compare
    // addresses and not text.
    if (std::string_view(k.seat) == "p1") {
      Join(a, id, "p1", "Ann");
    } else {
      Send(b, Msg("add_bot", id));
    }
    // Several connections may join under one seat id, even a bot's. In the "leave" case a has
    // joined already, and the repeat adds no second registration.
    for (const Conn& holder : {a, c, d}) Join(holder, id, k.seat, "Ann");
    ClearAll();
    d->Take();
    const bool leave = std::string_view(k.name) == "leave";
    Send(leave ? a : b, std::string(R"({"type":")") + k.name +
                            R"(","game_id":")" + id + "\"" + k.remove + "}");
    const std::string left = R"({"game_id":")" + id + R"(","player_id":")" +
                             k.seat + R"(","type":"left"})" + "\n";
    std::vector<std::string> toC = c->Take();
    // Other frames, such as an update for the smaller table, may come along, so just the copies of
    // this one are counted: one, neither missing nor doubled.
    EXPECT_EQ(std::count(toC.begin(), toC.end(), left), 1) << k.name;
    EXPECT_TRUE(d->Take().empty()) << k.name;
    EXPECT_EQ(HubTestPeer::game(*hub, id).Players.size(), 1u) << k.name;
  }
}

// Each bound once, just past and right at its limit.
TEST_F(HubTest, ClientBounds) {
  // The bounds are set low enough to be reached in a few messages. Those not named here keep their
  // defaults.
  HubLimits limits;
  limits.maxPlayerIDBytes = 8;
  limits.maxPlayerNameBytes = 10;
  limits.maxRuleDescriptionBytes = 12;
  limits.maxWaitingTablesPerConn = 3;
  limits.maxHouseRules = 2;
  limits.setRulesPerMinute = 4;
  hub = NewHub(limits);
  auto only = [](const Conn& conn) {
    std::vector<std::string> got = conn->Take();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json::value() : Parse(got[0]);
  };
  // Anything that is not an error is returned in angle brackets, so a failed comparison shows the
  // frame that came instead.
  auto errorOf = [&](const Conn& conn) {
    json::value v = only(conn);
    return v.is_object() && v.at("type") == "error"
               ? std::string(v.at("message").as_string())
               : "<" + json::serialize(v) + ">";
  };

  // Names and ids: refused past the bound, nothing seated.
  std::string id = Create(c);
  struct JoinRow {
    std::string player, name, error;
  };
  // The first id has 9 bytes against a bound of 8, and the second name 11 against 10. Each row
  // breaks one bound only, so its error can have one cause.
  const JoinRow kJoins[] = {
      {"p23456789", "Ann", "player id too long (at most 8 bytes)"},
      {"p1", "Ann45678901", "player name too long (at most 10 bytes)"},
  };
  for (const JoinRow& r : kJoins) {
    Join(a, id, r.player, r.name);
    EXPECT_EQ(errorOf(a), r.error);
  }
  EXPECT_TRUE(HubTestPeer::game(*hub, id).Players.empty());
  Join(a, id, "p2345678", "Ann4567890");  // at the bounds
  EXPECT_EQ(only(a).at("type"), "update");

  // Waiting tables per connection: the fourth is refused until one starts;
  // another connection has its own count.
  Create(c);
  // With the table made for the joins above, c now has three waiting tables, which is exactly the
  // bound.
  Create(c);
  Send(c, R"({"type":"create"})");
  EXPECT_EQ(errorOf(c), "too many waiting tables (at most 3 per connection)");
  EXPECT_FALSE(Create(b).empty());
  Join(b, id, "p2", "Bob");
  // Bob joins c's first table and starts it. It is no longer waiting, so c is down to two and may
  // create one more, although another connection sent the start.
  Send(b, Msg("start", id));
  ClearAll();
  EXPECT_FALSE(Create(c).empty());
  hub->removeConn(c);

  // Descriptions, the number of house rules, and attempts per minute.
  hub = NewHub(limits);
  id = EndedTable();
  auto setRule = [&](std::string_view description) {
    std::string sc, d;
    AppendJsonString(sc, kRuleScript);
    AppendJsonString(d, description);
    Send(a, Msg("set_rule", id,
                As("p1") + ",\"script\":" + sc + ",\"description\":" + d));
  };
  // This description has 13 bytes against a bound of 12; the next has exactly 12. With "second"
  // and "third" four attempts are made here, just within the four allowed per minute.
  setRule("thirteen byte");
  EXPECT_EQ(errorOf(a), "rule description too long (at most 12 bytes)");
  setRule("twelve bytes");
  EXPECT_EQ(only(a).at("type"), "rules_updated");
  setRule("second");
  EXPECT_EQ(only(a).at("type"), "rules_updated");
  setRule("third");
  // Two rules are in by now, so the third is refused for their number although its script and
  // description are good.
  EXPECT_EQ(errorOf(a), "too many house rules at this table (at most 2)");
  EXPECT_EQ(HubTestPeer::table(*hub, id).rules.size(), 2u);
  ClearAll();

  // Attempts per minute count whether or not the script is good.
  hub = NewHub(limits);
  id = EndedTable();
  const std::string bad = Msg("set_rule", id, As("p1") + ",\"script\":\"x\"");
  for (int i = 0; i < limits.setRulesPerMinute; ++i) {
    Send(a, bad);
    // The prefix is 16 characters long. What follows depends on the script and is not compared.
    EXPECT_EQ(errorOf(a).substr(0, 16), "invalid script: ");
  }
  // Four bad scripts have used up the minute's attempts, so the fifth is turned away before its
  // script is judged.
  Send(a, bad);
  EXPECT_EQ(errorOf(a), "too many rule changes, wait a moment");
  // A refused sender does not use up the winner's attempts.
  Send(b, Msg("set_rule", id, As("p2") + ",\"script\":\"x\""));
  // Bob hears that he is not the winner, not that there were too many changes: who sent the rule
  // is checked first, even when the table's attempts are used up.
  EXPECT_EQ(errorOf(b), "only the winner can propose a new rule");
}

// The set_rule script is checked elsewhere; the result is applied only if
// the sender is still the winner then.
TEST_F(HubTest, SetRuleCheckedOffTheShardIsRecheckedThere) {
  std::vector<std::function<void()>> offloaded;
  bool accept = true;
  auto runner = std::make_unique<InlineRunner>();
  hub = std::make_unique<Hub>(std::vector<ShardRunner*>{runner.get()},
                              [&](std::function<void()> task) {
                                // Tasks stay in the vector after they have run, so the three
                                // rounds below find theirs at indices 0, 1 and 2. Returning false
                                // plays a worker pool that takes nothing more.
                                if (accept) offloaded.push_back(task);
                                return accept;
                              });
  std::string id = EndedTable();
  std::string sc;
  AppendJsonString(sc, kRuleScript);
  const std::string setRule =
      Msg("set_rule", id, As("p1") + ",\"script\":" + sc);

  Send(a, setRule);
  ASSERT_EQ(offloaded.size(), 1u);
  EXPECT_TRUE(a->frames.empty());  // nothing until the check is back
  offloaded[0]();
  EXPECT_EQ(TypeOf(a->Take().at(0)), "rules_updated");

  // Restarted by another player while the script was being checked: no
  // winner any more.
  Send(a, setRule);
  Send(b, Msg("start", id));
  ClearAll();
  offloaded[1]();
  std::vector<std::string> got = a->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Parse(got[0]).at("message"),
            "only the winner can propose a new rule");
  // The one rule is from the first round. The second was checked and found good, but was not added
  // because its sender was no longer the winner.
  EXPECT_EQ(HubTestPeer::table(*hub, id).rules.size(), 1u);

  // The sender's own "start" waits for the answer: the rule is in, and the
  // game starts under it.
  id = EndedTable();
  Send(a, Msg("set_rule", id, As("p1") + ",\"script\":" + sc));
  Send(a, Msg("start", id));
  // Index 99 is in no hand, so this is refused whoever is to move, and the cards dealt do not
  // matter. The error marks the place of the third message in the answers.
  Send(a, Msg("play", id, As("p1") + ",\"card_idx\":99"));
  EXPECT_TRUE(a->frames.empty());
  offloaded[2]();
  got = a->Take();
  // Messages sent behind the rule were held back and are now answered in the order they were sent.
  // A start let through at once would have dealt the game without the rule.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(TypeOf(got[0]), "rules_updated");
  EXPECT_EQ(TypeOf(got[1]), "update");
  EXPECT_EQ(TypeOf(got[2]), "error");
  EXPECT_EQ(HubTestPeer::table(*hub, id).game->ActiveRules.size(), 1u);

  // Workers full: the sender hears so, nothing is stored.
  id = EndedTable();
  accept = false;
  // With the task refused there is no check to wait for, so the answer comes at once and the
  // sender may try again.
  Send(a, Msg("set_rule", id, As("p1") + ",\"script\":" + sc));
  got = a->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Parse(got[0]).at("message"), "server busy, try again");
  EXPECT_TRUE(HubTestPeer::table(*hub, id).rules.empty());
  hub.reset();  // before the runner
}

TEST(ServerAddrTest, Table) {
  struct Row {
    const char* port;
    const char* appPort;
    const char* want;
  };
  // PORT is used unless it is blank after trimming, then APP_PORT, then 8080. A colon is put in
  // front unless one is there, even before a host name. The split literals keep the digits out of
  // the hex escape, which would otherwise take them in.
  const Row kRows[] = {
      {" 9000 ", "", ":9000"},
      {":9000", "7000", ":9000"},
      {"", "7000", ":7000"},
      {" \t", " 7000\n", ":7000"},
      {"", "", ":8080"},
      {"localhost:9000", "", ":localhost:9000"},
      // White space beyond ASCII is trimmed too; a stray byte is not.
      {"\u00a0\u30009000\u2003\u0085", "", ":9000"},
      {"\u2028", "\u202f7000\u205f", ":7000"},
      {"\xa0"
       "9000",
       "",
       ":\xa0"
       "9000"},
      {"9000\xc2", "", ":9000\xc2"},
  };
  for (const Row& r : kRows) {
    EXPECT_EQ(serverAddrFrom(r.port, r.appPort), r.want)
        << "PORT=\"" << r.port << "\" APP_PORT=\"" << r.appPort << "\"";
  }
}

TEST(RulesThreadTest, RunsTasksInOrderOnOneOtherThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    // Leaving this block runs the hundred tasks and ends the thread, so the two vectors, which
    // have no lock, are read after the last write to them.
    RulesThread t;
    for (int i = 0; i < 100; ++i) {
      // i is captured by value. By reference, a task would read the counter after the loop has
      // moved on or ended.
      t.Post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  }  // the destructor runs what was queued
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(RulesThreadTest, TasksPostedByATaskRunAfterThoseAlreadyQueued) {
  std::vector<std::string> order;
  std::promise<void> done;
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  RulesThread t;  // last: joined before what its tasks use goes away
  // The first task waits for the gate, so the next two are queued behind
  // it and taken as one batch.
  t.Post([&] { std::lock_guard<std::mutex> g(gate); });
  t.Post([&] {
    order.push_back("a");
    t.Post([&] {
      // Posted while "b" is already waiting, so it must come after it. A queue that ran new tasks
      // at once would give a, from a, b.
      order.push_back("from a");
      done.set_value();
    });
  });
  t.Post([&] { order.push_back("b"); });
  hold.unlock();
  // The last task sets the promise, so order is complete from here on. Waiting is needed because
  // the thread is not joined until the test ends, after order has been read.
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "from a"}));
}

}  // namespace
}  // namespace zelmo::hub
