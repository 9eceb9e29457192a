// Three zelmo instances behind Debian's nginx on loopback, configured by
// deploy/nginx: tables live on the instance that minted their id, and
// everything about a table reaches that instance through the one address.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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
  Player(uint16_t port, const std::string& path) {
    zelmo::Status s = ws_.Connect(port, path);
    EXPECT_TRUE(s.ok()) << path << ": " << s.message();
  }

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
      if (o.at("type") == "presence") continue;
      if (o.at("type") == "seat") {
        token_ = std::string(o.at("token").as_string());
        continue;
      }
      return o;
    }
  }

  // The text of the next frame if it is an error, else "<type>".
  std::string NextError() {
    json::object o = Next();
    if (o.empty()) return "<nothing>";
    if (o.at("type") != "error") return "<" + json::serialize(o) + ">";
    return std::string(o.at("message").as_string());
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

// Plays a started game to its end without any knowledge of the rules: the
// player to move offers its cards one after another (the table refuses the
// ones that do not fit, to the mover only) and draws when none fits. Every
// accepted move reaches every seat as an update. Returns the winner's id.
std::string PlayToAWin(std::vector<Seat>& seats, const std::string& game) {
  for (Seat& s : seats) s.player->NextUpdate();  // the deal
  for (int moves = 0; moves < 3000; ++moves) {
    const json::object& v = seats[0].player->view();
    if (v.empty() || testing::Test::HasFailure()) return "";
    if (v.at("state") == "ended")
      return std::string(v.at("winner").at("id").as_string());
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
  ADD_FAILURE() << "no winner after 3000 moves";
  return "";
}

// An nginx with its own prefix (configuration, pid, logs, temporary files)
// in a temporary directory, as a child that ends with the test.
class Nginx {
 public:
  // Writes the configuration for the instance addresses and starts nginx on
  // a free loopback port.
  static std::unique_ptr<Nginx> Start(const std::vector<uint16_t>& ports) {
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
      fs::copy_file(kDeploy + "/zelmo.conf", n->dir_.path() / "zelmo.conf",
                    fs::copy_options::overwrite_existing);
      fs::create_directories(n->dir_.path() / "logs");
      fs::create_directories(n->dir_.path() / "tmp");
      zt::ChildSpec spec;
      spec.program = kNginx;
      // One process, so that killing it leaves no worker behind.
      spec.args = {"-p", n->dir_.path().string() + "/",
                   "-c", (n->dir_.path() / "zelmo.conf").string(),
                   "-e", (n->dir_.path() / "logs/error.log").string(),
                   "-g", "daemon off; master_process off;"};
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

class ClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kInstances; ++i) {
      bool up = false;
      for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        uint16_t port = zt::FreePort();
        auto c = zt::ChildProcess::Start(
            ZelmoSpec(port, std::to_string(i), std::to_string(kInstances)));
        ASSERT_TRUE(c.ok()) << c.error().message();
        if (zt::WaitForPort(port, 10s)) {
          instances_.push_back(std::move(c).value());
          ports_.push_back(port);
          up = true;
        }
      }
      ASSERT_TRUE(up) << "instance " << i << " did not start";
    }
    nginx_ = Nginx::Start(ports_);
    ASSERT_TRUE(nginx_);
  }

  void TearDown() override {
    if (HasFailure() && nginx_)
      std::cerr << "nginx log:\n" << nginx_->ErrorLog();
  }

  uint16_t front() const { return nginx_->port(); }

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

  std::vector<std::unique_ptr<zt::ChildProcess>> instances_;
  std::vector<uint16_t> ports_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(ClusterTest, TablesCreatedThroughTheFrontLandOnEveryInstance) {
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

TEST_F(ClusterTest, InviteLinkReachesTheOwnerAndTheGamePlaysToAWin) {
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
      // other instances say so rather than failing at the gateway.
      EXPECT_TRUE(t.owner->Next().empty());
      EXPECT_TRUE(t.owner->ws().closed());
      Player late(front(), "/ws?game=" + t.id + "&v=2");
      late.Join(t.id, "p3");
      EXPECT_EQ(late.NextError(), "game not found");
      auto script = zt::HttpGet(front(), "/api/script?game_id=" + t.id);
      ASSERT_TRUE(script.ok());
      EXPECT_EQ(script->status, 404);
      EXPECT_NE(script->body.find("game not found"), std::string::npos);
      continue;
    }
    t.owner->Send(Msg("start", t.id));
    std::vector<Seat> seats = {{t.owner.get(), "p1"}, {guests[k].get(), "p2"}};
    EXPECT_FALSE(PlayToAWin(seats, t.id).empty());
  }

  // New tables go to the instances still running.
  for (int k = 0; k < 2 * kInstances; ++k) {
    Table t = CreateThroughFront();
    EXPECT_NE(zelmo::InstanceOfID(t.id, kInstances), kStopped) << t.id;
  }
}

TEST_F(ClusterTest, EachInstanceReportsItsHealthThroughTheFront) {
  std::vector<Table> tables;
  for (int k = 0; k < kInstances; ++k) tables.push_back(CreateThroughFront());
  for (int k = 0; k < kInstances; ++k) {
    auto r =
        zt::HttpGet(front(), "/instances/" + std::to_string(k) + "/healthz");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
    auto v = zelmo::ParseJson(r->body);
    ASSERT_TRUE(v.ok() && v->is_object()) << r->body;
    const json::object& h = v->as_object();
    EXPECT_EQ(h.at("instance"), k) << r->body;
    EXPECT_EQ(h.at("tables"), 1) << r->body;
    EXPECT_EQ(h.at("connections"), 1) << r->body;
  }
  auto any = zt::HttpGet(front(), "/healthz");
  ASSERT_TRUE(any.ok()) << any.error().message();
  EXPECT_EQ(any->status, 200);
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
