// What a version 2 "update" tells of play against the real zelmo: the seat
// to move's playable cards under the standard rules and under house rules
// (none when the rules fail), the moves of the current game with the
// server's own marked, the wins across games, both kept across a kill;
// and a version 1 receiver's bytes as they always were.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/zelmo/store_e2e_fixture.h"
#include "zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

// One connection. Version 2 frames other than "update" are read past,
// keeping the seat token.
class Peer {
 public:
  Peer(uint16_t port, bool v2 = true) {
    zelmo::Status s = ws_.Connect(port, v2 ? "/ws?v=2" : "/ws");
    EXPECT_TRUE(s.ok()) << s.message();
  }
  void Send(const std::string& text) {
    zelmo::Status s = ws_.SendText(text);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  // The next frame of one of types; *raw gets its bytes.
  json::object NextOf(std::vector<std::string> types,
                      std::string* raw = nullptr) {
    for (int skipped = 0; skipped < 50; ++skipped) {
      std::optional<std::string> f = ws_.Receive(10s);
      if (!f) {
        ADD_FAILURE() << "no frame; closed=" << ws_.closed();
        return {};
      }
      auto v = zelmo::ParseJson(*f);
      if (!v.ok() || !v->is_object()) {
        ADD_FAILURE() << "not an object: " << *f;
        return {};
      }
      const json::object& o = v->as_object();
      const std::string type = S(o.at("type"));
      if (type == "seat") token = S(o.at("token"));
      if (type == "error" &&
          std::find(types.begin(), types.end(), "error") == types.end()) {
        ADD_FAILURE() << "error: " << *f;
        return {};
      }
      if (std::find(types.begin(), types.end(), type) != types.end()) {
        if (raw != nullptr) *raw = *f;
        return o;
      }
    }
    ADD_FAILURE() << "no frame of the wanted type";
    return {};
  }
  // The "game" of the next update.
  json::object Update(std::string* raw = nullptr) {
    json::object u = NextOf({"update"}, raw);
    return u.empty() ? u : u.at("game").as_object();
  }
  std::string Create() { return S(NextOfAfter(R"({"type":"create"})")); }
  void Join(const std::string& id, const std::string& player) {
    Send(Msg("join", id, As(player) + ",\"player_name\":" + Quote(player)));
  }

  std::string token;

 private:
  json::value NextOfAfter(const std::string& text) {
    Send(text);
    json::object o = NextOf({"created"});
    return o.empty() ? json::value() : o.at("game_id");
  }
  zt::WsTestClient ws_;
};

// The seat entry of player in view.
const json::object& Entry(const json::object& view, const std::string& id) {
  for (const json::value& p : view.at("players").as_array())
    if (S(p.at("id")) == id) return p.as_object();
  ADD_FAILURE() << "no seat " << id << " in " << json::serialize(view);
  static const json::object kNone;
  return kNone;
}

std::string Mover(const json::object& view) {
  return S(view.at("players")
               .at(view.at("current_player_index").as_int64())
               .at("id"));
}

// The hint of player's own entry as a list, or nullopt when absent.
std::optional<std::vector<int64_t>> Playable(const json::object& view,
                                             const std::string& player) {
  const json::object& e = Entry(view, player);
  if (!e.contains("playable")) return std::nullopt;
  std::vector<int64_t> out;
  for (const json::value& i : e.at("playable").as_array())
    out.push_back(i.as_int64());
  return out;
}

// Every hand index of player that the standard rules accept.
std::vector<int64_t> StandardAccepts(const json::object& view,
                                     const std::string& player) {
  const json::array& hand = OwnHand(view, player);
  const json::value& top = view.at("discard_pile").at(0);
  std::vector<int64_t> out;
  for (size_t i = 0; i < hand.size(); ++i) {
    const std::string value = S(hand[i].at("value"));
    bool ok;
    if (view.at("penalty_cards").as_int64() > 0) {
      ok = value == "7";
    } else if (view.at("skip_next").as_bool()) {
      ok = value == "ace";
    } else {
      ok = value == "upper" || value == S(top.at("value")) ||
           S(hand[i].at("suit")) == S(view.at("active_suit"));
    }
    if (ok) out.push_back(static_cast<int64_t>(i));
  }
  return out;
}

// The move player makes from its view: a card the standard rules allow,
// else a draw.
std::string MoveOf(const std::string& game, const json::object& view,
                   const std::string& player) {
  std::optional<Move> m = ChooseCard(view, player);
  if (!m) return Msg("draw", game, As(player));
  return Msg("play", game,
             As(player) + ",\"card_idx\":" + std::to_string(m->index) +
                 ",\"chosen_suit\":" + Quote(m->suit));
}

// The version 2 view without what version 2 adds: what a version 1
// receiver of the same seat must get, byte for byte.
std::string AsVersionOne(json::object view) {
  view.erase("recent_moves");
  view.erase("wins");
  for (json::value& p : view.at("players").as_array())
    p.as_object().erase("playable");
  return json::serialize(json::object{{"game", view}, {"type", "update"}}) +
         "\n";
}

// Two version 2 seats, ann and bob, at a new table; both have read their
// updates.
std::string SeatAnnAndBob(Peer& ann, Peer& bob) {
  const std::string id = ann.Create();
  ann.Join(id, "ann");
  ann.Update();
  bob.Join(id, "bob");
  bob.Update();
  ann.Update();
  return id;
}

// Plays the started game at seats (each with its view read) to its end
// under the standard rules; returns the winner's id.
std::string PlayOut(const std::string& game, std::vector<Peer*> peers,
                    std::vector<std::string> ids,
                    std::vector<json::object>& views) {
  for (int moves = 0; moves < 2000; ++moves) {
    if (views[0].empty() || testing::Test::HasFailure()) return "";
    if (S(views[0].at("state")) == "ended")
      return S(views[0].at("winner").at("id"));
    const std::string mover = Mover(views[0]);
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == mover) peers[i]->Send(MoveOf(game, views[i], mover));
    for (size_t i = 0; i < peers.size(); ++i) views[i] = peers[i]->Update();
  }
  ADD_FAILURE() << "no winner after 2000 moves";
  return "";
}

// Deals at ann and bob's table and plays the game out; views gets both
// last updates. Returns the winner.
std::string PlayAGame(const std::string& id, Peer& ann, Peer& bob,
                      std::vector<json::object>& views) {
  ann.Send(Msg("start", id));
  views = {ann.Update(), bob.Update()};
  return PlayOut(id, {&ann, &bob}, {"ann", "bob"}, views);
}

// The winner of the game just ended sets script; the next game is dealt.
// Returns both first updates of that game.
std::vector<json::object> NextGameUnder(const std::string& id, Peer& ann,
                                        Peer& bob, const std::string& winner,
                                        std::string_view script) {
  (winner == "ann" ? ann : bob)
      .Send(Msg("set_rule", id,
                As(winner) + ",\"script\":" + Quote(script) +
                    ",\"description\":\"a house rule\""));
  ann.NextOf({"rules_updated"});
  bob.NextOf({"rules_updated"});
  ann.Send(Msg("start", id));
  return {ann.Update(), bob.Update()};
}

class HistoryTest : public ZelmoTest {};

TEST_F(HistoryTest, PlayableIsWhatTheStandardRulesAcceptForTheMoverOnly) {
  Peer ann(port()), bob(port());
  const std::string id = SeatAnnAndBob(ann, bob);
  // A plain connection on ann's seat too: it gets ann's view, version 1.
  Peer plain(port(), false);
  plain.Join(id, "ann");
  plain.Update();
  ann.Update();
  bob.Update();

  ann.Send(Msg("start", id));
  int hinted = 0;
  for (int move = 0; move < 60; ++move) {
    std::string annRaw, plainRaw;
    const json::object a = ann.Update(&annRaw);
    const json::object b = bob.Update();
    const json::object p = plain.Update(&plainRaw);
    ASSERT_FALSE(a.empty() || b.empty() || p.empty());
    EXPECT_EQ(plainRaw, AsVersionOne(a)) << "move " << move;
    if (S(a.at("state")) != "playing") break;
    const std::string mover = Mover(a);
    const json::object& mine = mover == "ann" ? a : b;
    const std::string other = mover == "ann" ? "bob" : "ann";
    EXPECT_EQ(Playable(mine, mover), StandardAccepts(mine, mover))
        << "move " << move << ": " << json::serialize(mine);
    // Nobody else's entry carries it, in either view.
    EXPECT_EQ(Playable(a, other), std::nullopt) << json::serialize(a);
    EXPECT_EQ(Playable(b, other), std::nullopt) << json::serialize(b);
    EXPECT_EQ(Playable(&mine == &a ? b : a, mover), std::nullopt);
    hinted += !StandardAccepts(mine, mover).empty();
    (mover == "ann" ? ann : bob).Send(MoveOf(id, mine, mover));
  }
  EXPECT_GT(hinted, 0) << "no hint with a card in it was seen";
}

// A rule that answers "yes" for hearts only, one that throws and one that
// never returns.
constexpr char kHeartsOnly[] = R"js(
function canPlay(cards, top, state) { return cards[0].suit === "hearts"; }
function onPlayed(cards, state) {
  return { penaltyCards: 0, skipNext: false, activeSuit: cards[0].suit };
}
)js";
constexpr char kThrows[] = R"js(
function canPlay(cards, top, state) { throw new Error("no idea"); }
function onPlayed(cards, state) { return {}; }
)js";
constexpr char kLoops[] = R"js(
function canPlay(cards, top, state) { for (;;) {} }
function onPlayed(cards, state) { return {}; }
)js";

TEST_F(HistoryTest, PlayableFollowsTheHouseRuleAndIsAbsentWhenItFails) {
  struct Case {
    const char* name;
    const char* script;
    bool hint;  // hearts only when true; none otherwise
  };
  const Case kCases[] = {
      {"hearts only", kHeartsOnly, true},
      {"canPlay throws", kThrows, false},
      {"canPlay loops", kLoops, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer ann(port()), bob(port());
    const std::string id = SeatAnnAndBob(ann, bob);
    std::vector<json::object> views;
    const std::string winner = PlayAGame(id, ann, bob, views);
    ASSERT_FALSE(winner.empty());
    // After the win: a score, no hint for anyone.
    EXPECT_EQ(json::serialize(views[0].at("wins")), "{\"" + winner + "\":1}");
    EXPECT_EQ(Playable(views[0], "ann"), std::nullopt);
    views = NextGameUnder(id, ann, bob, winner, c.script);
    const std::string mover = Mover(views[0]);
    const json::object& mine = views[mover == "ann" ? 0 : 1];
    // The new game's moves start afresh; the score stays.
    EXPECT_EQ(json::serialize(mine.at("recent_moves")), "[]");
    EXPECT_EQ(json::serialize(mine.at("wins")), "{\"" + winner + "\":1}");
    if (c.hint) {
      std::vector<int64_t> hearts;
      const json::array& hand = OwnHand(mine, mover);
      for (size_t i = 0; i < hand.size(); ++i)
        if (S(hand[i].at("suit")) == "hearts")
          hearts.push_back(static_cast<int64_t>(i));
      EXPECT_EQ(Playable(mine, mover), hearts) << json::serialize(mine);
    } else {
      EXPECT_EQ(Playable(mine, mover), std::nullopt) << json::serialize(mine);
    }
    // The table plays on: the mover draws, and the server is still there.
    (mover == "ann" ? ann : bob).Send(Msg("draw", id, As(mover)));
    const json::object after = ann.Update();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(S(after.at("recent_moves").at(0).at("kind")), "draw");
  }
}

TEST_F(HistoryTest, NoHintWhileAQuestionIsOpen) {
  // Every card may be played, and each play asks its player a question.
  constexpr char kAsks[] = R"js(
function canPlay(cards, top, state) { return true; }
function onPlayed(cards, state) {
  return { activeSuit: cards[0].suit, choicePrompt: "Again?",
           choiceOptions: ["yes", "no"] };
}
function onChoice(choice, state) { return {}; }
)js";
  Peer ann(port()), bob(port());
  const std::string id = SeatAnnAndBob(ann, bob);
  std::vector<json::object> views;
  const std::string winner = PlayAGame(id, ann, bob, views);
  ASSERT_FALSE(winner.empty());
  views = NextGameUnder(id, ann, bob, winner, kAsks);
  const std::string mover = Mover(views[0]);
  Peer& m = mover == "ann" ? ann : bob;
  const json::object& mine = views[mover == "ann" ? 0 : 1];
  const auto cards = static_cast<int64_t>(OwnHand(mine, mover).size());
  std::vector<int64_t> all;
  for (int64_t i = 0; i < cards; ++i) all.push_back(i);
  EXPECT_EQ(Playable(mine, mover), all);

  m.Send(Msg("play", id, As(mover) + ",\"card_idx\":0"));
  json::object asked = m.Update();
  (mover == "ann" ? bob : ann).Update();
  ASSERT_TRUE(asked.contains("pending_choice")) << json::serialize(asked);
  EXPECT_EQ(Playable(asked, mover), std::nullopt) << json::serialize(asked);
  m.Send(Msg("choice", id, As(mover) + ",\"choice\":\"yes\""));
  json::object answered = m.Update();
  ASSERT_FALSE(answered.empty());
  const json::array& moves = answered.at("recent_moves").as_array();
  ASSERT_EQ(moves.size(), 2u) << json::serialize(answered);
  EXPECT_EQ(json::serialize(moves[1]), "{\"by\":\"" + mover +
                                           "\",\"kind\":\"choice\","
                                           "\"choice\":\"yes\"}");
  EXPECT_EQ(S(moves[0].at("kind")), "play");
}

// Hints switched off: the move log goes on, no rules are asked for hints.
class NoHintsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_HINT_SCRIPT_MS", "0"}}; }
};

TEST_F(NoHintsTest, ZeroHintTimeGivesNoPlayable) {
  Peer ann(port()), bob(port());
  const std::string id = SeatAnnAndBob(ann, bob);
  ann.Send(Msg("start", id));
  std::vector<json::object> views = {ann.Update(), bob.Update()};
  for (int move = 0; move < 6 && S(views[0].at("state")) == "playing"; ++move) {
    const std::string mover = Mover(views[0]);
    const size_t at = mover == "ann" ? 0 : 1;
    EXPECT_EQ(Playable(views[at], mover), std::nullopt)
        << json::serialize(views[at]);
    EXPECT_EQ(views[0].at("recent_moves").as_array().size(),
              static_cast<size_t>(move));
    (at == 0 ? ann : bob).Send(MoveOf(id, views[at], mover));
    views = {ann.Update(), bob.Update()};
  }
  // The only canPlay calls were the plays' own.
  auto metrics = zt::HttpGet(port(), "/metrics");
  ASSERT_TRUE(metrics.ok());
  const std::string& body = metrics->body;
  auto count = [&](const std::string& series) {
    const size_t at = body.find(series + " ");
    return at == std::string::npos
               ? -1
               : std::stoll(body.substr(at + series.size() + 1));
  };
  // Six moves, each a draw or a play (no game ends in fewer than seven).
  ASSERT_EQ(count("zelmo_messages_total{type=\"draw\"}") +
                count("zelmo_messages_total{type=\"play\"}"),
            6)
      << body;
  EXPECT_EQ(count("zelmo_script_calls_total{hook=\"canPlay\",outcome=\"ok\"}"),
            count("zelmo_messages_total{type=\"play\"}"));
}

// Quick bots, so whole games take a moment.
class HistoryWithBotsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_BOT_DELAY_MS", "5"}}; }
};

TEST_F(HistoryWithBotsTest, MovesAndWinsAcrossGamesWithABot) {
  Peer ann(port());
  const std::string id = ann.Create();
  ann.Join(id, "ann");
  ann.Update();
  // Four seats: games long enough to pass the log's bound.
  for (int i = 0; i < 3; ++i) {
    ann.Send(Msg("add_bot", id));
    ann.Update();
  }

  std::map<std::string, int64_t> wins;
  bool bounded = false;  // a game went past thirty moves
  for (int game = 0; game < 20 && !(game >= 2 && bounded); ++game) {
    SCOPED_TRACE("game " + std::to_string(game));
    ann.Send(Msg("start", id));
    json::object view = ann.Update();
    ASSERT_FALSE(view.empty());
    EXPECT_EQ(json::serialize(view.at("recent_moves")), "[]");
    std::optional<json::object> expected;  // the last entry after a move
    for (int k = 1; S(view.at("state")) == "playing"; ++k) {
      ASSERT_LT(k, 2000);
      const std::string mover = Mover(view);
      expected.reset();
      if (mover == "ann") {
        std::optional<Move> m = ChooseCard(view, "ann");
        if (m) {
          json::object e{{"by", "ann"}, {"kind", "play"}};
          e["card"] = OwnHand(view, "ann").at(m->index);
          expected = e;
        }
        ann.Send(MoveOf(id, view, "ann"));
      }
      view = ann.Update();
      ASSERT_FALSE(view.empty());
      const json::array& log = view.at("recent_moves").as_array();
      ASSERT_EQ(log.size(), std::min<size_t>(k, 30)) << json::serialize(view);
      bounded = bounded || k > 30;
      const json::object& last = log.back().as_object();
      EXPECT_EQ(S(last.at("by")), mover);
      if (mover == "ann") {
        EXPECT_FALSE(last.contains("auto")) << json::serialize(last);
        if (expected) {
          EXPECT_EQ(json::serialize(last), json::serialize(*expected));
        }
      } else {
        EXPECT_EQ(json::serialize(last.at("auto")), "true");
      }
      if (HasFailure()) return;
    }
    ++wins[S(view.at("winner").at("id"))];
    json::object want;
    for (const auto& [who, n] : wins) want[who] = n;
    EXPECT_EQ(json::serialize(view.at("wins")), json::serialize(want));
  }
  EXPECT_TRUE(bounded) << "no game went past thirty moves";
}

// With a store, killed and started again.
class HistoryStoreTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_DB", db_}}; }
  ScratchDir dir_;
  std::string db_ = dir_.File("tables.db");
};

TEST_F(HistoryStoreTest, MovesAndWinsSurviveAKill) {
  std::string id, annToken;
  json::object before;
  {
    Peer ann(port()), bob(port());
    id = SeatAnnAndBob(ann, bob);
    std::vector<json::object> views;
    ASSERT_FALSE(PlayAGame(id, ann, bob, views).empty());
    ann.Send(Msg("start", id));
    views = {ann.Update(), bob.Update()};
    for (int i = 0; i < 3; ++i) {
      const std::string mover = Mover(views[0]);
      const size_t at = mover == "ann" ? 0 : 1;
      (at == 0 ? ann : bob).Send(MoveOf(id, views[at], mover));
      views = {ann.Update(), bob.Update()};
    }
    before = views[0];
    annToken = ann.token;
    // Every frame goes out once its change is written: stored by now.
    ::kill(process().pid(), SIGKILL);
    ASSERT_TRUE(process().WaitExit(5s).has_value());
  }
  server_ = StartServer(ServerEnv());
  ASSERT_TRUE(server_.has_value());

  Peer ann(port());
  ann.Send(Msg("rejoin", id, As("ann") + ",\"token\":" + Quote(annToken)));
  const json::object after = ann.Update();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(json::serialize(after.at("recent_moves")),
            json::serialize(before.at("recent_moves")));
  EXPECT_EQ(json::serialize(after.at("wins")),
            json::serialize(before.at("wins")));
  EXPECT_EQ(before.at("recent_moves").as_array().size(), 3u);
  EXPECT_EQ(before.at("wins").as_object().size(), 1u);
}

}  // namespace
