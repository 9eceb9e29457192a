#pragma once
// What the end-to-end suites of protocol version 2 share: a connection that
// reads frames in order (version 2 unless told), presence and table helpers,
// and a player that plays out its own moves.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "support/ws_test_client.h"
#include "zelmo_e2e_fixture.h"

namespace zelmo_v2_e2e {

using zelmo_e2e::As;
using zelmo_e2e::Env;
using zelmo_e2e::kProbe;
using zelmo_e2e::Msg;
using zelmo_e2e::Quote;
using zelmo_e2e::S;
namespace json = boost::json;
namespace zt = zelmo::testutil;
using namespace std::chrono_literals;

// Quick bots and away play, so whole games take seconds.
inline const Env kFast = {{"ZELMO_BOT_DELAY_MS", "5"},
                          {"ZELMO_AWAY_AFTER_MS", "300"}};

inline std::string Rejoin(std::string_view id, std::string_view player,
                          std::string_view token) {
  return Msg("rejoin", id, As(player) + ",\"token\":" + Quote(token));
}

// A connection; version 2 unless told otherwise. Frames are read in order;
// the Next* helpers that skip frames say so.
class Client {
 public:
  explicit Client(uint16_t port, bool v2 = true) {
    zelmo::Status s = ws_.Connect(port, v2 ? "/ws?v=2" : "/ws");
    EXPECT_TRUE(s.ok()) << s.message();
  }

  void Send(const std::string& text) {
    zelmo::Status s = ws_.SendText(text);
    EXPECT_TRUE(s.ok()) << s.message();
  }

  // The next frame; null (and a failure) when none arrives in time.
  json::value Next(std::chrono::milliseconds timeout = 10s) {
    std::optional<std::string> f = ws_.Receive(timeout);
    if (!f) {
      ADD_FAILURE() << "no frame; closed=" << ws_.closed();
      return nullptr;
    }
    EXPECT_EQ(f->back(), '\n') << *f;
    frames_.push_back(*f);
    auto v = zelmo::ParseJson(*f);
    EXPECT_TRUE(v.ok()) << *f;
    return v.ok() ? v.value() : json::value();
  }

  // The next frame, which must have this type.
  json::object Expect(std::string_view type) {
    json::value v = Next();
    if (!v.is_object() || S(v.at("type")) != type) {
      ADD_FAILURE() << "expected " << type << ", got " << Last();
      return {};
    }
    return v.as_object();
  }

  // Skips frames until one of these types arrives.
  json::object NextOf(std::initializer_list<std::string_view> types,
                      std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      json::value v =
          Next(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now() + 1ms));
      if (!v.is_object()) return {};
      for (std::string_view t : types)
        if (S(v.at("type")) == t) return v.as_object();
    }
    ADD_FAILURE() << "no frame of the wanted type in time";
    return {};
  }

  std::string NextError() { return S(NextOf({"error"}).at("message")); }

  // Sends the probe and checks that its answer is the next frame.
  void ExpectNothingPending() {
    Send(kProbe);
    json::object e = Expect("error");
    EXPECT_EQ(S(e["message"]), "game not found") << "something came first";
  }

  std::string Create() {
    Send(R"({"type":"create"})");
    return S(Expect("created")["game_id"]);
  }

  void Join(const std::string& id, std::string_view player) {
    Send(Msg("join", id, As(player) + ",\"player_name\":" + Quote(player)));
  }

  // Joins and returns the seat token of the "seat" frame that follows the
  // update (presence may come after it).
  std::string JoinV2(const std::string& id, std::string_view player) {
    Join(id, player);
    Expect("update");
    json::object seat = Expect("seat");
    EXPECT_EQ(S(seat["game_id"]), id);
    EXPECT_EQ(S(seat["player_id"]), player);
    return S(seat["token"]);
  }

  const std::string& Last() const {
    static const std::string kNone;
    return frames_.empty() ? kNone : frames_.back();
  }
  // Every frame read so far, in order.
  const std::vector<std::string>& frames() const { return frames_; }
  zt::WsTestClient& ws() { return ws_; }

 private:
  zt::WsTestClient ws_;
  std::vector<std::string> frames_;
};

// The seats of a presence frame as "id:bot:connected" texts.
inline std::vector<std::string> Seats(const json::object& presence) {
  std::vector<std::string> out;
  for (const json::value& p : presence.at("players").as_array()) {
    out.push_back(S(p.at("id")) + (p.at("bot").as_bool() ? ":bot" : ":human") +
                  (p.at("connected").as_bool() ? ":on" : ":off"));
  }
  return out;
}

// Reads presence frames until one lists exactly want.
inline bool AwaitPresence(Client& c, const std::vector<std::string>& want) {
  for (int i = 0; i < 50; ++i) {
    json::object p = c.NextOf({"presence"});
    if (p.empty()) return false;
    if (Seats(p) == want) return true;
  }
  return false;
}

// Reads updates until the table has ended; the last view.
inline json::object AwaitEnd(Client& c, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    json::object u = c.NextOf({"update"}, 30s);
    if (u.empty()) return {};
    json::object g = u["game"].as_object();
    if (S(g["state"]) == "ended") return g;
  }
  ADD_FAILURE() << "the game did not end in time";
  return {};
}

// Skips frames until an update of a table being played.
inline json::object NextPlaying(Client& c) {
  for (int i = 0; i < 100; ++i) {
    json::object u = c.NextOf({"update"});
    if (u.empty()) break;
    if (S(u["game"].at("state")) == "playing") return u["game"].as_object();
  }
  ADD_FAILURE() << "no update of a table being played";
  return {};
}

inline const json::object& SeatOf(const json::object& g,
                                  std::string_view player) {
  for (const json::value& p : g.at("players").as_array())
    if (S(p.at("id")) == player) return p.as_object();
  static const json::object kNone;
  ADD_FAILURE() << "no seat " << player;
  return kNone;
}

inline std::string Mover(const json::object& g) {
  if (g.contains("pending_choice"))
    return S(g.at("pending_choice").at("player_id"));
  const auto& players = g.at("players").as_array();
  return S(players.at(g.at("current_player_index").as_int64()).at("id"));
}

// Plays player's moves from the view in last until the game ends: the
// first answer option, else the first card the table accepts (an upper
// naming hearts), else a draw. Returns the final view.
inline json::object PlayToEnd(Client& c, const std::string& id,
                              const std::string& player, json::object last) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (S(last["state"]) == "ended") return last;
    if (S(last["state"]) == "playing" && Mover(last) == player) {
      bool moved = false;
      if (last.contains("pending_choice")) {
        const auto& options = last["pending_choice"].at("options").as_array();
        c.Send(Msg("choice", id,
                   As(player) + ",\"choice\":" + Quote(S(options.at(0)))));
        moved = true;
      } else {
        const auto& hand = SeatOf(last, player).at("hand").as_array();
        for (size_t i = 0; i < hand.size() && !moved; ++i) {
          c.Send(Msg("play", id,
                     As(player) + ",\"card_idx\":" + std::to_string(i) +
                         ",\"chosen_suit\":\"hearts\""));
          json::object r = c.NextOf({"error", "update"});
          if (r.empty()) return {};
          if (S(r["type"]) == "update") {
            last = r["game"].as_object();
            moved = true;
          }
        }
        if (moved) continue;
        c.Send(Msg("draw", id, As(player)));
      }
    }
    json::object u = c.NextOf({"update"}, 30s);
    if (u.empty()) return {};
    last = u["game"].as_object();
  }
  ADD_FAILURE() << "the game did not end in time";
  return {};
}

}  // namespace zelmo_v2_e2e
