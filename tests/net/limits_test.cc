// The bounds a hostile or broken client meets: oversized messages, slow
// requests, too many connections from one address, and the descriptor
// limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <mutex>
#include <thread>
#include <vector>

#include "raw_peer.h"
#include "support/http_test_client.h"
#include "support/ws_test_client.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using namespace std::chrono_literals;
using zelmo::testutil::HttpGet;
using zelmo::testutil::WsTestClient;

// WebSockets an application holds on to, as one with stale
// registrations would. Outlives the server that fills it.
struct Held {
  std::mutex mu;
  std::vector<std::shared_ptr<WsConnection>> conns;  // guarded by mu
};

// A server with an echoing "/ws" and an "/api/echo" that answers the body;
// with held, every WebSocket that spoke is kept there.
std::unique_ptr<HttpServer> EchoServer(ServerOptions opts,
                                       Held* held = nullptr) {
  auto server = std::make_unique<HttpServer>(opts);
  WsCallbacks cb;
  cb.on_message = [held](const std::shared_ptr<WsConnection>& c,
                         std::string m) {
    if (held) {
      std::lock_guard<std::mutex> lock(held->mu);
      held->conns.push_back(c);
    }
    (void)c->Send("echo:" + m);
  };
  server->HandleWebSocket("/ws", cb);
  server->Handle("/api/echo", [](HttpRequest r, Responder w) {
    w(HttpResponse::Json(r.body));
  });
  return StartServer(std::move(server));
}

TEST(LimitsTest, MessageOverOneMebibyteGetsTheCloseFrame1009) {
  auto server = EchoServer(ServerOptions{});
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server->port()).ok());
  ASSERT_TRUE(client.SendText(std::string(1 << 20, 'a')).ok());
  EXPECT_EQ(client.Receive(), "echo:" + std::string(1 << 20, 'a'));
  // Far more than the limit, so most of it is still unread when the
  // server decides.
  ASSERT_TRUE(client.SendText(std::string(3 << 20, 'b'), 10s).ok());
  EXPECT_EQ(client.Receive(10s), std::nullopt);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.close_code(), 1009) << client.close_error();
}

TEST(LimitsTest, SlowRequestsAreClosedAtTheDeadline) {
  ServerOptions opts;
  opts.http_request_timeout_ms = 300;
  auto server = EchoServer(opts);
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"half a head", "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"half a body",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100"
       "\r\n\r\nonly some"},
      {"half an upgrade", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n"},
  };
  for (const auto& c : cases) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->port())) << c.what;
    ASSERT_TRUE(peer.Write(c.sent)) << c.what;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.WaitClosed(5s)) << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms) << c.what;
    EXPECT_LT(took, 3s) << c.what;
  }
  // A request that arrives whole in time is answered as usual.
  auto r = zelmo::testutil::HttpRequest(server->port(), "POST", "/api/echo",
                                        "in time");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "in time");
}

TEST(LimitsTest, IdleWebSocketOutlivesTheRequestDeadline) {
  ServerOptions opts;
  opts.http_request_timeout_ms = 200;
  auto server = EchoServer(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server->port()).ok());
  EXPECT_TRUE(client.ExpectSilence(800ms));
  EXPECT_FALSE(client.closed());
  ASSERT_TRUE(client.SendText("still here").ok());
  EXPECT_EQ(client.Receive(), "echo:still here");
}

TEST(LimitsTest, ConnectionsPerAddressAreBounded) {
  ServerOptions opts;
  opts.max_conns_per_addr = 2;
  Held app;
  auto server = EchoServer(opts, &app);
  // One bare connection and one WebSocket hold the two places.
  RawPeer held;
  ASSERT_TRUE(held.Connect(server->port()));
  WsTestClient ws;
  ASSERT_TRUE(ws.Connect(server->port()).ok());

  auto refused = HttpGet(server->port(), "/api/echo");
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many connections\n");
  EXPECT_EQ(refused->Header("Connection"), "close");
  // The WebSocket is unharmed.
  ASSERT_TRUE(ws.SendText("hi").ok());
  EXPECT_EQ(ws.Receive(), "echo:hi");

  // A place comes free when a connection ends, though the application
  // still holds it.
  ws.Close();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    auto r = HttpGet(server->port(), "/api/echo");
    ASSERT_TRUE(r.ok()) << r.error().message();
    status = r->status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(LimitsTest, ListenRaisesTheDescriptorLimitToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max > 1024) {
    rlimit low = lim;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  HttpServer server(ServerOptions{});
  ASSERT_TRUE(server.Listen(":0").ok());
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
}

}  // namespace
}  // namespace zelmo::net
