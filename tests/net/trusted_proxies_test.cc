// Clients behind a trusted proxy count under their own address: every
// player behind nginx was one address, and the per-address cap held them
// all together.
#include "net/trusted_proxies.h"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/server_metrics.h"
#include "raw_peer.h"
#include "support/http_test_client.h"
#include "support/stderr_capture.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST(TrustedProxiesTest, ParseAndTheClientOfARequest) {
  auto trusted = TrustedProxies::Parse(" 127.0.0.1 , 10.0.0.0/8,fd00::/8,");
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* client;
  } cases[] = {
      {"203.0.113.7", "198.51.100.1", "203.0.113.7"},  // not a proxy
      {"127.0.0.1", "", "127.0.0.1"},                  // no header
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},  // mapped
      {"127.0.0.1", "6.6.6.6, 198.51.100.1, 10.1.2.3", "198.51.100.1"},
      {"fd00::1", "2001:db8::5", "2001:db8::5"},
      {"127.0.0.1", "10.0.0.9", "10.0.0.9"},  // only proxies: the first
      {"127.0.0.1", "6.6.6.6, junk", "127.0.0.1"},
      {"127.0.0.1", "6.6.6.6, junk, 10.0.0.1", "10.0.0.1"},
      {"127.0.0.2", "198.51.100.1", "127.0.0.2"},  // /32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted->ClientOf(ip::make_address(c.peer), c.forwarded_for)
                  .to_string(),
              c.client)
        << c.peer << " / " << c.forwarded_for;
  }
  for (const char* bad : {"localhost", "10.0.0.0/33", "::1/129", "1.2.3.4/",
                          "1.2.3.4/x", "1.2.3"}) {
    auto r = TrustedProxies::Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("is not an IP address or network"),
              std::string::npos)
        << r.error().message();
  }
  EXPECT_TRUE(TrustedProxies::Parse("").value().empty());
}

// An upgrade from 127.0.0.1 on behalf of the client named; true when it
// was accepted, the peer then kept open by the caller.
bool UpgradeFor(RawPeer& peer, uint16_t port, std::string_view client) {
  EXPECT_TRUE(peer.Connect(port));
  return peer.Upgrade("/ws",
                      "X-Forwarded-For: " + std::string(client) + "\r\n");
}

std::unique_ptr<HttpServer> CappedServer(std::string trusted) {
  ServerOptions opts;
  opts.max_conns_per_addr = 1;
  opts.trusted_proxies = std::move(trusted);
  auto server = std::make_unique<HttpServer>(opts);
  server->HandleWebSocket("/ws", WsCallbacks{});
  server->Handle("/api/echo", [](HttpRequest r, Responder w) {
    w(HttpResponse::Json(r.body));
  });
  return StartServer(std::move(server));
}

TEST(TrustedProxiesTest, ClientsBehindATrustedProxyAreCappedOneByOne) {
  auto server = CappedServer("127.0.0.1");
  auto& metrics = metrics::ServerMetrics::Get();
  // The proxy's own requests count under its address, one at a time (the
  // server gives a request's place back just after its answer, so the next
  // one may have to wait a moment for it).
  bool proxyRefused = false;
  for (int i = 0; i < 2; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
      auto r = testutil::HttpRequest(server->port(), "POST", "/api/echo", "hi");
      ASSERT_TRUE(r.ok()) << r.error().message();
      status = r->status;
      if (status != 200) {
        proxyRefused = true;
        std::this_thread::sleep_for(20ms);
      }
    }
    EXPECT_EQ(status, 200);
  }
  // Such a refusal was logged, and the refusals of the next second would
  // be counted after it: those below start a second of their own.
  if (proxyRefused) std::this_thread::sleep_for(1100ms);
  const uint64_t before = metrics.refusedConnections();
  testutil::StderrCapture capture;

  RawPeer a, b, c;
  EXPECT_TRUE(UpgradeFor(a, server->port(), "203.0.113.5"));
  EXPECT_TRUE(UpgradeFor(b, server->port(), "198.51.100.1, 203.0.113.6"));
  // A second connection of the first client is one too many.
  RawPeer again;
  EXPECT_FALSE(UpgradeFor(again, server->port(), "203.0.113.5"));
  EXPECT_EQ(again.head().rfind("HTTP/1.1 503", 0), 0u) << again.head();
  // Refusals in the same second are counted, not each logged.
  for (int i = 0; i < 2; ++i) {
    RawPeer more;
    EXPECT_FALSE(UpgradeFor(more, server->port(), "203.0.113.6"));
  }
  std::this_thread::sleep_for(1100ms);
  RawPeer later;
  EXPECT_FALSE(UpgradeFor(later, server->port(), "203.0.113.5"));
  const std::string log = capture.Finish();
  EXPECT_EQ(metrics.refusedConnections() - before, 4u);
  EXPECT_NE(log.find("refused connection from 203.0.113.5: too many "
                     "connections (at most 1 per address)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refused connection from 203.0.113.5: too many "
                     "connections (at most 1 per address); 2 more refused "
                     "since the last such line\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("203.0.113.6"), std::string::npos) << log;
}

TEST(TrustedProxiesTest, UntrustedPeersAreTheirOwnClients) {
  auto server = CappedServer("");
  RawPeer a, b;
  EXPECT_TRUE(UpgradeFor(a, server->port(), "203.0.113.5"));
  // Another client named, the same peer: the header is not believed.
  EXPECT_FALSE(UpgradeFor(b, server->port(), "203.0.113.6"));
}

TEST(TrustedProxiesTest, BadListStopsListen) {
  ServerOptions opts;
  opts.trusted_proxies = "127.0.0.1,nginx";
  HttpServer server(opts);
  Status s = server.Listen(":0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "trusted proxies (ZELMO_TRUSTED_PROXIES): \"nginx\" is not an IP "
            "address or network (a comma-separated list such as "
            "127.0.0.1,::1,10.0.0.0/8)");
}

}  // namespace
}  // namespace zelmo::net
