// Graceful shutdown: queued messages go out, every WebSocket gets the
// close frame, answers in hand are sent, and it all ends within the grace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_peer.h"
#include "support/http_test_client.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using namespace std::chrono_literals;

// A server that keeps every WebSocket it sees and answers "/api/slow"
// after 300 ms from another thread.
class ShutdownTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = std::make_unique<HttpServer>(ServerOptions{});
    WsCallbacks cb;
    cb.on_message = [this](const std::shared_ptr<WsConnection>& c,
                           std::string) {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      cv_.notify_all();
    };
    server->HandleWebSocket("/ws", cb);
    server->Handle("/api/slow", [](HttpRequest, Responder w) {
      std::thread([w] {
        std::this_thread::sleep_for(300ms);
        w(HttpResponse::Json("late but whole"));
      }).detach();
    });
    server_ = StartServer(std::move(server));
  }

  // Waits until n connections have said something.
  std::vector<std::shared_ptr<WsConnection>> WaitConns(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return conns_.size() >= n; });
    return conns_;
  }

  // Runs Shutdown on its own thread; returns how long it took.
  std::chrono::steady_clock::duration ShutdownTook(
      std::chrono::milliseconds grace) {
    const auto start = std::chrono::steady_clock::now();
    server_->Shutdown(1001, "server restarting", grace);
    return std::chrono::steady_clock::now() - start;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WsConnection>> conns_;  // guarded by mu_
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ShutdownTest, EveryWebSocketGetsItsMessagesThenTheCloseFrame) {
  ClosePeer a, b;
  ASSERT_TRUE(a.Connect(server_->port()));
  ASSERT_TRUE(a.Send("hi"));
  ASSERT_TRUE(b.Connect(server_->port()));
  ASSERT_TRUE(b.Send("hi"));
  auto conns = WaitConns(2);
  ASSERT_EQ(conns.size(), 2u);
  for (int i = 0; i < 50; ++i)
    for (auto& c : conns) ASSERT_TRUE(c->Send(std::to_string(i)).ok());

  ClosedSession seen_a, seen_b;
  std::thread ta([&] { seen_a = a.ReadToEnd(); });
  std::thread tb([&] { seen_b = b.ReadToEnd(); });
  const auto took = ShutdownTook(5s);
  ta.join();
  tb.join();
  for (const ClosedSession* seen : {&seen_a, &seen_b}) {
    ASSERT_EQ(seen->messages.size(), 50u);
    EXPECT_EQ(seen->messages.back(), "49");
    EXPECT_EQ(seen->code, 1001) << seen->error;
    EXPECT_EQ(seen->reason, "server restarting");
  }
  // The peers answered at once: no waiting for the grace.
  EXPECT_LT(took, 3s);
  for (auto& c : conns)
    EXPECT_EQ(c->Send("after").message(), "connection closed");
  // Nothing is accepted any more.
  EXPECT_FALSE(zelmo::testutil::HttpGet(server_->port(), "/").ok());
}

TEST_F(ShutdownTest, PeerThatNeverAnswersIsCutOffAtTheGrace) {
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(server_->port()));
  ASSERT_TRUE(raw.Upgrade("/ws"));
  const char frame[] = {'\x81', '\x82', 0, 0, 0, 0, 'h', 'i'};
  ASSERT_TRUE(raw.Write(std::string_view(frame, sizeof(frame))));
  ASSERT_EQ(WaitConns(1).size(), 1u);
  const auto took = ShutdownTook(400ms);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(raw.WaitClosed(2s));
  // The close frame was sent: opcode 0x88, code 1001 (0x03e9), reason.
  EXPECT_NE(raw.received().find("\x88\x13\x03\xe9server restarting"),
            std::string::npos);
}

TEST_F(ShutdownTest, AnswerInHandIsSentIdleConnectionsClosedRunReturns) {
  Status run_status;
  std::thread runner([&] { run_status = server_->Run(); });
  RawPeer idle;  // a keep-alive connection with no request
  ASSERT_TRUE(idle.Connect(server_->port()));
  Result<zelmo::testutil::HttpReply> slow = Error("not answered");
  std::thread asker(
      [&] { slow = zelmo::testutil::HttpGet(server_->port(), "/api/slow"); });
  std::this_thread::sleep_for(100ms);  // the request is in hand
  const auto took = ShutdownTook(5s);
  asker.join();
  runner.join();
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "late but whole");
  EXPECT_EQ(slow->Header("Connection"), "close");
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_EQ(run_status.message(), "server stopped");
}

}  // namespace
}  // namespace zelmo::net
