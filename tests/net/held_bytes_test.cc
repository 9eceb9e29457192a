// The bounds on the bytes the server holds for its clients all together:
// unfinished and unhandled messages, request bodies, send queues and
// unread answers, per process and per client address.
#include <gtest/gtest.h>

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
using zelmo::testutil::WsTestClient;

constexpr size_t kMiB = size_t{1} << 20;

// Waits until pred holds or 5 s pass; returns pred().
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The head of a masked client text frame (mask key 0, so the payload goes
// as is) announcing len payload bytes.
std::string FrameHead(uint64_t len) {
  std::string h = "\x81";
  h += static_cast<char>(0x80 | 127);
  for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xFF);
  h += std::string(4, '\0');
  return h;
}

// The close code of the first frame in bytes when it is a close frame.
std::optional<int> CloseCode(const std::string& bytes) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0x88)
    return std::nullopt;
  return (static_cast<unsigned char>(bytes[2]) << 8) |
         static_cast<unsigned char>(bytes[3]);
}

// Messages an application keeps unhandled until the test lets them go.
struct Unhandled {
  std::mutex mu;
  std::vector<std::shared_ptr<WsConnection>> conns;  // guarded by mu
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return conns.size();
  }
  void HandleAll() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& c : conns) c->MessageHandled();
    conns.clear();
  }
};

std::unique_ptr<HttpServer> KeepingServer(ServerOptions opts, Unhandled* app) {
  auto server = std::make_unique<HttpServer>(opts);
  WsCallbacks cb;
  cb.on_message = [app](const std::shared_ptr<WsConnection>& c, std::string) {
    std::lock_guard<std::mutex> lock(app->mu);
    app->conns.push_back(c);
  };
  server->HandleWebSocket("/ws", cb);
  return StartServer(std::move(server));
}

TEST(HeldBytesTest, DrippedMessageHoldsLittleAndIsClosedAtItsDeadline) {
  // A peer announcing a 1 MB frame and sending a byte at a time, each
  // read a sign of life before: it held the whole megabyte for ever.
  ServerOptions opts;
  opts.ws_message_timeout_ms = 600;
  opts.ws_dead_after_ms = 60000;
  opts.ws_close_timeout_ms = 300;  // the peer never answers the close
  Unhandled app;
  auto server = KeepingServer(opts, &app);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(server->port()));
  ASSERT_TRUE(peer.Upgrade("/ws"));
  ASSERT_TRUE(peer.Write(FrameHead(1000000) + "abc"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(peer.Write("d"));
  }
  // Room grows with the bytes that arrive, not with the announcement.
  EXPECT_EQ(server->HeldBytesIn(), 0u);
  EXPECT_TRUE(peer.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(CloseCode(peer.received()), 1008) << peer.received().size();
  EXPECT_EQ(app.Count(), 0u);

  // A message that arrives whole in time is delivered as usual.
  WsTestClient ok;
  ASSERT_TRUE(ok.Connect(server->port()).ok());
  ASSERT_TRUE(ok.SendText(std::string(300000, 'x')).ok());
  EXPECT_TRUE(Eventually([&] { return app.Count() == 1; }));
}

// The bound of the address, then the process's (all clients here are one
// address).
struct Bound {
  const char* name;
  size_t ServerOptions::*field;
};
constexpr Bound kInBounds[] = {
    {"per address", &ServerOptions::max_in_bytes_per_addr},
    {"in all", &ServerOptions::max_in_bytes}};
constexpr Bound kOutBounds[] = {
    {"per address", &ServerOptions::max_out_bytes_per_addr},
    {"in all", &ServerOptions::max_out_bytes}};

TEST(HeldBytesTest, UnhandledMessagesAreBounded) {
  for (const Bound& bound : kInBounds) {
    SCOPED_TRACE(bound.name);
    ServerOptions opts;
    opts.max_messages_in_flight = 8;
    opts.*bound.field = 3 * kMiB;
    Unhandled app;
    auto server = KeepingServer(opts, &app);
    const std::string big(900000, 'a');

    // Three 900 kB messages fit; the fourth waits, read no further, until
    // the connection's own messages are handled.
    WsTestClient a;
    ASSERT_TRUE(a.Connect(server->port()).ok());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.SendText(big).ok());
    ASSERT_TRUE(Eventually([&] { return app.Count() == 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app.Count(), 3u);
    EXPECT_LE(server->HeldBytesIn(), 3 * kMiB);

    // Another connection of the address with nothing of its own in hand
    // cannot wait for others: closed 1013.
    WsTestClient b;
    ASSERT_TRUE(b.Connect(server->port()).ok());
    ASSERT_TRUE(b.SendText(big).ok());
    EXPECT_EQ(b.Receive(5s), std::nullopt);
    EXPECT_EQ(b.close_code(), 1013) << b.close_error();
    // Small messages are not held back.
    WsTestClient c;
    ASSERT_TRUE(c.Connect(server->port()).ok());
    ASSERT_TRUE(c.SendText("hi").ok());
    EXPECT_TRUE(Eventually([&] { return app.Count() == 4; }));

    app.HandleAll();
    EXPECT_TRUE(Eventually([&] { return app.Count() == 1; }));  // a's fourth
    app.HandleAll();
    EXPECT_TRUE(Eventually([&] { return server->HeldBytesIn() == 0; }))
        << server->HeldBytesIn();
  }
}

// A server whose "/send" WebSocket route sends, to the connection that
// said "go", the frames the test lines up; the outcomes are kept.
struct Sender {
  std::mutex mu;
  std::vector<std::string> frames;   // guarded by mu
  std::vector<std::string> results;  // guarded by mu; "" for ok
  size_t Results() {
    std::lock_guard<std::mutex> lock(mu);
    return results.size();
  }
};

std::unique_ptr<HttpServer> SendingServer(ServerOptions opts, Sender* s) {
  auto server = std::make_unique<HttpServer>(opts);
  WsCallbacks cb;
  cb.on_message = [s](const std::shared_ptr<WsConnection>& c, std::string) {
    std::lock_guard<std::mutex> lock(s->mu);
    SendBatch batch;
    for (const auto& f : s->frames) {
      Status st = c->Send(f);
      s->results.push_back(st.ok() ? "" : st.message());
    }
  };
  server->HandleWebSocket("/ws", cb);
  return StartServer(std::move(server));
}

// A WebSocket peer that says "go" and then reads nothing, its receive
// buffer small so the server's writes stay pending.
void NonReader(RawPeer& peer, uint16_t port) {
  ASSERT_TRUE(peer.Connect(port, 16384));
  ASSERT_TRUE(peer.Upgrade("/ws"));
  ASSERT_TRUE(peer.Write("\x81\x82" + std::string(4, '\0') + "go"));
}

TEST(HeldBytesTest, IdenticalFramesInARowShareOneBuffer) {
  // Two seats of one connection get the same large frame: queued twice,
  // the second passed the queue bound and closed the connection.
  ServerOptions opts;  // max_queue_bytes 1 MiB
  Sender s;
  const std::string frame(8 * kMiB, '<');
  s.frames = {frame, frame, frame, "small"};
  auto server = SendingServer(opts, &s);
  RawPeer peer;
  NonReader(peer, server->port());
  ASSERT_TRUE(Eventually([&] { return s.Results() == 4; }));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& r : s.results) EXPECT_EQ(r, "");
  }
  EXPECT_GE(server->HeldBytesOut(), frame.size());
  EXPECT_LT(server->HeldBytesOut(), 2 * frame.size());

  // Two different large frames: the second waits behind the first.
  Sender d;
  d.frames = {frame, std::string(8 * kMiB, '>')};
  auto server2 = SendingServer(opts, &d);
  RawPeer peer2;
  NonReader(peer2, server2->port());
  ASSERT_TRUE(Eventually([&] { return d.Results() == 2; }));
  std::lock_guard<std::mutex> lock(d.mu);
  EXPECT_EQ(d.results[0], "");
  EXPECT_EQ(d.results[1], "send queue full (receiver too slow)");
}

TEST(HeldBytesTest, SendQueuesAreBounded) {
  for (const Bound& bound : kOutBounds) {
    SCOPED_TRACE(bound.name);
    ServerOptions opts;
    opts.*bound.field = 12 * kMiB;
    Sender s;
    s.frames = {std::string(8 * kMiB, 'x')};
    auto server = SendingServer(opts, &s);
    RawPeer first, second;
    NonReader(first, server->port());
    ASSERT_TRUE(Eventually([&] { return s.Results() == 1; }));
    NonReader(second, server->port());
    ASSERT_TRUE(Eventually([&] { return s.Results() == 2; }));
    std::lock_guard<std::mutex> lock(s.mu);
    EXPECT_EQ(s.results[0], "");
    EXPECT_EQ(s.results[1], "send refused (server busy)");
    EXPECT_LE(server->HeldBytesOut(), 12 * kMiB);
  }
}

TEST(HeldBytesTest, UnreadAnswersAndPendingBodiesAreBounded) {
  ServerOptions opts;
  opts.max_out_bytes_per_addr = 12 * kMiB;
  opts.max_in_bytes_per_addr = 3 * kMiB / 2;
  auto server = std::make_unique<HttpServer>(opts);
  server->Handle("/big", [](HttpRequest, Responder w) {
    w(HttpResponse::Json(std::string(8 * kMiB, 'x')));
  });
  server->Handle("/echo", [](HttpRequest r, Responder w) {
    w(HttpResponse::Json(r.body));
  });
  server = StartServer(std::move(server));

  // A client that never reads its answer holds 8 MiB of the 12.
  RawPeer reader;
  ASSERT_TRUE(reader.Connect(server->port(), 16384));
  ASSERT_TRUE(reader.Write("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return server->HeldBytesOut() > 0; }));
  auto refused = zelmo::testutil::HttpGet(server->port(), "/big");
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "server busy\n");
  // Small answers still go out.
  auto small =
      zelmo::testutil::HttpRequest(server->port(), "POST", "/echo", "hi");
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->body, "hi");

  // A body announced and never sent holds its length; the next one that
  // would pass the bound is refused before it is read.
  RawPeer slow;
  ASSERT_TRUE(slow.Connect(server->port()));
  ASSERT_TRUE(
      slow.Write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: "
                 "1000000\r\n\r\nsome"));
  ASSERT_TRUE(Eventually([&] { return server->HeldBytesIn() >= 1000000; }));
  auto body = zelmo::testutil::HttpRequest(server->port(), "POST", "/echo",
                                           std::string(900000, 'b'));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->status, 503);
}

}  // namespace
}  // namespace zelmo::net
