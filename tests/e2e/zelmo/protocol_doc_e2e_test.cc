// Keeps docs/protocol-v2.md honest: its tagged examples are read from the
// document, the exchanges they show are performed against the real zelmo,
// and every frame the server sends must have the example's keys in the
// example's order with the same JSON types (ids and tokens may differ; an
// error must match its example whole, its "game_id" being the table the
// message named). A plain /ws client doing the same must get none of the
// version 2 frames.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/json_read.h"
#include "zelmo_e2e_fixture.h"

namespace {

namespace json = boost::json;
namespace zt = zelmo::testutil;
using zelmo_e2e::Client;
using zelmo_e2e::S;
using zelmo_e2e::StartServer;

const std::string kDocument = ZELMO_SOURCE_DIR "/docs/protocol-v2.md";

// Every example tagged "<!-- example: NAME -->" on the line before its
// ```json fence, by name. Failures name the line.
std::map<std::string, json::value> ReadExamples() {
  std::ifstream in(kDocument);
  EXPECT_TRUE(in.good()) << "cannot read " << kDocument;
  const std::regex tag(R"(^<!-- example: ([a-z0-9_-]+) -->\s*$)");
  std::map<std::string, json::value> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::smatch m;
    if (!std::regex_match(line, m, tag)) continue;
    const std::string name = m[1];
    const int at = number;
    if (!std::getline(in, line) || line != "```json") {
      ADD_FAILURE() << "line " << at << ": example " << name
                    << " is not followed by a ```json fence";
      continue;
    }
    ++number;
    std::string body;
    while (std::getline(in, line) && line != "```") {
      ++number;
      body += line + "\n";
    }
    ++number;
    auto v = zelmo::ParseJson(body);
    if (!v.ok() || !v.value().is_object()) {
      ADD_FAILURE() << "line " << at << ": example " << name
                    << " is not one JSON object: " << body;
      continue;
    }
    EXPECT_TRUE(out.emplace(name, v.value()).second)
        << "example " << name << " appears twice";
  }
  return out;
}

std::string Kind(const json::value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "list";
  return "object";
}

std::string Keys(const json::object& o) {
  std::string out;
  for (const auto& kv : o)
    out += (out.empty() ? "" : ",") + std::string(kv.key());
  return out;
}

// Where got differs in shape from want, or "": the same kinds, objects with
// the same keys in the same order, "type" with the same value; in a list,
// every element shaped like some element of the example's list (an empty
// example list wants an empty list), or, strict, like the example's element
// at the same place, with as many elements.
std::string ShapeMismatch(const json::value& want, const json::value& got,
                          bool strict, const std::string& at = "$") {
  if (Kind(want) != Kind(got))
    return at + ": " + Kind(got) + " where the example has " + Kind(want);
  if (want.is_object()) {
    const json::object& w = want.as_object();
    const json::object& g = got.as_object();
    if (Keys(w) != Keys(g))
      return at + ": keys " + Keys(g) + " where the example has " + Keys(w);
    for (const auto& kv : w) {
      const std::string key(kv.key());
      if (key == "type" && kv.value() != g.at(key))
        return at + ".type: " + json::serialize(g.at(key));
      std::string deeper =
          ShapeMismatch(kv.value(), g.at(key), strict, at + "." + key);
      if (!deeper.empty()) return deeper;
    }
  }
  if (want.is_array()) {
    const json::array& w = want.as_array();
    const json::array& g = got.as_array();
    if (strict ? w.size() != g.size() : w.empty() != g.empty())
      return at + ": " + std::to_string(g.size()) +
             " elements where the example has " + std::to_string(w.size());
    for (size_t i = 0; i < g.size(); ++i) {
      const std::string here = at + "[" + std::to_string(i) + "]";
      if (strict) {
        std::string why = ShapeMismatch(w[i], g[i], true, here);
        if (!why.empty()) return why;
        continue;
      }
      std::string first;
      bool matched = false;
      for (const json::value& e : w) {
        std::string why = ShapeMismatch(e, g[i], false, here);
        if (why.empty()) {
          matched = true;
          break;
        }
        if (first.empty()) first = why;
      }
      if (!matched) return first;
    }
  }
  return "";
}

class ProtocolDocTest : public testing::Test {
 protected:
  void SetUp() override {
    examples_ = ReadExamples();
    // Nothing moves on its own: every frame comes from the exchanges.
    auto s = StartServer(
        {{"ZELMO_BOT_DELAY_MS", "600000"}, {"ZELMO_AWAY_AFTER_MS", "600000"}});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
  }

  uint16_t port() const { return server_.port; }

  const json::value& Example(const std::string& name) {
    used_.insert(name);
    auto it = examples_.find(name);
    if (it == examples_.end()) {
      ADD_FAILURE() << "docs/protocol-v2.md has no example " << name;
      static const json::value kNone = json::object{};
      return kNone;
    }
    return it->second;
  }

  // The client message of example name with these values put in place
  // (each key must be in the example), as text to send.
  std::string Filled(const std::string& name,
                     const std::map<std::string, std::string>& values) {
    json::object o = Example(name).as_object();
    for (const auto& [key, value] : values) {
      EXPECT_TRUE(o.contains(key)) << "example " << name << " has no " << key;
      o[key] = value;
    }
    return json::serialize(o);
  }

  // The frame must be shaped as example name; an error must equal it,
  // with gameID, the table its message named, as its "game_id".
  // strict: this is the exchange the example shows, list for list.
  void Expect(const std::string& name, const json::value& got,
              bool strict = false, const std::string& gameID = "") {
    const json::value& want = Example(name);
    if (want.is_object() && want.as_object().contains("type") &&
        S(want.at("type")) == "error") {
      json::object whole = want.as_object();
      if (whole.contains("game_id")) whole["game_id"] = gameID;
      EXPECT_EQ(json::serialize(got), json::serialize(whole))
          << "example " << name;
      return;
    }
    EXPECT_EQ(ShapeMismatch(want, got, strict), "")
        << "example " << name << " vs the frame " << json::serialize(got);
  }

  std::map<std::string, json::value> examples_;
  std::set<std::string> used_;
  zelmo_e2e::Server server_;
};

TEST_F(ProtocolDocTest, EveryExampleIsWhatTheServerSends) {
  // A v2 join: update, seat, presence, the rules of the next game.
  Client ann(port(), "/ws?v=2");
  const std::string id = ann.Create();
  ann.Send(Filled("join", {{"game_id", id}, {"player_id", "ann"}}));
  Expect("update", ann.Next());
  json::value seat = ann.Next();
  Expect("seat", seat, /*strict=*/true);
  const std::string token = S(seat.at("token"));
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  Expect("presence", ann.Next());
  Expect("rules-after-join", ann.Next(), /*strict=*/true);

  // The cluster's form of the address is version 2 as well.
  {
    Client bob(port(), "/ws?game=" + id + "&v=2");
    bob.Send(Filled(
        "join",
        {{"game_id", id}, {"player_id", "bob"}, {"player_name", "Bob"}}));
    Expect("update", bob.Next());
    Expect("seat", bob.Next());
    Expect("presence", bob.Next());
    Expect("rules-after-join", bob.Next());
    Expect("update", ann.Next(), /*strict=*/true);
    Expect("presence", ann.Next());
  }
  // Bob has gone; then a bot: the presence of the example.
  Expect("presence", ann.Next());
  ann.Send(Filled("add_bot", {{"game_id", id}}));
  Expect("update", ann.Next());
  json::value presence = ann.Next();
  Expect("presence", presence, /*strict=*/true);
  EXPECT_EQ(json::serialize(presence.at("players")),
            R"([{"bot":false,"connected":true,"id":"ann"},)"
            R"({"bot":false,"connected":false,"id":"bob"},)"
            R"({"bot":true,"connected":true,"id":"bot-1"}])");

  // A rejoin from another connection: the old holder is told first.
  Client back(port(), "/ws?v=2");
  back.Send(Filled("rejoin",
                   {{"game_id", id}, {"player_id", "ann"}, {"token", token}}));
  Expect("error-seat-taken-over", ann.Next(), false, id);
  Expect("update", back.Next());
  json::value again = back.Next();
  Expect("seat", again);
  EXPECT_EQ(S(again.at("token")), token);
  Expect("presence", back.Next());
  Expect("rules-after-join", back.Next());
  ann.ExpectNothingPending();  // no longer registered

  // Refused rejoins.
  Client stranger(port(), "/ws?v=2");
  stranger.Send(Filled("rejoin", {{"game_id", id},
                                  {"player_id", "ann"},
                                  {"token", std::string(32, '0')}}));
  Expect("error-invalid-seat-token", stranger.Next(), false, id);
  stranger.Send(Filled(
      "rejoin",
      {{"game_id", "ffffffff"}, {"player_id", "ann"}, {"token", token}}));
  Expect("error-game-not-found", stranger.Next(), false, "ffffffff");

  // A v2 creator watches its table of bots until it joins.
  Client host(port(), "/ws?v=2");
  const std::string bots = host.Create();
  for (int i = 0; i < 4; ++i) {
    host.Send(Filled("add_bot", {{"game_id", bots}}));
    json::value u = host.Next();
    Expect("watcher-update", u, /*strict=*/i == 0);
    for (const json::value& p : u.at("game").at("players").as_array())
      EXPECT_TRUE(p.at("hand").is_null()) << json::serialize(u);
    Expect("presence", host.Next());
  }
  host.Send(Filled("add_bot", {{"game_id", bots}}));
  Expect("error-game-full", host.Next(), false, bots);
  host.Send(Filled("add_bot", {{"game_id", "ffffffff"}}));
  Expect("error-game-not-found", host.Next(), false, "ffffffff");

  // A table being played takes no bot.
  back.Send(zt::Msg("start", id));
  EXPECT_EQ(S(back.NextUpdate().at("state")), "playing");
  back.Send(Filled("add_bot", {{"game_id", id}}));
  Expect("error-game-already-started", back.Next(), false, id);

  // The heartbeat, answered at once.
  back.Send(Filled("ping", {}));
  Expect("pong", back.Next(), /*strict=*/true);

  // Between games: a late join is dealt in; the last winner's rule after
  // that deal is overtaken; a mover that leaves is counted down to.
  Client cat(port(), "/ws?v=2"), dan(port(), "/ws?v=2");
  const std::string two = cat.Create();
  auto joinV2 = [&](Client& c, const std::string& player) {
    c.Join(two, player, player);
    c.NextUpdate();
    Expect("seat", c.Next());
    Expect("presence", c.Next());
    Expect("rules-after-join", c.Next());
  };
  joinV2(cat, "cat");
  joinV2(dan, "dan");
  cat.NextUpdate();
  Expect("presence", cat.Next());
  cat.Send(zt::Msg("start", two));
  std::vector<zelmo_e2e::Seat> seats = {{&cat, "cat", {}}, {&dan, "dan", {}}};
  zelmo_e2e::ReadUpdates(seats);
  const std::string winner = zelmo_e2e::PlayToWinner(seats, two);
  ASSERT_FALSE(winner.empty());
  Client eve(port(), "/ws?v=2");
  joinV2(eve, "eve");
  for (Client* c : {&cat, &dan}) {
    EXPECT_EQ(c->NextUpdate().at("players").as_array().size(), 3u);
    Expect("presence", c->Next());
  }
  eve.Send(zt::Msg("start", two));
  json::object dealt;
  for (Client* c : {&cat, &dan, &eve}) dealt = c->NextUpdate();
  EXPECT_EQ(zelmo_e2e::OwnHand(dealt, "eve").size(), 4u);
  Client& won = winner == "cat" ? cat : dan;
  won.Send(zt::Msg("set_rule", two,
                   zt::As(winner) + R"(,"script":"x","description":"d")"));
  Expect("error-overtaken", won.Next(), false, two);
  const json::array& order = dealt.at("players").as_array();
  const std::string mover =
      S(order.at(dealt.at("current_player_index").as_int64()).at("id"));
  Client* movers[] = {&cat, &dan, &eve};
  Client& leaver = *movers[mover == "cat" ? 0 : mover == "dan" ? 1 : 2];
  leaver.Send(Filled("leave", {{"game_id", two}, {"player_id", mover}}));
  Expect("left", leaver.Next(), /*strict=*/true);
  Client& other = &leaver == &cat ? dan : cat;
  json::value countdown = other.Next();
  Expect("presence-countdown", countdown);
  for (const json::value& p : countdown.at("players").as_array())
    EXPECT_EQ(p.as_object().contains("auto_move_in_ms"), S(p.at("id")) == mover)
        << json::serialize(countdown);

  // A bot removed from a waiting table; the last seat's leave removes it.
  Client fay(port(), "/ws?v=2");
  const std::string three = fay.Create();
  fay.Join(three, "fay", "Fay");
  fay.NextUpdate();
  fay.Next();  // seat
  fay.Next();  // presence
  fay.Next();  // rules_updated
  fay.Send(Filled("add_bot", {{"game_id", three}}));
  fay.NextUpdate();
  fay.Next();  // presence
  fay.Send(
      Filled("remove_bot",
             {{"game_id", three}, {"player_id", "fay"}, {"bot_id", "bot-9"}}));
  Expect("error-no-such-bot", fay.Next(), false, three);
  fay.Send(
      Filled("remove_bot",
             {{"game_id", three}, {"player_id", "fay"}, {"bot_id", "bot-1"}}));
  EXPECT_EQ(fay.NextUpdate().at("players").as_array().size(), 1u);
  Expect("presence", fay.Next());
  fay.Send(Filled("leave", {{"game_id", three}, {"player_id", "fay"}}));
  Expect("left", fay.Next());
  fay.Send(Filled("join", {{"game_id", three}, {"player_id", "fay"}}));
  Expect("error-game-not-found", fay.Next(), false, three);

  // Two players move in turn until the first seat is to move with a card
  // to play and a move behind it: its own update carries the hint.
  {
    Client a(port(), "/ws?v=2"), b(port(), "/ws?v=2");
    const std::string game = a.Create();
    a.Send(Filled("join", {{"game_id", game}, {"player_id", "ann"}}));
    for (int i = 0; i < 4; ++i) a.Next();  // update, seat, presence, rules
    b.Send(Filled("join", {{"game_id", game}, {"player_id", "bob"}}));
    for (Client* c : {&a, &a, &b, &b, &b, &b}) c->Next();  // and b's rules
    a.Send(zt::Msg("start", game));
    std::vector<zelmo_e2e::Seat> seats = {{&a, "ann", {}}, {&b, "bob", {}}};
    bool shown = false;
    for (int moves = 0; moves < 200 && !shown; ++moves) {
      json::value mine = a.Next();
      seats[0].view = mine.at("game").as_object();
      seats[1].view = b.NextUpdate();
      const json::object& g = seats[0].view;
      ASSERT_EQ(S(g.at("state")), "playing") << "the game ended first";
      const json::object& own = g.at("players").at(0).as_object();
      const json::object& other = seats[1].view.at("players").at(0).as_object();
      EXPECT_FALSE(other.contains("playable")) << "not bob's own seat";
      zelmo_e2e::Seat& mover = seats[g.at("current_player_index").as_int64()];
      if (&mover == &seats[0] && own.contains("playable") &&
          !own.at("playable").as_array().empty() &&
          !g.at("recent_moves").as_array().empty()) {
        Expect("update-to-move", mine);
        shown = true;
        break;
      }
      std::optional<zelmo_e2e::Move> m =
          zelmo_e2e::ChooseCard(mover.view, mover.id);
      mover.client->Send(
          m ? zt::Msg("play", game,
                      zt::As(mover.id) +
                          ",\"card_idx\":" + std::to_string(m->index) +
                          ",\"chosen_suit\":" + zt::Quote(m->suit))
            : zt::Msg("draw", game, zt::As(mover.id)));
    }
    EXPECT_TRUE(shown);
  }

  // Every tagged example was performed here.
  for (const auto& [name, v] : examples_)
    EXPECT_EQ(used_.count(name), 1u)
        << "example " << name << " is checked by no exchange in this test";
}

// The specified "update": its keys, its view's and its seats'.
void ExpectV1Update(Client& c) {
  json::value v = c.Next();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(Keys(v.as_object()), "game,type") << json::serialize(v);
  EXPECT_EQ(S(v.at("type")), "update");
  const json::object& g = v.at("game").as_object();
  EXPECT_EQ(Keys(g),
            "id,state,current_player_index,active_suit,penalty_cards,"
            "skip_next,discard_pile,winner,active_rules,players");
  for (const json::value& p : g.at("players").as_array())
    EXPECT_EQ(Keys(p.as_object()), "id,name,hand_count,hand");
}

// Every frame a plain client gets is read here in turn, and each probe
// shows that nothing else came before it.
TEST_F(ProtocolDocTest, PlainClientGetsNoneOfIt) {
  // A plain creator is no watcher: nothing comes before its join.
  Client plain(port(), "/ws");
  const std::string id = plain.Create();
  Client v2(port(), "/ws?v=2");
  v2.Send(Filled("join", {{"game_id", id}, {"player_id", "vic"}}));
  v2.NextUpdate();
  const std::string token = S(v2.Next().at("token"));
  EXPECT_EQ(S(v2.Next().at("type")), "presence");
  EXPECT_EQ(S(v2.Next().at("type")), "rules_updated");
  plain.ExpectNothingPending();

  // Its join: an update and nothing else.
  plain.Send(Filled(
      "join", {{"game_id", id}, {"player_id", "pia"}, {"player_name", "Pia"}}));
  ExpectV1Update(plain);
  plain.ExpectNothingPending();
  v2.NextUpdate();
  EXPECT_EQ(S(v2.Next().at("type")), "presence");

  // A bot seated by the v2 client reaches it as a seat in an update only.
  v2.Send(Filled("add_bot", {{"game_id", id}}));
  ExpectV1Update(plain);
  plain.ExpectNothingPending();
  v2.NextUpdate();
  EXPECT_EQ(S(v2.Next().at("type")), "presence");

  // Its rejoin and add_bot are unknown types: no answer, no change, and
  // the seat's holder keeps it.
  plain.Send(Filled("add_bot", {{"game_id", id}}));
  plain.Send(Filled("rejoin",
                    {{"game_id", id}, {"player_id", "vic"}, {"token", token}}));
  plain.ExpectNothingPending();
  v2.ExpectNothingPending();

  // A v2 seat that comes and goes: presence to the v2 seat that stays,
  // only the update to the plain one.
  {
    Client wes(port(), "/ws?v=2");
    wes.Send(Filled("join", {{"game_id", id}, {"player_id", "wes"}}));
    wes.NextUpdate();
  }
  v2.NextUpdate();
  EXPECT_EQ(S(v2.Next().at("type")), "presence");  // wes joined
  EXPECT_EQ(S(v2.Next().at("type")), "presence");  // wes left
  ExpectV1Update(plain);
  plain.ExpectNothingPending();

  // /ws?game=ID without v=2 is version 1 too: no watching after its
  // create, then an update and nothing else.
  Client cluster(port(), "/ws?game=" + id);
  const std::string second = cluster.Create();
  Client guest(port(), "/ws?v=2");
  guest.Send(Filled("join", {{"game_id", second}, {"player_id", "gus"}}));
  guest.NextUpdate();
  EXPECT_EQ(S(guest.Next().at("type")), "seat");
  EXPECT_EQ(S(guest.Next().at("type")), "presence");
  EXPECT_EQ(S(guest.Next().at("type")), "rules_updated");
  cluster.ExpectNothingPending();
  cluster.Send(Filled(
      "join",
      {{"game_id", second}, {"player_id", "quinn"}, {"player_name", "Quinn"}}));
  ExpectV1Update(cluster);
  cluster.ExpectNothingPending();
  guest.NextUpdate();
  EXPECT_EQ(S(guest.Next().at("type")), "presence");

  // Only v=2 asks for version 2.
  for (const char* path : {"/ws?v=1", "/ws?v=02"}) {
    {
      Client other(port(), path);
      other.Send(Filled(
          "join",
          {{"game_id", second}, {"player_id", path}, {"player_name", path}}));
      ExpectV1Update(other);
      other.ExpectNothingPending();
      ExpectV1Update(cluster);
      guest.NextUpdate();
      EXPECT_EQ(S(guest.Next().at("type")), "presence") << path;
    }
    // Gone: the v2 seat is told, the plain one is not.
    EXPECT_EQ(S(guest.Next().at("type")), "presence") << path;
    cluster.ExpectNothingPending();
  }
}

}  // namespace
