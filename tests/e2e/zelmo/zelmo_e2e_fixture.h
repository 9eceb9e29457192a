#pragma once
// What the end-to-end suites of zelmo share: starting the real program on a
// free port, a WebSocket client that reads JSON frames, message builders,
// a player that follows the standard rules, and the test fixture.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/messages.h"
#include "support/ports.h"
#include "support/ws_test_client.h"

namespace zelmo_e2e {

namespace json = boost::json;
namespace zt = zelmo::testutil;
using namespace std::chrono_literals;

inline const std::string kBinary = ZELMO_BINARY_DIR "/src/zelmo/zelmo";

// A game id that is never issued (ids are 8 hexadecimal digits); a join for
// it gets "game not found", which makes it a probe that every connection
// can send to learn that the server has dealt with its earlier messages.
constexpr char kProbe[] = R"({"type":"join","game_id":"probe"})";

inline zt::ChildSpec Spec(
    std::vector<std::pair<std::string, std::string>> env) {
  zt::ChildSpec spec;
  spec.program = kBinary;
  spec.env_set = env;
  // Every line written, so that tests can count them, unless a test says.
  if (std::none_of(env.begin(), env.end(), [](const auto& kv) {
        return kv.first == "ZELMO_LOG_REPEAT_MS";
      }))
    spec.env_set.emplace_back("ZELMO_LOG_REPEAT_MS", "0");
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
using Env = std::vector<std::pair<std::string, std::string>>;

inline std::optional<Server> StartServer(Env env = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = zt::FreePort();
    Env all = env;
    all.emplace_back("PORT", std::to_string(port));
    auto child = zt::ChildProcess::Start(Spec(all));
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return std::nullopt;
    }
    // The child's own listener: a port taken in between by some other
    // server would otherwise pass for it.
    if (zt::WaitForListener((*child)->pid(), port, 10s))
      return Server{std::move(child).value(), port};
  }
  ADD_FAILURE() << "zelmo did not start listening";
  return std::nullopt;
}

// The text of a JSON string value; a marker for anything else.
inline std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string())
                       : "<" + json::serialize(v) + ">";
}

using zt::As;
using zt::Msg;
using zt::Quote;

class Client {
 public:
  explicit Client(uint16_t port, std::string_view path = "/ws") {
    zelmo::Status s = ws_.Connect(port, path);
    EXPECT_TRUE(s.ok()) << path << ": " << s.message();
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

inline const json::array& OwnHand(const json::object& view,
                                  const std::string& me) {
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
inline std::optional<Move> ChooseCard(const json::object& view,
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
inline void ReadUpdates(std::vector<Seat>& seats) {
  for (Seat& s : seats) s.view = s.client->NextUpdate();
}

// Drives a started game under the standard rules until someone wins, each
// move chosen from the mover's own view. Returns the winner's id.
inline std::string PlayToWinner(std::vector<Seat>& seats,
                                const std::string& game) {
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
    if (testing::Test::HasFailure()) return "";
  }
  ADD_FAILURE() << "no winner after 2000 moves";
  return "";
}

class ZelmoTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(ServerEnv());
    ASSERT_TRUE(server_.has_value());
  }
  // Settings for the server of this fixture.
  virtual Env ServerEnv() { return {}; }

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

  // A two-seat table whose first game is won and whose next game runs
  // script (installed by the winner, rules_updated read by both): the first
  // mover plays its first card there. Returns the table id; *answer is the
  // mover's answer to that play.
  std::string PlayFirstCardUnder(Client& a, Client& b, std::string_view script,
                                 std::string_view description,
                                 std::string* answer) {
    const std::string id = TwoSeats(a, b);
    const size_t w = WinAGame(a, b, id);
    SetRule(w == 0 ? a : b, id, w == 0 ? "p1" : "p2", script, description);
    a.Next();
    b.Next();
    a.Send(Msg("start", id));
    std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
    ReadUpdates(seats);
    Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
    mover.client->Send(Msg("play", id, As(mover.id) + ",\"card_idx\":0"));
    *answer = mover.client->NextError();
    return id;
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

}  // namespace zelmo_e2e
