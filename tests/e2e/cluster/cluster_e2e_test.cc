// Three zelmo instances behind Debian's nginx on loopback, configured by
// deploy/nginx: tables live on the instance that minted their id, and
// everything about a table reaches that instance through the one address.
// The main cases run behind Debian's HAProxy (deploy/haproxy) as well.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "support/child_process.h"
#include "support/http_test_client.h"
#include "support/messages.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace zt = zelmo::testutil;
using namespace std::chrono_literals;

const std::string kZelmo = ZELMO_BINARY_DIR "/src/zelmo/zelmo";
const std::string kNginx = "/usr/sbin/nginx";
const std::string kDeploy = ZELMO_SOURCE_DIR "/deploy/nginx";
const std::string kHaproxy = "/usr/sbin/haproxy";
constexpr int kInstances = 3;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using zt::As;
using zt::Msg;
using zt::Quote;

// What a version 2 client hears about a table whose instance is not there.
constexpr std::string_view kTableUnavailable = "table unavailable, try again";

zt::ChildSpec ZelmoSpec(uint16_t port, std::string index, std::string count) {
  zt::ChildSpec spec;
  spec.program = kZelmo;
  spec.env_set = {{"PORT", std::to_string(port)},
                  {"ZELMO_INSTANCE", std::move(index)},
                  {"ZELMO_INSTANCES", std::move(count)}};
  spec.env_unset = {"APP_PORT", "OPENROUTER_API_KEY"};
  spec.working_dir = ZELMO_SOURCE_DIR;
  return spec;
}

// A WebSocket player: frames parsed, every wait bounded.
class Player {
 public:
  // expectOpen: a failed handshake fails the test (else see open()).
  Player(uint16_t port, const std::string& path, bool expectOpen = true) {
    zelmo::Status s = ws_.Connect(port, path);
    open_ = s.ok();
    if (expectOpen) {
      EXPECT_TRUE(s.ok()) << path << ": " << s.message();
    }
  }

  bool open() const { return open_; }

  void Send(const std::string& text) {
    zelmo::Status s = ws_.SendText(text);
    EXPECT_TRUE(s.ok()) << s.message();
  }

  // The next frame as an object with its "type"; empty when none came.
  // The frames that only version 2 connections get ("seat", "presence")
  // are taken aside: the seat's token is kept, presence is not followed.
  json::object Next() {
    for (;;) {
      std::optional<std::string> f = ws_.Receive(10s);
      if (!f) return {};
      auto v = zelmo::ParseJson(*f);
      if (!v.ok() || !v->is_object()) {
        ADD_FAILURE() << "not a JSON object: " << *f;
        return {};
      }
      json::object& o = v->as_object();
      // Neither are the rules a version 2 join is sent: these tests play
      // the standard rules only.
      if (o.at("type") == "presence" || o.at("type") == "rules_updated")
        continue;
      if (o.at("type") == "seat") {
        token_ = std::string(o.at("token").as_string());
        continue;
      }
      return o;
    }
  }

  // The text of the next frame if it is an error, else "<type>".
  // The text of "table unavailable" comes only with its code.
  std::string NextError() {
    json::object o = Next();
    if (o.empty()) return "<nothing>";
    if (o.at("type") != "error") return "<" + json::serialize(o) + ">";
    std::string text(o.at("message").as_string());
    const bool coded =
        o.contains("code") && o.at("code") == "table_unavailable";
    if (coded != (text == kTableUnavailable))
      return "<" + json::serialize(o) + ">";
    return text;
  }

  json::object NextUpdate() { return Take(Next()); }

  // Keeps the table of an "update" frame as this player's view.
  json::object Take(const json::object& frame) {
    if (frame.empty() || frame.at("type") != "update") {
      ADD_FAILURE() << "expected an update, got " << json::serialize(frame);
      return {};
    }
    view_ = frame.at("game").as_object();
    return view_;
  }

  std::string Create() {
    Send(R"({"type":"create"})");
    json::object o = Next();
    if (o.empty() || o.at("type") != "created") {
      ADD_FAILURE() << "expected created, got " << json::serialize(o);
      return "";
    }
    return std::string(o.at("game_id").as_string());
  }

  void Join(const std::string& game, std::string_view player) {
    Send(Msg("join", game, As(player) + ",\"player_name\":" + Quote(player)));
  }

  const json::object& view() const { return view_; }
  // The token of the last "seat" frame; "" before one came.
  const std::string& token() const { return token_; }
  zt::WsTestClient& ws() { return ws_; }

 private:
  zt::WsTestClient ws_;
  bool open_ = false;
  json::object view_;
  std::string token_;
};

struct Seat {
  Player* player;
  std::string id;
};

size_t HandSize(const json::object& view, const std::string& me) {
  for (const auto& p : view.at("players").as_array())
    if (p.at("id") == json::value(me) && p.at("hand").is_array())
      return p.at("hand").as_array().size();
  ADD_FAILURE() << me << " has no seat with a hand in "
                << json::serialize(view);
  return 0;
}

// Plays a started game on from the views the seats hold, without any
// knowledge of the rules: the player to move offers its cards one after
// another (the table refuses the ones that do not fit, to the mover only)
// and draws when none fits. Every accepted move reaches every seat as an
// update. Returns the winner's id once the game has ended, or "" after
// moves moves.
std::string PlayMoves(std::vector<Seat>& seats, const std::string& game,
                      int moves) {
  for (int done = 0;; ++done) {
    const json::object& v = seats[0].player->view();
    if (v.empty() || testing::Test::HasFailure()) return "";
    if (v.at("state") == "ended")
      return std::string(v.at("winner").at("id").as_string());
    if (done == moves) return "";
    Seat& mover = seats[v.at("current_player_index").as_int64()];
    const size_t cards = HandSize(mover.player->view(), mover.id);
    bool moved = false;
    for (size_t i = 0; i < cards && !moved; ++i) {
      mover.player->Send(Msg("play", game,
                             As(mover.id) +
                                 ",\"card_idx\":" + std::to_string(i) +
                                 ",\"chosen_suit\":\"hearts\""));
      json::object reply = mover.player->Next();
      if (reply.empty()) {
        ADD_FAILURE() << "no answer to a play";
        return "";
      }
      if (reply.at("type") == "error") continue;
      moved = true;
      mover.player->Take(reply);
    }
    if (!moved) {
      mover.player->Send(Msg("draw", game, As(mover.id)));
      mover.player->NextUpdate();
    }
    for (Seat& s : seats)
      if (&s != &mover) s.player->NextUpdate();
  }
}

// Plays a game that has just been started to its end; returns the winner.
std::string PlayToAWin(std::vector<Seat>& seats, const std::string& game) {
  for (Seat& s : seats) s.player->NextUpdate();  // the deal
  std::string winner = PlayMoves(seats, game, 3000);
  if (winner.empty() && !testing::Test::HasFailure())
    ADD_FAILURE() << "no winner after 3000 moves";
  return winner;
}

// An nginx with its own prefix (configuration, pid, logs, temporary files)
// in a temporary directory, as a child that ends with the test.
class Nginx {
 public:
  // Writes the configuration for the instance addresses and starts nginx on
  // a free loopback port: one process, or (workers > 0) a master with that
  // many workers, each with its own view of which instances are up.
  static std::unique_ptr<Nginx> Start(const std::vector<uint16_t>& ports,
                                      int workers = 0) {
    if (!fs::exists(kNginx)) {
      ADD_FAILURE() << kNginx << " is missing: run scripts/setup.sh --test";
      return nullptr;
    }
    auto n = std::unique_ptr<Nginx>(new Nginx());
    if (n->dir_.path().empty()) return nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
      n->port_ = zt::FreePort();
      zt::ChildSpec gen;
      gen.program = kDeploy + "/gen-upstreams.sh";
      gen.args = {"-l", "127.0.0.1:" + std::to_string(n->port_),
                  n->dir_.path().string()};
      for (uint16_t p : ports)
        gen.args.push_back("127.0.0.1:" + std::to_string(p));
      auto g = zt::ChildProcess::Start(gen);
      if (!g.ok() || (*g)->WaitExit(10s) != 0) {
        ADD_FAILURE() << "gen-upstreams.sh failed: "
                      << (g.ok() ? (*g)->Stderr() : g.error().message());
        return nullptr;
      }
      std::string conf = ReadFile(kDeploy + "/zelmo.conf");
      if (workers > 0) {
        const std::string line = "worker_processes auto;";
        const size_t at = conf.find(line);
        if (at == std::string::npos) {
          ADD_FAILURE() << "zelmo.conf has no \"" << line << "\"";
          return nullptr;
        }
        conf.replace(at, line.size(),
                     "worker_processes " + std::to_string(workers) + ";");
      }
      std::ofstream(n->dir_.path() / "zelmo.conf") << conf;
      fs::create_directories(n->dir_.path() / "logs");
      fs::create_directories(n->dir_.path() / "tmp");
      zt::ChildSpec spec;
      spec.program = kNginx;
      // One process unless workers are asked for, so that killing it
      // leaves no worker behind; a master stops its workers on SIGTERM.
      spec.args = {
          "-p",
          n->dir_.path().string() + "/",
          "-c",
          (n->dir_.path() / "zelmo.conf").string(),
          "-e",
          (n->dir_.path() / "logs/error.log").string(),
          "-g",
          workers > 0 ? "daemon off;" : "daemon off; master_process off;"};
      auto c = zt::ChildProcess::Start(spec);
      if (!c.ok()) {
        ADD_FAILURE() << c.error().message();
        return nullptr;
      }
      n->child_ = std::move(c).value();
      if (zt::WaitForPort(n->port_, 10s)) return n;
      if (!n->child_->WaitExit(0ms)) break;  // running, yet not listening
    }
    ADD_FAILURE() << "nginx did not start: " << n->ErrorLog();
    return nullptr;
  }

  ~Nginx() {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      (void)child_->WaitExit(5s);
      child_.reset();
    }
  }

  uint16_t port() const { return port_; }
  std::string ErrorLog() const {
    return ReadFile(dir_.path() / "logs/error.log");
  }

 private:
  Nginx() = default;
  zt::TempDir dir_{"zelmo-cluster-test-"};
  uint16_t port_ = 0;
  std::unique_ptr<zt::ChildProcess> child_;
};

// HAProxy configured by deploy/haproxy/gen-haproxy.sh, the alternative
// front, as a child that ends with the test.
class Haproxy {
 public:
  static std::unique_ptr<Haproxy> Start(const std::vector<uint16_t>& ports) {
    if (!fs::exists(kHaproxy)) {
      ADD_FAILURE() << kHaproxy << " is missing: run scripts/setup.sh --test";
      return nullptr;
    }
    auto h = std::unique_ptr<Haproxy>(new Haproxy());
    if (h->dir_.path().empty()) return nullptr;
    const std::string cfg = (h->dir_.path() / "haproxy.cfg").string();
    for (int attempt = 0; attempt < 3; ++attempt) {
      h->port_ = zt::FreePort();
      zt::ChildSpec gen;
      gen.program = ZELMO_SOURCE_DIR "/deploy/haproxy/gen-haproxy.sh";
      gen.args = {"-l", "127.0.0.1:" + std::to_string(h->port_), "-t", "2",
                  cfg};
      for (uint16_t p : ports)
        gen.args.push_back("127.0.0.1:" + std::to_string(p));
      auto g = zt::ChildProcess::Start(gen);
      if (!g.ok() || (*g)->WaitExit(10s) != 0) {
        ADD_FAILURE() << "gen-haproxy.sh failed: "
                      << (g.ok() ? (*g)->Stderr() : g.error().message());
        return nullptr;
      }
      zt::ChildSpec spec;
      spec.program = kHaproxy;
      spec.args = {"-db", "-f", cfg};  // in the foreground
      auto c = zt::ChildProcess::Start(spec);
      if (!c.ok()) {
        ADD_FAILURE() << c.error().message();
        return nullptr;
      }
      h->child_ = std::move(c).value();
      if (zt::WaitForPort(h->port_, 10s)) return h;
      if (!h->child_->WaitExit(0ms)) break;  // running, yet not listening
    }
    ADD_FAILURE() << "haproxy did not start: " << h->ErrorLog();
    return nullptr;
  }

  uint16_t port() const { return port_; }
  std::string ErrorLog() const { return child_ ? child_->Stderr() : ""; }

 private:
  Haproxy() = default;
  zt::TempDir dir_{"zelmo-haproxy-test-"};
  uint16_t port_ = 0;
  std::unique_ptr<zt::ChildProcess> child_;
};

class ClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kInstances; ++i) {
      bool up = false;
      for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        uint16_t port = zt::FreePort();
        auto c = zt::ChildProcess::Start(Spec(i, port));
        ASSERT_TRUE(c.ok()) << c.error().message();
        if (zt::WaitForPort(port, 10s)) {
          instances_.push_back(std::move(c).value());
          ports_.push_back(port);
          up = true;
        }
      }
      ASSERT_TRUE(up) << "instance " << i << " did not start";
    }
    if (haproxyFront_) {
      haproxy_ = Haproxy::Start(ports_);
      ASSERT_TRUE(haproxy_);
      return;
    }
    nginx_ = Nginx::Start(ports_, nginxWorkers_);
    ASSERT_TRUE(nginx_);
  }

  // Instance i on port; with stores, each keeps its tables in a file of
  // its own.
  zt::ChildSpec Spec(int i, uint16_t port) const {
    zt::ChildSpec spec =
        ZelmoSpec(port, std::to_string(i), std::to_string(kInstances));
    if (withStores_)
      spec.env_set.emplace_back(
          "ZELMO_DB",
          (stores_.path() / ("instance-" + std::to_string(i) + ".db"))
              .string());
    return spec;
  }

  void TearDown() override {
    if (HasFailure() && nginx_)
      std::cerr << "nginx log:\n" << nginx_->ErrorLog();
    if (HasFailure() && haproxy_)
      std::cerr << "haproxy log:\n" << haproxy_->ErrorLog();
  }

  uint16_t front() const {
    return haproxy_ ? haproxy_->port() : nginx_->port();
  }

  // A table created through nginx's round robin on a fresh connection,
  // with its creator seated as "p1".
  struct Table {
    std::unique_ptr<Player> owner;
    std::string id;
  };
  Table CreateThroughFront() {
    Table t;
    t.owner = std::make_unique<Player>(front(), "/ws?v=2");
    t.id = t.owner->Create();
    t.owner->Join(t.id, "p1");
    t.owner->NextUpdate();
    return t;
  }

  // Which instance holds the table, asked of each instance directly: only
  // the owner knows the id.
  int Holder(const std::string& id) {
    int holder = -1;
    for (int i = 0; i < kInstances; ++i) {
      if (!instances_[i]) continue;
      auto r = zt::HttpGet(ports_[i], "/api/script?game_id=" + id);
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (r.ok() && r->status == 200) {
        EXPECT_EQ(holder, -1) << id << " is on two instances";
        holder = i;
      }
    }
    return holder;
  }

  // The cases that run through either front.
  void TablesCreatedThroughTheFrontLandOnEveryInstance() {
    std::vector<Table> tables;
    std::set<int> used;
    for (int k = 0; k < 3 * kInstances; ++k) {
      tables.push_back(CreateThroughFront());
      const std::string& id = tables.back().id;
      ASSERT_EQ(id.size(), 8u);
      int owner = zelmo::InstanceOfID(id, kInstances);
      EXPECT_EQ(Holder(id), owner) << id;
      used.insert(owner);
    }
    EXPECT_EQ(used.size(), static_cast<size_t>(kInstances));

    // Ids that no instance minted are "game not found" wherever they land.
    for (const char* id : {"00000000", "zzzzzzzz", ""}) {
      Player p(front(), std::string("/ws?game=") + id + "&v=2");
      p.Join(id, "p9");
      EXPECT_EQ(p.NextError(), "game not found") << id;
    }
  }

  void InviteLinkReachesTheOwnerAndTheGamePlaysToAWin() {
    std::set<int> played;
    for (int k = 0; k < kInstances; ++k) {
      Table t = CreateThroughFront();
      played.insert(zelmo::InstanceOfID(t.id, kInstances));
      Player guest(front(), "/ws?game=" + t.id + "&v=2");
      guest.Join(t.id, "p2");
      EXPECT_EQ(guest.NextUpdate().at("players").as_array().size(), 2u);
      t.owner->NextUpdate();

      t.owner->Send(Msg("start", t.id));
      std::vector<Seat> seats = {{t.owner.get(), "p1"}, {&guest, "p2"}};
      std::string winner = PlayToAWin(seats, t.id);
      EXPECT_TRUE(winner == "p1" || winner == "p2") << winner;

      // The table's script through the front is the owner's.
      auto viaFront = zt::HttpGet(front(), "/api/script?game_id=" + t.id);
      auto direct = zt::HttpGet(ports_[zelmo::InstanceOfID(t.id, kInstances)],
                                "/api/script?game_id=" + t.id);
      ASSERT_TRUE(viaFront.ok() && direct.ok());
      EXPECT_EQ(viaFront->status, 200);
      EXPECT_EQ(viaFront->body, direct->body);
      EXPECT_NE(viaFront->body.find("\"script\""), std::string::npos);
    }
    EXPECT_EQ(played.size(), static_cast<size_t>(kInstances));

    auto missing = zt::HttpGet(front(), "/api/script?game_id=00000000");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("game not found"), std::string::npos);
  }

  void StoppingAnInstanceLeavesTheOthersPlaying() {
    std::vector<Table> tables;
    std::vector<std::unique_ptr<Player>> guests;
    for (int k = 0; k < kInstances; ++k) {
      Table& t = tables.emplace_back(CreateThroughFront());
      guests.push_back(std::make_unique<Player>(front(), "/ws?game=" + t.id));
      guests.back()->Join(t.id, "p2");
      guests.back()->NextUpdate();
      t.owner->NextUpdate();
    }
    constexpr int kStopped = 1;
    instances_[kStopped].reset();  // killed
    // Its own health check, past the stand-ins, shows that it is down.
    auto health = zt::HttpGet(
        front(), "/instances/" + std::to_string(kStopped) + "/healthz");
    ASSERT_TRUE(health.ok()) << health.error().message();
    EXPECT_EQ(health->status, 502);

    for (size_t k = 0; k < tables.size(); ++k) {
      Table& t = tables[k];
      const int owner = zelmo::InstanceOfID(t.id, kInstances);
      SCOPED_TRACE("table " + t.id + " on instance " + std::to_string(owner));
      if (owner == kStopped) {
        // Its players lost their connections; the table is gone, and the
        // other instances say so rather than failing at the gateway: to a
        // version 2 client as a table to try again later, to a plain one as
        // an unknown table.
        EXPECT_TRUE(t.owner->Next().empty());
        EXPECT_TRUE(t.owner->ws().closed());
        Player late(front(), "/ws?game=" + t.id + "&v=2");
        late.Join(t.id, "p3");
        EXPECT_EQ(late.NextError(), kTableUnavailable);
        Player plain(front(), "/ws?game=" + t.id);
        plain.Join(t.id, "p3");
        EXPECT_EQ(plain.NextError(), "game not found");
        auto script = zt::HttpGet(front(), "/api/script?game_id=" + t.id);
        ASSERT_TRUE(script.ok());
        EXPECT_EQ(script->status, 404);
        EXPECT_NE(script->body.find("game not found"), std::string::npos);
        continue;
      }
      t.owner->Send(Msg("start", t.id));
      std::vector<Seat> seats = {{t.owner.get(), "p1"},
                                 {guests[k].get(), "p2"}};
      EXPECT_FALSE(PlayToAWin(seats, t.id).empty());
    }

    // New tables go to the instances still running.
    for (int k = 0; k < 2 * kInstances; ++k) {
      Table t = CreateThroughFront();
      EXPECT_NE(zelmo::InstanceOfID(t.id, kInstances), kStopped) << t.id;
    }
  }

  // Set by a derived fixture's constructor.
  bool withStores_ = false;
  int nginxWorkers_ = 0;       // 0: nginx as one process
  bool haproxyFront_ = false;  // HAProxy in front instead of nginx

  zt::TempDir stores_{"zelmo-cluster-stores-"};
  std::vector<std::unique_ptr<zt::ChildProcess>> instances_;
  std::vector<uint16_t> ports_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<Haproxy> haproxy_;
};

TEST_F(ClusterTest, TablesCreatedThroughTheFrontLandOnEveryInstance) {
  TablesCreatedThroughTheFrontLandOnEveryInstance();
}

TEST_F(ClusterTest, InviteLinkReachesTheOwnerAndTheGamePlaysToAWin) {
  InviteLinkReachesTheOwnerAndTheGamePlaysToAWin();
}

TEST_F(ClusterTest, ARejoinAfterADropGoesBackToTheOwner) {
  for (int k = 0; k < kInstances; ++k) {
    Table t = CreateThroughFront();
    Player guest(front(), "/ws?game=" + t.id + "&v=2");
    guest.Join(t.id, "p2");
    guest.NextUpdate();
    t.owner->NextUpdate();
    t.owner->Send(Msg("start", t.id));
    t.owner->NextUpdate();
    guest.NextUpdate();
    const std::string token = t.owner->token();
    ASSERT_FALSE(token.empty()) << "no seat token for p1";
    t.owner->ws().Close();
    t.owner.reset();

    // Only the owner knows the seat's token, and the hand comes back.
    Player back(front(), "/ws?game=" + t.id + "&v=2");
    back.Send(Msg("rejoin", t.id, As("p1") + ",\"token\":" + Quote(token)));
    json::object g = back.NextUpdate();
    ASSERT_FALSE(g.empty());
    EXPECT_GT(HandSize(g, "p1"), 0u) << t.id;

    // A plain connection by the link reaches the owner as well: only it
    // can say that the game has started.
    Player plain(front(), "/ws?game=" + t.id);
    plain.Join(t.id, "p3");
    EXPECT_EQ(plain.NextError(), "game already started") << t.id;
  }
}

TEST_F(ClusterTest, StoppingAnInstanceLeavesTheOthersPlaying) {
  StoppingAnInstanceLeavesTheOthersPlaying();
}

// The same instances behind HAProxy (deploy/haproxy), the alternative
// front: tables reach their owners through it too.
class HaproxyClusterTest : public ClusterTest {
 protected:
  HaproxyClusterTest() { haproxyFront_ = true; }
};

TEST_F(HaproxyClusterTest, TablesCreatedThroughTheFrontLandOnEveryInstance) {
  TablesCreatedThroughTheFrontLandOnEveryInstance();
}

TEST_F(HaproxyClusterTest, InviteLinkReachesTheOwnerAndTheGamePlaysToAWin) {
  InviteLinkReachesTheOwnerAndTheGamePlaysToAWin();
}

TEST_F(HaproxyClusterTest, StoppingAnInstanceLeavesTheOthersPlaying) {
  StoppingAnInstanceLeavesTheOthersPlaying();
}

// A seat of a table whose instance restarts, on its way back: the answers
// to its tries of "rejoin" through the front, and the connection that took
// the seat back.
struct Return {
  using Clock = std::chrono::steady_clock;
  std::string game, id, token;
  json::object before;  // the seat's view before the restart
  std::unique_ptr<Player> player;
  // "table unavailable": to be tried again
  std::vector<Clock::time_point> unavailable;
  std::vector<Clock::time_point> notFound;  // "game not found": wrong
  int other = 0;  // no handshake, no answer, any other answer: wrong too
  std::string lastOther;
  std::optional<Clock::time_point> back;
};

// One try of r to take its seat back through the front, as the web client
// makes it: a fresh connection by the table's link, then "rejoin" with the
// seat's token.
void TryRejoin(uint16_t front, Return& r) {
  auto p = std::make_unique<Player>(front, "/ws?game=" + r.game + "&v=2",
                                    /*expectOpen=*/false);
  if (!p->open()) {
    ++r.other;
    r.lastOther = "no handshake";
    return;
  }
  p->Send(Msg("rejoin", r.game, As(r.id) + ",\"token\":" + Quote(r.token)));
  json::object o = p->Next();
  if (!o.empty() && o.at("type") == "update") {
    r.back = Return::Clock::now();
    p->Take(o);
    r.player = std::move(p);
    return;
  }
  if (!o.empty() && o.at("type") == "error") {
    if (o.contains("code") && o.at("code") == "table_unavailable") {
      r.unavailable.push_back(Return::Clock::now());
      return;
    }
    if (o.at("message") == "game not found") {
      r.notFound.push_back(Return::Clock::now());
      return;
    }
  }
  ++r.other;
  r.lastOther = o.empty() ? "no answer" : json::serialize(o);
}

// Instances with table stores, and an nginx with several workers, each
// keeping its own view of which instance is up.
class RollingRestartTest : public ClusterTest {
 protected:
  RollingRestartTest() {
    withStores_ = true;
    nginxWorkers_ = 4;
  }
};

// The restart of one instance of three, with SIGTERM as a service manager
// sends it, while games run on every instance: every seat of the restarted
// instance's tables takes its seat back with its token and plays on, and no
// try on the way is told that its table is gone. The figures (wrong answers
// per seat, how long after the instance accepted again the last seat came
// back) are printed.
TEST_F(RollingRestartTest, EverySeatRejoinsAndPlaysOn) {
  constexpr int kRestarted = 1;
  constexpr size_t kPerInstance = 2;
  constexpr auto kDown = 1s;       // the instance stays down this long
  constexpr auto kPace = 20ms;     // between two rounds of tries
  constexpr auto kDeadline = 30s;  // for every seat to be back
  struct Running {
    Table t;
    std::unique_ptr<Player> guest;
  };
  std::vector<Running> games;
  std::map<int, size_t> held;
  for (int k = 0; k < 100 && games.size() < kInstances * kPerInstance; ++k) {
    Table t = CreateThroughFront();
    ASSERT_FALSE(t.id.empty());
    const int owner = zelmo::InstanceOfID(t.id, kInstances);
    if (held[owner] == kPerInstance) continue;
    ++held[owner];
    auto guest = std::make_unique<Player>(front(), "/ws?game=" + t.id + "&v=2");
    guest->Join(t.id, "p2");
    guest->NextUpdate();
    t.owner->NextUpdate();
    t.owner->Send(Msg("start", t.id));
    std::vector<Seat> seats = {{t.owner.get(), "p1"}, {guest.get(), "p2"}};
    for (Seat& s : seats) s.player->NextUpdate();  // the deal
    ASSERT_EQ(PlayMoves(seats, t.id, 3), "") << "a game ended in 3 moves";
    games.push_back({std::move(t), std::move(guest)});
  }
  ASSERT_EQ(games.size(), kInstances * kPerInstance);

  std::vector<Return> returns;
  for (Running& g : games) {
    if (zelmo::InstanceOfID(g.t.id, kInstances) != kRestarted) continue;
    for (Player* p : {g.t.owner.get(), g.guest.get()}) {
      Return& r = returns.emplace_back();
      r.game = g.t.id;
      r.id = p == g.guest.get() ? "p2" : "p1";
      r.token = p->token();
      r.before = p->view();
      ASSERT_FALSE(r.token.empty()) << r.id << " at " << r.game;
    }
  }

  // A clean stop: its players are told and closed, its tables are written.
  ::kill(instances_[kRestarted]->pid(), SIGTERM);
  ASSERT_EQ(instances_[kRestarted]->WaitExit(20s), 0)
      << instances_[kRestarted]->Stderr();
  for (Running& g : games) {
    if (zelmo::InstanceOfID(g.t.id, kInstances) != kRestarted) continue;
    EXPECT_TRUE(g.t.owner->Next().empty());
    EXPECT_TRUE(g.guest->Next().empty());
  }
  const auto stopped = Return::Clock::now();

  // Every seat tries once per round, while the instance is down and after
  // it has been started again; the moment its port accepts is taken aside.
  std::optional<std::future<std::optional<Return::Clock::time_point>>> up;
  for (;;) {
    const auto now = Return::Clock::now();
    if (!up && now - stopped >= kDown) {
      auto c = zt::ChildProcess::Start(Spec(kRestarted, ports_[kRestarted]));
      ASSERT_TRUE(c.ok()) << c.error().message();
      instances_[kRestarted] = std::move(c).value();
      up = std::async(std::launch::async,
                      [port = ports_[kRestarted], kDeadline] {
                        std::optional<Return::Clock::time_point> at;
                        if (zt::WaitForPort(port, kDeadline))
                          at = Return::Clock::now();
                        return at;
                      });
    }
    bool all = true;
    for (Return& r : returns) {
      if (r.back) continue;
      TryRejoin(front(), r);
      all = all && r.back;
    }
    if (all || now - stopped > kDeadline) break;
    std::this_thread::sleep_for(kPace);
  }
  ASSERT_TRUE(up);
  const std::optional<Return::Clock::time_point> upAt = up->get();
  ASSERT_TRUE(upAt) << "the instance did not accept again: "
                    << instances_[kRestarted]->Stderr();

  // The figures: per seat, the tries answered "game not found" (wrong) and
  // "table unavailable" (to be tried again), all and after the port
  // accepted again; how long after that the last of them came, and the
  // last seat was back (to within the 10 ms of the port's polling).
  using Secs = std::chrono::duration<double>;
  size_t notFound = 0, notFoundAfterUp = 0, unavailable = 0,
         unavailableAfterUp = 0;
  Secs lastNotRight{0}, lastBack{0};
  auto afterUp = [&](const std::vector<Return::Clock::time_point>& at) {
    size_t n = 0;
    for (auto t : at) {
      if (t < *upAt) continue;
      ++n;
      lastNotRight = std::max(lastNotRight, Secs(t - *upAt));
    }
    return n;
  };
  for (const Return& r : returns) {
    notFound = std::max(notFound, r.notFound.size());
    unavailable = std::max(unavailable, r.unavailable.size());
    notFoundAfterUp = std::max(notFoundAfterUp, afterUp(r.notFound));
    unavailableAfterUp = std::max(unavailableAfterUp, afterUp(r.unavailable));
    if (r.back) lastBack = std::max(lastBack, Secs(*r.back - *upAt));
  }
  std::cout << "[ figures  ] restart of 1 instance of " << kInstances
            << ", down " << Secs(kDown).count() << " s, nginx with "
            << nginxWorkers_ << " workers, " << returns.size()
            << " seats trying every "
            << std::chrono::milliseconds(kPace).count()
            << " ms; per seat at most: " << notFound << " \"game not found\" ("
            << notFoundAfterUp << " after the port accepted again), "
            << unavailable << " \"table unavailable\" (" << unavailableAfterUp
            << " after); the last of them " << lastNotRight.count()
            << " s and the last seat back " << lastBack.count()
            << " s after the port accepted\n";

  for (Return& r : returns) {
    SCOPED_TRACE(r.id + " at " + r.game);
    EXPECT_TRUE(r.back) << "not back; last wrong answer: " << r.lastOther;
    EXPECT_EQ(r.notFound.size(), 0u) << "told that its table is gone";
    EXPECT_EQ(r.other, 0) << r.lastOther;
    EXPECT_FALSE(r.unavailable.empty())
        << "never tried while the instance was down";
    // The table came back as it was: the same view, hand included.
    if (r.player) {
      EXPECT_EQ(r.player->view(), r.before);
    }
  }
  if (HasFailure()) return;

  // Every game plays on to its end: the restarted instance's with the seats
  // taken back, the others' with the connections they never lost.
  for (Running& g : games) {
    SCOPED_TRACE("table " + g.t.id);
    std::vector<Seat> seats;
    if (zelmo::InstanceOfID(g.t.id, kInstances) == kRestarted) {
      for (Return& r : returns)
        if (r.game == g.t.id) seats.push_back({r.player.get(), r.id});
    } else {
      seats = {{g.t.owner.get(), "p1"}, {g.guest.get(), "p2"}};
    }
    ASSERT_EQ(seats.size(), 2u);
    EXPECT_FALSE(PlayMoves(seats, g.t.id, 3000).empty()) << "no winner";
  }
}

TEST_F(ClusterTest, EachInstanceReportsItsHealthThroughTheFront) {
  std::vector<Table> tables;
  for (int k = 0; k < kInstances; ++k) tables.push_back(CreateThroughFront());
  for (int k = 0; k < kInstances; ++k) {
    // An instance counts its tables on its rules threads; an answer that
    // cannot wait for a busy thread gives the last round that came back,
    // which may be older than the create. The count comes round.
    const std::string path = "/instances/" + std::to_string(k) + "/healthz";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    json::object h;
    std::string body;
    for (;;) {
      auto r = zt::HttpGet(front(), path);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->status, 200) << r->body;
      auto v = zelmo::ParseJson(r->body);
      ASSERT_TRUE(v.ok() && v->is_object()) << r->body;
      h = v->as_object();
      body = r->body;
      const bool counted = h.at("tables") == 1 && h.at("connections") == 1;
      if (counted || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(h.at("instance"), k) << body;
    EXPECT_EQ(h.at("tables"), 1) << body;
    EXPECT_EQ(h.at("connections"), 1) << body;
  }
  auto any = zt::HttpGet(front(), "/healthz");
  ASSERT_TRUE(any.ok()) << any.error().message();
  EXPECT_EQ(any->status, 200);
}

// The status of GET target on 127.0.0.1:port, asked from another loopback
// address (127.0.0.2: not 127.0.0.1 to nginx, so outside its "allow"); -1
// when no answer came.
int StatusFromOtherAddress(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return -1;
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: localhost\r\n"
                              "Connection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return -1;
  char head[64] = {};
  const ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
  int status = -1;
  if (n > 0) std::sscanf(head, "HTTP/1.%*d %d", &status);
  return status;
}

TEST_F(ClusterTest, EachInstanceMetricsThroughTheFrontFromLoopbackOnly) {
  // One table: only its owner counts it.
  Table t = CreateThroughFront();
  const int owner = zelmo::InstanceOfID(t.id, kInstances);
  for (int k = 0; k < kInstances; ++k) {
    const std::string path = "/instances/" + std::to_string(k) + "/metrics";
    auto r = zt::HttpGet(front(), path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->status, 200) << path << ": " << r->body;
    const std::string waiting = "\nzelmo_tables{phase=\"waiting\"} " +
                                std::to_string(k == owner ? 1 : 0) + "\n";
    EXPECT_NE(r->body.find(waiting), std::string::npos) << path << r->body;
    // Only from 127.0.0.1 (and ::1): the same front asked from another
    // address is refused, health and metrics alike.
    for (std::string route : {"metrics", "healthz"}) {
      const std::string p = "/instances/" + std::to_string(k) + "/" + route;
      EXPECT_EQ(StatusFromOtherAddress(front(), p), 403) << p;
    }
  }
  // The game itself is served to any address.
  EXPECT_EQ(StatusFromOtherAddress(front(), "/"), 200);
  // No /metrics of "any" instance: its series would mix the instances.
  auto any = zt::HttpGet(front(), "/metrics");
  ASSERT_TRUE(any.ok()) << any.error().message();
  EXPECT_EQ(any->status, 404);
}

TEST_F(ClusterTest, NginxServesTheClientAndCapsRequestBodies) {
  auto page = zt::HttpGet(front(), "/");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, ReadFile(ZELMO_SOURCE_DIR "/web/static/index.html"));
  EXPECT_EQ(page->Header("Cache-Control"), "no-cache");

  auto js = zt::HttpRequest(front(), "GET", "/js/app.js", {},
                            {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(js.ok()) << js.error().message();
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(js->Header("Cache-Control"), "public, max-age=600");

  auto missing = zt::HttpGet(front(), "/no-such-file");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);

  // zelmo's own cap on a request body is 1 MiB; nginx refuses larger ones
  // before they reach an instance.
  std::string body((1 << 20) + 1, 'x');
  auto big = zt::HttpRequest(front(), "POST", "/api/generate-rule", body,
                             {{"Content-Type", "application/json"}});
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->status, 413);
}

// Runs deploy/nginx/gen-upstreams.sh; its exit status, or -1.
int RunGenerator(const std::vector<std::string>& args) {
  zt::ChildSpec gen;
  gen.program = kDeploy + "/gen-upstreams.sh";
  gen.args = args;
  auto g = zt::ChildProcess::Start(gen);
  if (!g.ok()) return -1;
  return (*g)->WaitExit(10s).value_or(-1);
}

// nginx's maps and the ids' minting agree for every number of instances.
TEST(GenUpstreamsTest, MapsEachFirstDigitToTheInstanceThatMintsIt) {
  zt::TempDir tmp("zelmo-gen-test-");
  ASSERT_FALSE(tmp.path().empty());
  const fs::path dir = tmp.path();
  for (int n = 1; n <= zelmo::kMaxInstances; ++n) {
    std::vector<std::string> args = {dir.string()};
    for (int i = 0; i < n; ++i)
      args.push_back("127.0.0.1:" + std::to_string(9000 + i));
    ASSERT_EQ(RunGenerator(args), 0) << n;
    std::istringstream conf(ReadFile(dir / "zelmo-upstreams.conf"));
    std::map<std::string, std::map<char, std::string>> maps;
    std::string line, map;
    while (std::getline(conf, line)) {
      if (line.rfind("map ", 0) == 0) map = line;
      // "~^D[0-9a-f]{7}$" zelmo_K;
      if (line.rfind("    \"~^", 0) == 0)
        maps[map][line[7]] = line.substr(line.rfind(' ') + 1);
    }
    ASSERT_EQ(maps.size(), 2u) << n;
    for (const auto& [name, entries] : maps) {
      ASSERT_EQ(entries.size(), 16u) << name;
      for (const auto& [digit, upstream] : entries) {
        const int want = zelmo::InstanceOfID(std::string(1, digit), n);
        EXPECT_EQ(upstream, "zelmo_" + std::to_string(want) + ";")
            << name << " n=" << n << " digit " << digit;
      }
    }
  }

  const std::vector<std::string> seventeen = [] {
    std::vector<std::string> a = {"/tmp/unused"};
    for (int i = 0; i < 17; ++i)
      a.push_back("127.0.0.1:" + std::to_string(9000 + i));
    return a;
  }();
  const std::vector<std::string> kRefused[] = {
      {"/tmp/unused"},
      seventeen,
      {"/tmp/unused", "127.0.0.1"},
      {"/tmp/unused", "127.0.0.1:90;x"},
  };
  for (const auto& args : kRefused)
    EXPECT_EQ(RunGenerator(args), 2) << args.size() << " arguments";
}

// One instance of two, asked directly about tables: those whose ids name
// the other instance (first digit odd) cannot be here. A version 2 client
// hears that such a table is unavailable, with a code to retry on; a plain
// client hears what it always did; ids of this instance, and text that is
// no id, are "game not found" for both.
TEST(ForeignTableTest, VersionTwoHearsUnavailablePlainClientsAsBefore) {
  // A version 2 error names its code and the table the message named.
  const auto unavailable = [](const std::string& id) {
    return "{\"code\":\"table_unavailable\",\"game_id\":\"" + id +
           "\",\"message\":\"table unavailable, try again\",\"type\":"
           "\"error\"}\n";
  };
  const auto notFound = [](const std::string& id) {
    return "{\"code\":\"not_found\",\"game_id\":\"" + id +
           "\",\"message\":\"game not found\",\"type\":\"error\"}\n";
  };
  const std::string kNotFoundFrame =
      "{\"message\":\"game not found\",\"type\":\"error\"}\n";
  const std::string kSilence;
  const std::string kToken = ",\"token\":\"" + std::string(64, 'a') + "\"";
  struct Row {
    const char* name;
    bool v2;
    std::string message;
    std::string answer;  // kSilence: none
  };
  const Row kRows[] = {
      {"v2 join, other instance", true,
       Msg("join", "1a2b3c4d", As("p1") + ",\"player_name\":\"A\""),
       unavailable("1a2b3c4d")},
      {"v2 rejoin, other instance", true,
       Msg("rejoin", "f0000000", As("p1") + kToken), unavailable("f0000000")},
      {"v2 start, other instance", true, Msg("start", "30000000"),
       unavailable("30000000")},
      {"v2 play, other instance", true,
       Msg("play", "b0000000", As("p1") + ",\"card_idx\":0"),
       unavailable("b0000000")},
      {"v2 draw, other instance", true, Msg("draw", "10000000", As("p1")),
       unavailable("10000000")},
      {"v2 add_bot, other instance", true, Msg("add_bot", "10000000"),
       unavailable("10000000")},
      {"v2 unknown type, other instance", true, Msg("bogus", "10000000"),
       kSilence},
      {"v2 join, this instance", true,
       Msg("join", "2a2b3c4d", As("p1") + ",\"player_name\":\"A\""),
       notFound("2a2b3c4d")},
      {"v2 rejoin, this instance", true,
       Msg("rejoin", "e0000000", As("p1") + kToken), notFound("e0000000")},
      {"v2 join, no id", true,
       Msg("join", "1zzzzzzz", As("p1") + ",\"player_name\":\"A\""),
       notFound("1zzzzzzz")},
      {"plain join, other instance", false,
       Msg("join", "1a2b3c4d", As("p1") + ",\"player_name\":\"A\""),
       kNotFoundFrame},
      {"plain start, other instance", false, Msg("start", "30000000"),
       kNotFoundFrame},
      {"plain play, other instance", false,
       Msg("play", "b0000000", As("p1") + ",\"card_idx\":0"), kSilence},
      {"plain rejoin, other instance", false,
       Msg("rejoin", "f0000000", As("p1") + kToken), kSilence},
  };
  const uint16_t port = zt::FreePort();
  auto c = zt::ChildProcess::Start(ZelmoSpec(port, "0", "2"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(zt::WaitForPort(port, 10s)) << (*c)->Stderr();
  zt::WsTestClient v2, plain;
  ASSERT_TRUE(v2.Connect(port, "/ws?v=2").ok());
  ASSERT_TRUE(plain.Connect(port, "/ws").ok());
  for (const Row& r : kRows) {
    zt::WsTestClient& ws = r.v2 ? v2 : plain;
    ASSERT_TRUE(ws.SendText(r.message).ok()) << r.name;
    if (r.answer.empty()) {
      EXPECT_TRUE(ws.ExpectSilence()) << r.name;
    } else {
      EXPECT_EQ(ws.Receive(5s).value_or("<nothing>"), r.answer) << r.name;
    }
  }
}

TEST(InstanceSettingsTest, InvalidSettingsStopTheProgramAtStart) {
  struct Row {
    const char* index;
    const char* count;
    const char* message;
  };
  const Row kRows[] = {
      {"0", "17", "ZELMO_INSTANCES must be a whole number from 1 to 16"},
      {"3", "3", "ZELMO_INSTANCE must be a whole number from 0 to 2"},
      {"one", "2", "ZELMO_INSTANCE must be a whole number from 0 to 1"},
  };
  for (const Row& r : kRows) {
    auto c =
        zt::ChildProcess::Start(ZelmoSpec(zt::FreePort(), r.index, r.count));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->WaitExit(10s), 1) << r.index << "/" << r.count;
    EXPECT_NE((*c)->Stderr().find(r.message), std::string::npos)
        << (*c)->Stderr();
  }
}

}  // namespace
