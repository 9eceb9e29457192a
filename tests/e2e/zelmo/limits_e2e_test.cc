// The bounds on what zelmo holds for its clients, against the real
// program: a rule frame far larger than the send queue reaches both seats
// of one connection, frames and "/api/script" answers past the bytes an
// address may hold are refused with a status, a message dribbled in is
// closed at its deadline. (That unread answers stay counted is shown in
// tests/net: here the kernel's socket buffers take a 1.5 MB answer whole.)

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/raw_peer.h"
#include "zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;
using zelmo::net::RawPeer;

// A valid script of about 250 kB of '<', which the wire writes as \u003c:
// its "rules_updated" frame and its "/api/script" answer are 1.5 MB.
std::string AngleScript() {
  return "var pad = '" + std::string(250 * 1024, '<') +
         "';\nfunction canPlay() { return true; }\n"
         "function onPlayed() { return {}; }\n";
}

class LimitsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_OUTGOING_BYTES_PER_ADDR", "4000000"},
            {"ZELMO_WS_MESSAGE_TIMEOUT_MS", "500"}};
  }

  // A table whose first game one connection played in both seats.
  std::string WonByOneConnection(Client& c) {
    std::string id = c.Create();
    c.Join(id, "p1", "Ann");
    c.NextUpdate();
    c.Join(id, "p2", "Bob");
    c.NextUpdate();  // to p1's registration, then to p2's
    c.NextUpdate();
    c.Send(Msg("start", id));
    std::vector<Seat> seats = {{&c, "p1", {}}, {&c, "p2", {}}};
    ReadUpdates(seats);
    winner_ = PlayToWinner(seats, id);
    return id;
  }

  // set_rule with the script's '<' sent as they are: escaped, the message
  // would pass the 1 MiB a client may send.
  void SetAngleRule(Client& c, const std::string& id) {
    std::string m = Msg("set_rule", id,
                        As(winner_) + ",\"script\":" + Quote(AngleScript()) +
                            ",\"description\":\"angles\"");
    for (size_t at = m.find("\\u003c"); at != std::string::npos;
         at = m.find("\\u003c", at + 1))
      m.replace(at, 6, "<");
    c.Send(m);
  }

  std::string winner_;
};

TEST_F(LimitsTest, LargeRuleFrameReachesBothSeatsOfOneConnection) {
  // Two 1.5 MB frames over a 1 MiB queue closed the sender's own
  // connection.
  Client c(port());
  const std::string id = WonByOneConnection(c);
  ASSERT_FALSE(winner_.empty());
  const std::string script = AngleScript();
  SetAngleRule(c, id);
  for (int seat = 0; seat < 2; ++seat) {
    json::value v = c.Next();
    ASSERT_TRUE(v.is_object()) << "seat " << seat;
    EXPECT_EQ(S(v.at("type")), "rules_updated");
    EXPECT_EQ(S(v.at("script")), script);
  }
  c.ExpectNothingPending();
}

// Less room for unwritten bytes than one 1.5 MB frame or answer takes.
class TightOutgoingTest : public LimitsTest {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_OUTGOING_BYTES_PER_ADDR", "1000000"}};
  }
};

TEST_F(TightOutgoingTest, FramesAndAnswersPastTheBoundAreRefused) {
  Client c(port());
  const std::string id = WonByOneConnection(c);
  ASSERT_FALSE(winner_.empty());
  // The rule is kept; its frame cannot be: the connection is told to come
  // back.
  SetAngleRule(c, id);
  EXPECT_EQ(c.ws().Receive(10s), std::nullopt);
  EXPECT_EQ(c.ws().close_code(), 1013) << c.ws().close_error();
  auto refused = zt::HttpGet(port(), "/api/script?game_id=" + id);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "server busy\n");
  // A table with the standard script is answered as usual.
  Client other(port());
  const std::string plain = other.Create();
  auto ok = zt::HttpGet(port(), "/api/script?game_id=" + plain);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(LimitsTest, DribbledMessageIsClosedAtItsDeadline) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port()));
  ASSERT_TRUE(peer.Upgrade("/ws"));
  // A masked text frame (mask 0) announcing 1 MB, then a byte at a time.
  std::string head = "\x81\xff";
  for (int i = 7; i >= 0; --i)
    head += static_cast<char>((uint64_t{1000000} >> (8 * i)) & 0xFF);
  head += std::string(4, '\0');
  ASSERT_TRUE(peer.Write(head + "{"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    if (!peer.Write(" ")) break;
  }
  ASSERT_TRUE(peer.WaitClosed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // The close frame: 1008, "message too slow".
  const std::string& got = peer.received();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88);
  EXPECT_EQ(got.substr(2, 2), std::string("\x03\xf0", 2));
  EXPECT_NE(got.find("message too slow"), std::string::npos);
  // The server goes on.
  Client c(port());
  c.ExpectNothingPending();
}

// Bound to loopback, as the cluster's instances are: said once the bind
// succeeded, after the start line. Every thread carries its role's name.
class ServiceTest : public LimitsTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_LISTEN", "127.0.0.1"}}; }
};

TEST_F(ServiceTest, ListensOnTheBindAddressAndNamesItsThreads) {
  const std::string port_text = std::to_string(port());
  ASSERT_TRUE(process().WaitForStderr(
      "listening on 127.0.0.1:" + port_text + "\n", 10s))
      << process().Stderr();
  const std::string log = process().Stderr();
  EXPECT_LT(log.find("Server starting on :" + port_text + "\n"),
            log.find("listening on"));

  // The I/O threads start, and take their names, a moment after the bind.
  std::map<std::string, int> roles;
  const std::string tasks =
      "/proc/" + std::to_string(process().pid()) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    roles.clear();
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++roles[name.substr(0, name.find('-'))];
    }
    if (roles["io"] >= 1 && roles["rulegen"] == 4) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(roles["io"], 1);
  EXPECT_EQ(roles["rulegen"], 4);
}

// Behind a trusted proxy each client has its own place: one connection
// per address here.
class BehindProxyTest : public LimitsTest {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_TRUSTED_PROXIES", "127.0.0.1"},
            {"ZELMO_MAX_CONNS_PER_ADDR", "1"}};
  }
};

TEST_F(BehindProxyTest, EachForwardedClientIsCappedOnItsOwn) {
  auto upgrade = [this](RawPeer& peer, std::string_view client) {
    EXPECT_TRUE(peer.Connect(port()));
    return peer.Upgrade("/ws",
                        "X-Forwarded-For: " + std::string(client) + "\r\n");
  };
  RawPeer ann, bob, annAgain;
  EXPECT_TRUE(upgrade(ann, "203.0.113.5"));
  EXPECT_TRUE(upgrade(bob, "203.0.113.6"));
  EXPECT_FALSE(upgrade(annAgain, "203.0.113.5"));
  EXPECT_EQ(annAgain.head().rfind("HTTP/1.1 503", 0), 0u) << annAgain.head();
  ASSERT_TRUE(process().WaitForStderr(
      "refused connection from 203.0.113.5: too many connections (at most 1 "
      "per address)\n",
      10s))
      << process().Stderr();
  auto metrics = zt::HttpGet(port(), "/metrics");
  ASSERT_TRUE(metrics.ok()) << metrics.error().message();
  EXPECT_NE(metrics->body.find("\nzelmo_refused_connections_total 1\n"),
            std::string::npos)
      << metrics->body;
}

}  // namespace
