// The real zelmo program, started on a free port from the repository root,
// spoken to over real WebSocket and HTTP on loopback.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "support/child_process.h"
#include "support/http_test_client.h"
#include "support/ports.h"
#include "support/ws_test_client.h"

namespace {

namespace json = boost::json;
namespace zt = zelmo::testing;
using namespace std::chrono_literals;

const std::string kBinary = ZELMO_BINARY_DIR "/src/zelmo/zelmo";

// A game id that is never issued (ids are 8 hexadecimal digits); a join for
// it gets "game not found", which makes it a probe that every connection
// can send to learn that the server has dealt with its earlier messages.
constexpr char kProbe[] = R"({"type":"join","game_id":"probe"})";

zt::ChildSpec Spec(std::vector<std::pair<std::string, std::string>> env) {
  zt::ChildSpec spec;
  spec.program = kBinary;
  spec.env_set = std::move(env);
  spec.env_unset = {"APP_PORT", "OPENROUTER_API_KEY"};
  spec.working_dir = ZELMO_SOURCE_DIR;
  return spec;
}

struct Server {
  std::unique_ptr<zt::ChildProcess> child;
  uint16_t port = 0;
};

// Starts zelmo with PORT set to a free port; a port taken in between makes
// it exit, and then another port is tried.
std::optional<Server> StartServer() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = zt::FreePort();
    auto child =
        zt::ChildProcess::Start(Spec({{"PORT", std::to_string(port)}}));
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return std::nullopt;
    }
    if (zt::WaitForPort(port, 10s))
      return Server{std::move(child).value(), port};
  }
  ADD_FAILURE() << "zelmo did not start listening";
  return std::nullopt;
}

// The text of a JSON string value; a marker for anything else.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string())
                       : "<" + json::serialize(v) + ">";
}

std::string Quote(std::string_view s) {
  std::string out;
  zelmo::AppendJsonString(out, s);
  return out;
}

std::string Msg(std::string_view type, std::string_view id,
                std::string_view extra = "") {
  return "{\"type\":\"" + std::string(type) + "\",\"game_id\":" + Quote(id) +
         std::string(extra) + "}";
}

std::string As(std::string_view player) {
  return ",\"player_id\":" + Quote(player);
}

class Client {
 public:
  explicit Client(uint16_t port) {
    zelmo::Status s = ws_.Connect(port);
    EXPECT_TRUE(s.ok()) << s.message();
  }

  void Send(const std::string& text) {
    zelmo::Status s = ws_.SendText(text);
    EXPECT_TRUE(s.ok()) << s.message();
  }

  // The next frame; null (and a failure) when none arrives.
  json::value Next() {
    std::optional<std::string> f = ws_.Receive(10s);
    if (!f) {
      ADD_FAILURE() << "no frame; closed=" << ws_.closed() << " "
                    << ws_.close_error();
      return nullptr;
    }
    EXPECT_EQ(f->back(), '\n') << *f;
    auto v = zelmo::ParseJson(*f);
    EXPECT_TRUE(v.ok()) << *f;
    last_ = *f;
    return v.ok() ? v.value() : json::value();
  }

  // The "game" of the next frame, which must be an "update".
  json::object NextUpdate() {
    json::value v = Next();
    if (!v.is_object() || S(v.at("type")) != "update") {
      ADD_FAILURE() << "expected an update, got " << last_;
      return {};
    }
    return v.at("game").as_object();
  }

  // The text of the next frame, which must be an "error".
  std::string NextError() {
    json::value v = Next();
    if (!v.is_object() || S(v.at("type")) != "error") {
      ADD_FAILURE() << "expected an error, got " << last_;
      return "";
    }
    return std::string(v.at("message").as_string());
  }

  // Sends the probe and checks that its answer is the next frame: nothing
  // was sent to this connection for anything handled before the probe.
  void ExpectNothingPending() {
    Send(kProbe);
    EXPECT_EQ(NextError(), "game not found") << "something came first";
  }

  std::string Create() {
    Send(R"({"type":"create"})");
    json::value v = Next();
    if (!v.is_object() || S(v.at("type")) != "created") {
      ADD_FAILURE() << "expected created, got " << last_;
      return "";
    }
    return std::string(v.at("game_id").as_string());
  }

  void Join(const std::string& id, std::string_view player,
            std::string_view name) {
    Send(Msg("join", id, As(player) + ",\"player_name\":" + Quote(name)));
  }

  zt::WsTestClient& ws() { return ws_; }

 private:
  zt::WsTestClient ws_;
  std::string last_;
};

// One player of a table, seen through its own connection.
struct Seat {
  Client* client;
  std::string id;
  json::object view;
};

const json::array& OwnHand(const json::object& view, const std::string& me) {
  static const json::array kEmpty;
  for (const auto& p : view.at("players").as_array()) {
    if (S(p.at("id")) == me && p.at("hand").is_array()) {
      return p.at("hand").as_array();
    }
  }
  ADD_FAILURE() << "no own hand in " << json::serialize(view);
  return kEmpty;
}

struct Move {
  size_t index;
  std::string suit;
};

// A card the standard rules allow, from the player's own view; none means
// draw. An "upper" only when nothing else fits, naming the suit held most.
std::optional<Move> ChooseCard(const json::object& view,
                               const std::string& me) {
  const json::array& hand = OwnHand(view, me);
  const json::value& top = view.at("discard_pile").as_array().at(0);
  const auto penalty = view.at("penalty_cards").as_int64();
  const bool skip = view.at("skip_next").as_bool();
  const json::string& suit = view.at("active_suit").as_string();
  std::optional<size_t> upper;
  for (size_t i = 0; i < hand.size(); ++i) {
    const json::value& c = hand[i];
    const json::string& value = c.at("value").as_string();
    if (penalty > 0) {
      if (value == "7") return Move{i, ""};
      continue;
    }
    if (skip) {
      if (value == "ace") return Move{i, ""};
      continue;
    }
    if (value == "upper") {
      upper = i;
      continue;
    }
    if (c.at("suit").as_string() == suit ||
        value == top.at("value").as_string()) {
      return Move{i, ""};
    }
  }
  if (!upper) return std::nullopt;
  std::map<std::string, int> held;
  for (const auto& c : hand) {
    if (S(c.at("value")) != "upper")
      ++held[std::string(c.at("suit").as_string())];
  }
  std::string named = "hearts";
  int best = 0;
  for (const auto& [s, n] : held) {
    if (n > best) {
      best = n;
      named = s;
    }
  }
  return Move{*upper, named};
}

// Reads the update that every seat gets after a change.
void ReadUpdates(std::vector<Seat>& seats) {
  for (Seat& s : seats) s.view = s.client->NextUpdate();
}

// Drives a started game under the standard rules until someone wins, each
// move chosen from the mover's own view. Returns the winner's id.
std::string PlayToWinner(std::vector<Seat>& seats, const std::string& game) {
  for (int moves = 0; moves < 2000; ++moves) {
    const json::object& anyView = seats[0].view;
    if (anyView.empty()) return "";  // a failure was already reported
    if (S(anyView.at("state")) == "ended") {
      return std::string(anyView.at("winner").at("id").as_string());
    }
    Seat& mover = seats[anyView.at("current_player_index").as_int64()];
    std::optional<Move> m = ChooseCard(mover.view, mover.id);
    if (m) {
      mover.client->Send(Msg("play", game,
                             As(mover.id) +
                                 ",\"card_idx\":" + std::to_string(m->index) +
                                 ",\"chosen_suit\":" + Quote(m->suit)));
    } else {
      mover.client->Send(Msg("draw", game, As(mover.id)));
    }
    ReadUpdates(seats);
    if (::testing::Test::HasFailure()) return "";
  }
  ADD_FAILURE() << "no winner after 2000 moves";
  return "";
}

class ZelmoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer();
    ASSERT_TRUE(server_.has_value());
  }

  uint16_t port() const { return server_->port; }
  zt::ChildProcess& process() { return *server_->child; }

  // Two clients seated as p1 (Ann) and p2 (Bob) at a new table; each has
  // read its updates.
  std::string TwoSeats(Client& a, Client& b) {
    std::string id = a.Create();
    a.Join(id, "p1", "Ann");
    a.NextUpdate();
    b.Join(id, "p2", "Bob");
    a.NextUpdate();
    b.NextUpdate();
    return id;
  }

  // Plays a whole standard game at a two-seat table; returns the winner's
  // seat (0 or 1).
  size_t WinAGame(Client& a, Client& b, const std::string& id) {
    a.Send(Msg("start", id));
    std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
    ReadUpdates(seats);
    std::string winner = PlayToWinner(seats, id);
    EXPECT_FALSE(winner.empty());
    return winner == "p2" ? 1 : 0;
  }

  void SetRule(Client& from, const std::string& id, std::string_view player,
               std::string_view script, std::string_view description) {
    from.Send(Msg("set_rule", id,
                  As(player) + ",\"script\":" + Quote(script) +
                      ",\"description\":" + Quote(description)));
  }

  size_t Count(std::string_view needle) {
    std::string text = process().Stderr();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  // A GET of "/ws" without an upgrade makes the server log "ws upgrade:".
  // Its log lines come in order, so once the nth such line is captured,
  // everything the server logged before the request is captured too.
  void SyncLog() {
    size_t want = Count("ws upgrade:") + 1;
    auto reply = zt::HttpGet(port(), "/ws");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_GE(reply->status, 400);
    for (int i = 0; i < 1000 && Count("ws upgrade:") < want; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Count("ws upgrade:"), want) << process().Stderr();
  }

  std::optional<Server> server_;
};

TEST_F(ZelmoTest, LobbyAndPerReceiverViews) {
  Client a(port()), b(port());
  a.Send(R"({"type":"create"})");
  json::value created = a.Next();
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(S(created.at("type")), "created");
  std::string id(created.at("game_id").as_string());
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  a.ExpectNothingPending();  // no update before a join

  a.Join(id, "p1", "Ann");
  EXPECT_EQ(a.NextUpdate().at("players").as_array().size(), 1u);
  b.Join(id, "p2", "Bob <&>");
  for (auto [client, own] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
    json::object g = client->NextUpdate();
    EXPECT_EQ(S(g.at("state")), "waiting");
    EXPECT_TRUE(g.at("discard_pile").is_null());
    EXPECT_TRUE(g.at("active_rules").is_null());
    EXPECT_TRUE(g.at("winner").is_null());
    EXPECT_FALSE(g.contains("pending_choice"));
    const json::array& players = g.at("players").as_array();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(S(players[1].at("name")), "Bob <&>");
    EXPECT_TRUE(players[own].at("hand").is_array());
    EXPECT_TRUE(players[own].at("hand").as_array().empty());
    EXPECT_TRUE(players[1 - own].at("hand").is_null());
  }

  a.Send(Msg("start", id));
  for (auto [client, own] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
    json::object g = client->NextUpdate();
    EXPECT_EQ(S(g.at("state")), "playing");
    EXPECT_EQ(g.at("discard_pile").as_array().size(), 1u);
    const json::array& players = g.at("players").as_array();
    EXPECT_EQ(players[own].at("hand").as_array().size(), 4u);
    EXPECT_TRUE(players[1 - own].at("hand").is_null());
    EXPECT_EQ(players[1 - own].at("hand_count"), 4);
  }
}

TEST_F(ZelmoTest, RefusalsAndSilences) {
  Client a(port()), b(port()), c(port());
  std::string waiting = a.Create();
  a.Join(waiting, "p1", "Ann");
  a.NextUpdate();

  struct Row {
    const char* name;
    Client* sender;
    std::string text;
    const char* error;  // nullptr: no answer
  };
  const Row kRows[] = {
      {"malformed JSON", &a, "{\"type\":", nullptr},
      {"wrong type for card_idx", &a,
       Msg("play", waiting, As("p1") + ",\"card_idx\":\"0\""), nullptr},
      {"unknown type", &a, Msg("shuffle", waiting), nullptr},
      {"join a missing table", &c, Msg("join", "nothere", As("x")),
       "game not found"},
      {"start a missing table", &c, Msg("start", "nothere"), "game not found"},
      {"draw at a missing table", &c, Msg("draw", "nothere", As("x")), nullptr},
      {"start with one player", &b, Msg("start", waiting),
       "not enough players"},
      {"draw from a connection that never joined", &b,
       Msg("draw", waiting, As("p1")), nullptr},
      {"set_rule before any win", &a,
       Msg("set_rule", waiting, As("p1") + ",\"script\":\"x\""),
       "only the winner can propose a new rule"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    r.sender->Send(r.text);
    if (r.error) {
      EXPECT_EQ(r.sender->NextError(), r.error);
    }
    // Nobody got anything else, and every connection is still open.
    for (Client* cl : {&a, &b, &c}) cl->ExpectNothingPending();
  }

  // A play under another seat's id is dropped: no answer and, since every
  // change is broadcast, no change.
  b.Join(waiting, "p2", "Bob");
  a.NextUpdate();
  b.NextUpdate();
  a.Send(Msg("start", waiting));
  a.NextUpdate();
  b.NextUpdate();
  b.Send(Msg("play", waiting, As("p1") + ",\"card_idx\":0"));
  c.Send(Msg("draw", waiting, As("p1")));
  for (Client* cl : {&a, &b, &c}) cl->ExpectNothingPending();
}

// The first card laid asks a question; "yes" wins at once.
constexpr std::string_view kAsksScript = R"js(
// Asks after every card; a <yes> & only a yes wins.
function canPlay(cards, topCard, state) { return cards.length === 1; }
function onPlayed(cards, state) {
    return { choicePrompt: "Win now?", choiceOptions: ["yes", "no"] };
}
function onChoice(choice, state) { return { instantWin: choice === "yes" }; }
)js";

TEST_F(ZelmoTest, StandardGameToAWinnerThenNewRuleQuestionsAndAnswers) {
  Client a(port()), b(port());
  std::string id = TwoSeats(a, b);
  size_t winnerSeat = WinAGame(a, b, id);
  ASSERT_FALSE(HasFailure());
  Client* clients[] = {&a, &b};
  const std::string ids[] = {"p1", "p2"};
  const std::string names[] = {"Ann", "Bob"};
  Client& winner = *clients[winnerSeat];
  Client& loser = *clients[1 - winnerSeat];

  SetRule(loser, id, ids[1 - winnerSeat], kAsksScript, "ask first");
  EXPECT_EQ(loser.NextError(), "only the winner can propose a new rule");
  SetRule(winner, id, ids[winnerSeat], "function canPlay() {}", "broken");
  EXPECT_EQ(winner.NextError(),
            "invalid script: script is missing required function \"onPlayed\"");

  SetRule(winner, id, ids[winnerSeat], kAsksScript, "ask <first> & win");
  for (Client* cl : clients) {
    json::value v = cl->Next();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(S(v.at("type")), "rules_updated");
    EXPECT_EQ(S(v.at("script")), kAsksScript);
    const json::array& rules = v.at("rules").as_array();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(S(rules[0].at("description")), "ask <first> & win");
    EXPECT_EQ(S(rules[0].at("proposed_by")), names[winnerSeat]);
    cl->ExpectNothingPending();  // no "update" with it
  }

  // The endpoint has the new script before the restart, escaped.
  auto reply = zt::HttpGet(port(), "/api/script?game_id=" + id);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body.find('<'), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("\\u003cyes\\u003e \\u0026 only"),
            std::string::npos);
  auto body = zelmo::ParseJson(reply->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(S(body->at("script")), kAsksScript);

  // The restart deals to the same seats under the new script and rules.
  loser.Send(Msg("start", id));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);
  for (const Seat& s : seats) {
    EXPECT_EQ(S(s.view.at("state")), "playing");
    EXPECT_TRUE(s.view.at("winner").is_null());
    ASSERT_TRUE(s.view.at("active_rules").is_array());
    EXPECT_EQ(s.view.at("active_rules").as_array().size(), 1u);
    EXPECT_EQ(s.view.at("players").as_array()[0].at("name"), "Ann");
    EXPECT_EQ(OwnHand(s.view, s.id).size(), 4u);
  }

  Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
  Seat& other = seats[1 - seats[0].view.at("current_player_index").as_int64()];
  mover.client->Send(Msg("play", id, As(mover.id) + ",\"card_idx\":0"));
  ReadUpdates(seats);
  for (const Seat& s : seats) {
    ASSERT_TRUE(s.view.contains("pending_choice"));
    const json::value& q = s.view.at("pending_choice");
    EXPECT_EQ(S(q.at("player_id")), mover.id);
    EXPECT_EQ(S(q.at("prompt")), "Win now?");
    EXPECT_EQ(q.at("options"), json::parse(R"(["yes","no"])"));
  }
  other.client->Send(Msg("choice", id, As(other.id) + ",\"choice\":\"yes\""));
  EXPECT_EQ(other.client->NextError(), "not your choice");
  mover.client->Send(Msg("choice", id, As(mover.id) + ",\"choice\":\"maybe\""));
  EXPECT_EQ(mover.client->NextError(), "invalid choice option");
  mover.client->Send(Msg("choice", id, As(mover.id) + ",\"choice\":\"yes\""));
  ReadUpdates(seats);
  for (const Seat& s : seats) {
    EXPECT_EQ(S(s.view.at("state")), "ended");
    EXPECT_EQ(S(s.view.at("winner").at("id")), mover.id);
    EXPECT_FALSE(s.view.contains("pending_choice"));
  }
}

TEST_F(ZelmoTest, ScriptEndpoint) {
  Client a(port());
  std::string id = a.Create();
  struct Row {
    std::string method, target;
    int status;
    std::string contentType;
  };
  const Row kRows[] = {
      {"GET", "/api/script?game_id=" + id, 200, "application/json"},
      {"POST", "/api/script?game_id=" + id + "&game_id=other", 200,
       "application/json"},
      {"GET", "/api/script", 404, "text/plain; charset=utf-8"},
      {"POST", "/api/script?game_id=", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/script?game_id=00000000", 404, "text/plain; charset=utf-8"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto reply = zt::HttpRequest(port(), r.method, r.target);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, r.status);
    EXPECT_EQ(reply->Header("Content-Type"), r.contentType);
    if (r.status == 404) {
      EXPECT_EQ(reply->body, "game not found\n");
      EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
      continue;
    }
    ASSERT_FALSE(reply->body.empty());
    EXPECT_EQ(reply->body.back(), '\n');
    auto body = zelmo::ParseJson(reply->body);
    ASSERT_TRUE(body.ok()) << reply->body;
    ASSERT_EQ(body->as_object().size(), 1u);
    EXPECT_TRUE(body->at("script").as_string().starts_with("\n//"));
  }
}

TEST_F(ZelmoTest, ClosedConnectionLosesItsRegistration) {
  Client a(port()), b(port());
  std::string id = TwoSeats(a, b);
  a.ws().Close();

  // Each re-join of b broadcasts. While a's registration is still there
  // (its close may not have been handled yet), sending to it fails and is
  // logged; once a broadcast logs nothing, the registration is gone.
  bool removed = false;
  for (int rejoin = 1; rejoin <= 20 && !removed; ++rejoin) {
    SyncLog();
    size_t writeFailures = Count("ws write:");
    b.Join(id, "p2", "Bob");
    // b now holds rejoin + 1 registrations, and hears from each.
    for (int i = 0; i <= rejoin; ++i) {
      json::object g = b.NextUpdate();
      ASSERT_EQ(g.at("players").as_array().size(), 2u);
    }
    SyncLog();
    removed = Count("ws write:") == writeFailures;
  }
  EXPECT_TRUE(removed) << process().Stderr();
}

TEST_F(ZelmoTest, SlowReceiverIsDroppedOthersKeepReceiving) {
  Client a(port()), b(port()), slow(port());
  std::string id = a.Create();
  // Long names make every view large, so the silent reader's buffers fill
  // after a few updates.
  const std::string big(300 * 1024, 'x');
  a.Join(id, "p1", "A" + big);
  a.NextUpdate();
  b.Join(id, "p2", "B" + big);
  a.NextUpdate();
  b.NextUpdate();
  slow.Join(id, "p1", "ignored");  // a second registration under p1;
                                   // never reads from here on
  a.NextUpdate();
  b.NextUpdate();
  a.Send(Msg("start", id));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);

  const std::string kDropped = "ws write: send queue full";
  for (int draws = 0; draws < 15 && Count(kDropped) == 0; ++draws) {
    Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
    mover.client->Send(Msg("draw", id, As(mover.id)));
    ReadUpdates(seats);
    ASSERT_FALSE(HasFailure());
  }
  ASSERT_TRUE(process().WaitForStderr(kDropped, 10s)) << "never dropped";

  // The game goes on for the others.
  Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
  mover.client->Send(Msg("draw", id, As(mover.id)));
  ReadUpdates(seats);
  EXPECT_FALSE(HasFailure());
}

TEST_F(ZelmoTest, OversizedMessageIsClosedWith1009) {
  Client big(port()), other(port());
  big.Send(std::string(1024 * 1024 + 1, ' '));
  EXPECT_FALSE(big.ws().Receive(10s).has_value());
  EXPECT_TRUE(big.ws().closed());
  EXPECT_EQ(big.ws().close_code(), 1009);
  // A message of exactly the limit is read (and, being blank, ignored).
  other.Send(std::string(1024 * 1024, ' '));
  other.ExpectNothingPending();
}

constexpr std::string_view kLoopingScript =
    "function canPlay(){for(;;){}} function onPlayed(){return {}}";

TEST_F(ZelmoTest, LoopingScriptDoesNotStallOtherTables) {
  Client a(port()), b(port()), c(port());
  std::string looping = TwoSeats(a, b);
  size_t winnerSeat = WinAGame(a, b, looping);
  ASSERT_FALSE(HasFailure());
  Client* clients[] = {&a, &b};
  const std::string ids[] = {"p1", "p2"};
  SetRule(*clients[winnerSeat], looping, ids[winnerSeat], kLoopingScript,
          "think forever");
  a.Next();
  b.Next();
  a.Send(Msg("start", looping));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);
  Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];

  std::string other = c.Create();
  // The looping call is cut off and refused; the other table's messages,
  // sent right behind it, are handled as usual.
  std::vector<std::unique_ptr<Client>> joiners;
  for (int round = 0; round < 3; ++round) {
    joiners.push_back(std::make_unique<Client>(port()));
    mover.client->Send(Msg("play", looping, As(mover.id) + ",\"card_idx\":0"));
    joiners.back()->Join(other, "c" + std::to_string(round), "C");
    EXPECT_EQ(joiners.back()->NextUpdate().at("players").as_array().size(),
              static_cast<size_t>(round + 1));
    EXPECT_EQ(mover.client->NextError(), "cannot play these cards");
  }
  EXPECT_TRUE(process().WaitForStderr("script canPlay error: ", 10s));
}

TEST(ZelmoProcessTest, ListenerFailureIsFatal) {
  // A port already taken by a running zelmo.
  std::optional<Server> first = StartServer();
  ASSERT_TRUE(first.has_value());
  struct Row {
    std::string port, appPort, address;
  };
  const std::string taken = std::to_string(first->port);
  const Row kRows[] = {
      {":localhost:9000", "", ":localhost:9000"},
      {"localhost:9000", "", ":localhost:9000"},
      {taken, "", ":" + taken},
      {" ", taken, ":" + taken},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE("PORT=\"" + r.port + "\" APP_PORT=\"" + r.appPort + "\"");
    std::vector<std::pair<std::string, std::string>> env = {{"PORT", r.port}};
    if (!r.appPort.empty()) env.emplace_back("APP_PORT", r.appPort);
    zt::ChildSpec spec = Spec(env);
    if (!r.appPort.empty()) spec.env_unset = {"OPENROUTER_API_KEY"};
    auto child = zt::ChildProcess::Start(spec);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ((*child)->WaitExit(20s), 1);
    std::string log = (*child)->Stderr();
    EXPECT_NE(log.find("Server starting on " + r.address + "\n"),
              std::string::npos)
        << log;
    size_t fatal = log.find("ListenAndServe:");
    ASSERT_NE(fatal, std::string::npos) << log;
    EXPECT_NE(log[fatal + 15], ' ') << "no space after the colon: " << log;
  }
}

TEST(ZelmoProcessTest, AppPortIsUsedWhenPortIsEmpty) {
  uint16_t port = zt::FreePort();
  zt::ChildSpec spec =
      Spec({{"PORT", "  "}, {"APP_PORT", std::to_string(port)}});
  spec.env_unset = {"OPENROUTER_API_KEY"};
  auto child = zt::ChildProcess::Start(spec);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->WaitForStderr(
      "Server starting on :" + std::to_string(port) + "\n", 10s))
      << (*child)->Stderr();
  ASSERT_TRUE(zt::WaitForPort(port, 10s));
  auto reply = zt::HttpGet(port, "/api/script");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 404);
}

TEST_F(ZelmoTest, StaticFilesAndUpgradeFailures) {
  std::ifstream in(std::string(ZELMO_SOURCE_DIR) + "/web/static/index.html",
                   std::ios::binary);
  ASSERT_TRUE(in) << "web/static/index.html is missing";
  std::stringstream file;
  file << in.rdbuf();

  auto index = zt::HttpGet(port(), "/");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, file.str());
  EXPECT_TRUE(index->Header("Content-Type").starts_with("text/html"))
      << index->Header("Content-Type");

  for (const char* target : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt",
                             "/js/../../README.md", "/no-such-file.html"}) {
    auto reply = zt::HttpGet(port(), target);
    ASSERT_TRUE(reply.ok()) << target;
    EXPECT_EQ(reply->status, 404) << target;
  }

  // "/ws" without an upgrade is refused by the WebSocket layer and logged.
  auto plain = zt::HttpGet(port(), "/ws");
  ASSERT_TRUE(plain.ok());
  EXPECT_GE(plain->status, 400);
  EXPECT_TRUE(process().WaitForStderr("ws upgrade: ", 10s));
}

}  // namespace
