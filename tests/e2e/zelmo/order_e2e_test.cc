// A connection's promises under concurrency, against the real program at one
// and at four rules threads, with and without the store: its answers come
// back in the order of its messages whichever shard handles them, a
// "set_rule" holds its place, a seat's token goes only to whoever took or
// proved the seat, every change of a table is stored, and an idle table
// gives its creator's waiting slot back. Also the whole life (start, timers,
// traffic, SIGTERM) several times, which the ThreadSanitizer run repeats.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e/zelmo/store_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

constexpr char kRuleScript[] =
    "function canPlay() { return true; } function onPlayed() { return {}; }";
// Validated slowly (60 ms of the 100 ms a call may take): a first
// "set_rule" that a second one could overtake.
constexpr char kSlowRuleScript[] =
    "var t = Date.now(); while (Date.now() - t < 60) {}\n"
    "function canPlay() { return true; } function onPlayed() { return {}; }";
// Every play takes 20 ms and is refused.
constexpr char kSlowRefusal[] =
    "function canPlay() { var t = Date.now(); while (Date.now() - t < 20) {}"
    " return false; } function onPlayed() { return {}; }";
// The card moves, then its result asks for an extra discard that is not
// there: the play is refused with the card already on the pile.
constexpr char kLateRefusal[] =
    "function canPlay() { return true; }"
    " function onPlayed() { return {discardIndex: 99}; }";

struct Mode {
  int shards;
  bool store;
};

std::string Name(const testing::TestParamInfo<Mode>& i) {
  return "K" + std::to_string(i.param.shards) +
         (i.param.store ? "Store" : "Memory");
}

// A version 2 connection ("/ws?v=2"), which also gets seat and presence
// frames.
class V2Client {
 public:
  explicit V2Client(uint16_t port) {
    zelmo::Status s = ws_.Connect(port, "/ws?v=2");
    EXPECT_TRUE(s.ok()) << s.message();
  }
  void Send(const std::string& text) {
    zelmo::Status s = ws_.SendText(text);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  // Frames up to and including the answer to a probe sent now: everything
  // sent to this connection for its earlier messages.
  std::vector<json::object> UntilProbe() {
    Send(kProbe);
    std::vector<json::object> got;
    for (;;) {
      std::optional<std::string> f = ws_.Receive(10s);
      if (!f) {
        ADD_FAILURE() << "no answer to the probe";
        return got;
      }
      auto v = zelmo::ParseJson(*f);
      if (!v.ok() || !v->is_object()) {
        ADD_FAILURE() << *f;
        return got;
      }
      got.push_back(v->as_object());
      if (S(got.back().at("type")) == "error" &&
          S(got.back().at("message")) == "game not found")
        return got;
    }
  }

 private:
  zt::WsTestClient ws_;
};

std::vector<std::string> TypesOf(const std::vector<json::object>& frames) {
  std::vector<std::string> out;
  for (const json::object& f : frames) out.push_back(S(f.at("type")));
  return out;
}

const json::object* FrameOf(const std::vector<json::object>& frames,
                            std::string_view type) {
  for (const json::object& f : frames)
    if (S(f.at("type")) == type) return &f;
  return nullptr;
}

class OrderTest : public ZelmoTest, public testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    db_ = dir_.File("tables.db");
    ZelmoTest::SetUp();
  }
  Env ServerEnv() override {
    Env env = {{"ZELMO_RULES_THREADS", std::to_string(GetParam().shards)}};
    if (GetParam().store) env.emplace_back("ZELMO_DB", db_);
    for (auto& kv : Settings()) env.push_back(kv);
    return env;
  }
  // A fixture's own settings, beside the mode's.
  virtual Env Settings() { return {}; }

  int ShardOf(const std::string& id) const {
    return static_cast<int>(std::stoul(id, nullptr, 16) %
                            static_cast<unsigned long>(GetParam().shards));
  }
  // A new table of c's on another shard than other's (any at K = 1).
  std::string TableAwayFrom(Client& c, const std::string& other) {
    for (;;) {
      std::string id = c.Create();
      if (id.empty() || GetParam().shards == 1 || ShardOf(id) != ShardOf(other))
        return id;
    }
  }

  std::string ScriptOf(const std::string& id) {
    auto r = zt::HttpGet(port(), "/api/script?game_id=" + id);
    if (!r.ok() || r->status != 200) return "<none>";
    auto v = zelmo::ParseJson(r->body);
    return v.ok() ? S(v->at("script")) : "<bad>";
  }

  // An ended game at a new table of a (p1) and b (p2); the winner's
  // connection, id and the other's.
  struct Ended {
    std::string id;
    Client* winner;
    std::string winnerID;
    Client* loser;
  };
  Ended EndedGame(Client& a, Client& b) {
    std::string id = TwoSeats(a, b);
    const size_t w = WinAGame(a, b, id);
    return Ended{id, w == 1 ? &b : &a, w == 1 ? "p2" : "p1", w == 1 ? &a : &b};
  }

  // A playing table of a (p1, to move) and b (p2) under script; a's view
  // of it.
  std::string PlayingUnder(Client& a, Client& b, std::string_view script,
                           json::object* view = nullptr) {
    Ended e = EndedGame(a, b);
    SetRule(*e.winner, e.id, e.winnerID, script, "house");
    EXPECT_EQ(S(a.Next().at("type")), "rules_updated");
    EXPECT_EQ(S(b.Next().at("type")), "rules_updated");
    a.Send(Msg("start", e.id));
    json::object g = a.NextUpdate();
    EXPECT_EQ(S(g["state"]), "playing");
    EXPECT_EQ(g["current_player_index"].as_int64(), 0);
    b.NextUpdate();
    if (view != nullptr) *view = g;
    return e.id;
  }

  ScratchDir dir_;
  std::string db_;
};

// A rule and the start after it, sent back to back, and a refused move in
// between: the rule is in, its answer first, the game runs under it.
TEST_P(OrderTest, SetRuleThenStartStartsUnderTheRule) {
  Client a(port()), b(port());
  Ended e = EndedGame(a, b);
  SetRule(*e.winner, e.id, e.winnerID, kSlowRuleScript, "anything goes");
  e.winner->Send(Msg("draw", e.id, As(e.winnerID)));
  e.winner->Send(Msg("start", e.id));
  json::value rules = e.winner->Next();
  ASSERT_EQ(S(rules.at("type")), "rules_updated") << json::serialize(rules);
  EXPECT_EQ(e.winner->NextError(), "game not in playing state");
  json::object g = e.winner->NextUpdate();
  EXPECT_EQ(S(g["state"]), "playing");
  ASSERT_TRUE(g["active_rules"].is_array()) << json::serialize(g);
  ASSERT_EQ(g["active_rules"].as_array().size(), 1u);
  EXPECT_EQ(S(g["active_rules"].as_array()[0].at("description")),
            "anything goes");
  EXPECT_EQ(ScriptOf(e.id), kSlowRuleScript);
}

// Two rules back to back, the first slower to check: both kept, in the
// order sent, the second one's script in force.
TEST_P(OrderTest, TwoSetRulesKeepTheirOrder) {
  Client a(port()), b(port());
  Ended e = EndedGame(a, b);
  SetRule(*e.winner, e.id, e.winnerID, kSlowRuleScript, "first");
  SetRule(*e.winner, e.id, e.winnerID, kRuleScript, "second");
  json::value one = e.winner->Next(), two = e.winner->Next();
  ASSERT_EQ(S(one.at("type")), "rules_updated");
  ASSERT_EQ(S(two.at("type")), "rules_updated");
  EXPECT_EQ(S(one.at("script")), kSlowRuleScript);
  EXPECT_EQ(S(two.at("script")), kRuleScript);
  const json::array& rules = two.at("rules").as_array();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(S(rules[0].at("description")), "first");
  EXPECT_EQ(S(rules[1].at("description")), "second");
  EXPECT_EQ(ScriptOf(e.id), kRuleScript);
}

// The winner closes right after its rule: the rule is still adopted.
TEST_P(OrderTest, SetRuleThenCloseKeepsTheRule) {
  for (int round = 0; round < 3; ++round) {
    auto a = std::make_unique<Client>(port());
    auto b = std::make_unique<Client>(port());
    Ended e = EndedGame(*a, *b);
    SetRule(*e.winner, e.id, e.winnerID, kSlowRuleScript, "kept");
    Client* stays = e.loser;
    if (e.winner == a.get())
      a.reset();
    else
      b.reset();
    json::value v = stays->Next();
    ASSERT_EQ(S(v.at("type")), "rules_updated") << json::serialize(v);
    EXPECT_EQ(ScriptOf(e.id), kSlowRuleScript);
  }
}

// One connection at two tables on different shards, a message to each back
// to back, many times: every answer in the order sent.
TEST_P(OrderTest, AnswersAtTwoShardsKeepTheMessageOrder) {
  Client c(port());
  const std::string x = c.Create();
  const std::string y = TableAwayFrom(c, x);
  for (const std::string& id : {x, y}) {
    c.Join(id, "p1", "Ann");
    c.NextUpdate();
  }
  int reversed = 0;
  for (int burst = 0; burst < 10; ++burst) {
    for (int i = 0; i < 50; ++i) {
      c.Join(x, "p1", "Ann");
      c.Join(y, "p1", "Ann");
    }
    for (int i = 0; i < 50; ++i) {
      std::string first = S(c.NextUpdate()["id"]);
      std::string second = S(c.NextUpdate()["id"]);
      if (first != x || second != y) ++reversed;
    }
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(reversed, 0) << "of 500 pairs";
  c.ExpectNothingPending();
}

// The same with a 20 ms script at one of the tables: its refusal still comes
// before the quick answer of the other table.
TEST_P(OrderTest, SlowScriptAnswerStaysAheadOfALaterQuickOne) {
  Client a(port()), b(port());
  const std::string x = PlayingUnder(a, b, kSlowRefusal);
  const std::string y = TableAwayFrom(a, x);
  a.Join(y, "p1", "Ann");
  a.NextUpdate();
  for (int i = 0; i < 25; ++i) {
    a.Send(Msg("play", x, As("p1") + ",\"card_idx\":0"));
    a.Join(y, "p1", "Ann");
  }
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(a.NextError(), "cannot play these cards") << "pair " << i;
    EXPECT_EQ(S(a.NextUpdate()["id"]), y) << "pair " << i;
    ASSERT_FALSE(HasFailure());
  }
}

// A second connection joining under a seated id gets no token, cannot
// rejoin and does not evict the owner; the owner's token still works.
TEST_P(OrderTest, StrangerUnderASeatedIdGetsNoSeat) {
  V2Client owner(port()), stranger(port()), friendly(port());
  Client creator(port());
  const std::string id = creator.Create();
  owner.Send(Msg("join", id, As("p1") + ",\"player_name\":\"Ann\""));
  const json::object* seat = nullptr;
  std::vector<json::object> mine = owner.UntilProbe();
  seat = FrameOf(mine, "seat");
  ASSERT_NE(seat, nullptr);
  const std::string token = S(seat->at("token"));

  stranger.Send(Msg("join", id, As("p1") + ",\"player_name\":\"Eve\""));
  std::vector<json::object> theirs = stranger.UntilProbe();
  EXPECT_EQ(FrameOf(theirs, "seat"), nullptr);
  EXPECT_NE(FrameOf(theirs, "update"), nullptr);

  friendly.Send(Msg("join", id, As("p2") + ",\"player_name\":\"Bob\""));
  friendly.UntilProbe();
  creator.Send(Msg("start", id));
  creator.ExpectNothingPending();
  owner.UntilProbe();

  // Guesses, the empty token among them, are refused alike.
  for (const std::string guess : {"", "00000000000000000000000000000000"}) {
    stranger.Send(Msg("rejoin", id, As("p1") + ",\"token\":" + Quote(guess)));
    std::vector<json::object> got = stranger.UntilProbe();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(S(got[got.size() - 2].at("message")), "invalid seat token");
  }
  std::vector<json::object> still = owner.UntilProbe();
  EXPECT_EQ(TypesOf(still), std::vector<std::string>{"error"});  // the probe

  V2Client back(port());
  back.Send(Msg("rejoin", id, As("p1") + ",\"token\":" + Quote(token)));
  std::vector<json::object> proved = back.UntilProbe();
  ASSERT_NE(FrameOf(proved, "seat"), nullptr);
  EXPECT_EQ(S(FrameOf(proved, "seat")->at("token")), token);
}

// A play refused after its card moved: the change is in the store at once,
// so it survives a kill and comes back at the restart.
TEST_P(OrderTest, RefusedPlayChangeSurvivesAKill) {
  if (!GetParam().store) GTEST_SKIP() << "needs the store";
  Client a(port()), b(port());
  json::object g;
  const std::string id = PlayingUnder(a, b, kLateRefusal, &g);
  const size_t dealt = OwnHand(g, "p1").size();
  a.Send(Msg("play", id, As("p1") + ",\"card_idx\":0"));
  EXPECT_EQ(a.NextError(), "invalid discard index");

  ::kill(process().pid(), SIGKILL);
  ASSERT_TRUE(process().WaitExit(5s).has_value());
  std::vector<StoredTable> stored = ReadStoredTables(db_);
  auto t = std::find_if(stored.begin(), stored.end(),
                        [&](const StoredTable& s) { return s.id == id; });
  ASSERT_NE(t, stored.end());
  ASSERT_EQ(t->seats.size(), 2u);
  // The card left the hand for the pile, refused or not.
  EXPECT_EQ(t->seats[0].hand.size(), dealt - 1);
  EXPECT_EQ(t->discard.size(), 2u);

  server_ = StartServer(ServerEnv());
  ASSERT_TRUE(server_.has_value());
  EXPECT_TRUE(process().WaitForStderr("store: 1 tables restored", 5s))
      << process().Stderr();
  EXPECT_EQ(ScriptOf(id), kLateRefusal);
}

const auto kModes = testing::Values(Mode{1, false}, Mode{1, true},
                                    Mode{4, false}, Mode{4, true});
INSTANTIATE_TEST_SUITE_P(Modes, OrderTest, kModes, Name);

// At most two waiting tables per connection, removed when idle for 100 ms.
class IdleTest : public OrderTest {
 protected:
  Env Settings() override {
    return {{"ZELMO_MAX_WAITING_TABLES", "2"}, {"ZELMO_IDLE_TABLE_MS", "100"}};
  }
};

// Two waiting tables, both swept as idle: their slots are free again.
TEST_P(IdleTest, SweptWaitingTablesGiveTheirSlotsBack) {
  Client c(port());
  c.Create();
  c.Create();
  c.Send(R"({"type":"create"})");
  EXPECT_EQ(c.NextError(),
            "too many waiting tables (at most 2 per connection)");
  for (int i = 0; i < 500 && Count("removed: idle") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Count("removed: idle"), 2u) << process().Stderr();
  EXPECT_FALSE(c.Create().empty());
  EXPECT_FALSE(c.Create().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, IdleTest, kModes, Name);

// Timers at 1 ms: sweeps, bots and away moves run from the first moment.
class LifeCycleTest : public OrderTest {
 protected:
  Env Settings() override {
    return {{"ZELMO_IDLE_TABLE_MS", "1"},
            {"ZELMO_BOT_DELAY_MS", "1"},
            {"ZELMO_AWAY_AFTER_MS", "1"}};
  }
};

// Start, traffic of every kind (bots, an away player, tables swept while
// others are made), SIGTERM; six times over the same store, every other
// time without traffic (then nothing else orders the start of the serving
// thread before the stop). Each stop is clean (exit 0); under
// ThreadSanitizer a race would make it fail.
TEST_P(LifeCycleTest, StartPlayStopAgainAndAgain) {
  for (int round = 0; round < 6; ++round) {
    if (round % 2 == 0) {
      Client plain(port());
      for (int i = 0; i < 5; ++i) plain.Create();
      V2Client watcher(port());
      watcher.Send(R"({"type":"create"})");
      auto human = std::make_unique<V2Client>(port());
      for (int t = 0; t < 2; ++t) {
        std::vector<json::object> got = watcher.UntilProbe();
        const json::object* created = FrameOf(got, "created");
        ASSERT_NE(created, nullptr);
        const std::string id = S(created->at("game_id"));
        watcher.Send(Msg("add_bot", id));
        if (t == 0) {
          human->Send(Msg("join", id, As("p1") + ",\"player_name\":\"Ann\""));
          human->UntilProbe();
        } else {
          watcher.Send(Msg("add_bot", id));
        }
        watcher.Send(Msg("start", id));
        if (t == 0) watcher.Send(R"({"type":"create"})");
      }
      human.reset();  // away: the server plays for p1
      std::this_thread::sleep_for(200ms);
      watcher.UntilProbe();
    }
    ::kill(process().pid(), SIGTERM);
    std::optional<int> code = process().WaitExit(20s);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << process().Stderr();
    server_ = StartServer(ServerEnv());
    ASSERT_TRUE(server_.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LifeCycleTest,
                         testing::Values(Mode{1, true}, Mode{4, true}), Name);

}  // namespace
