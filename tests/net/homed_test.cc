// Connections moved after their upgrade to an io_context of the
// application's (WsCallbacks::home): their callbacks run on its thread,
// their frames keep their order both ways, and Stop waits for their
// on_close. Others stay on the server's threads.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_test_client.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using namespace std::chrono_literals;
using zelmo::testutil::WsTestClient;
namespace asio = boost::asio;

class HomedTest : public testing::Test {
 protected:
  void SetUp() override {
    home_thread_ = std::thread([this] { home_->run(); });
    auto server = std::make_unique<HttpServer>(ServerOptions{});
    WsCallbacks cb;
    cb.on_message = [this](const std::shared_ptr<WsConnection>& c,
                           std::string msg) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        threads_[c->id()].insert(std::this_thread::get_id());
        last_ = c;
      }
      cv_.notify_all();
      EXPECT_TRUE(c->Send("echo:" + msg).ok());
    };
    cb.on_close = [this](const std::shared_ptr<WsConnection>& c) {
      std::lock_guard<std::mutex> lock(mu_);
      closed_.insert(c->id());
      threads_[c->id()].insert(std::this_thread::get_id());
    };
    // "here" names the home; a "here" of 0 does not.
    cb.home = [this](const auto& query) {
      for (const auto& [k, v] : query)
        if (k == "here" && v != "0") return home_;
      return std::shared_ptr<asio::io_context>();
    };
    server->HandleWebSocket("/ws", cb);
    server_ = StartServer(std::move(server));
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    home_thread_.join();
  }

  // The connection that sent the last message, once one has.
  std::shared_ptr<WsConnection> WaitSender() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return last_ != nullptr; });
    return last_;
  }
  std::set<std::thread::id> ThreadsOf(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_[id];
  }

  const std::shared_ptr<asio::io_context> home_ =
      std::make_shared<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(*home_);
  std::thread home_thread_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<WsConnection> last_;
  std::map<uint64_t, std::set<std::thread::id>> threads_;
  std::set<uint64_t> closed_;
};

// Each path's connection: where its callbacks ran, and its messages' echoes
// and a burst sent from another thread, each in order.
TEST_F(HomedTest, EachConnectionRunsWhereItsQuerySaysInOrder) {
  const struct {
    const char* path;
    bool homed;
  } cases[] = {
      {"/ws?here=1", true},
      {"/ws?v=2&here=yes", true},
      {"/ws", false},
      {"/ws?here=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = nullptr;
    }
    WsTestClient ws;
    ASSERT_TRUE(ws.Connect(server_->port(), c.path).ok());
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(ws.SendText(std::to_string(i)).ok());
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(ws.Receive(10s), "echo:" + std::to_string(i));
    std::shared_ptr<WsConnection> conn = WaitSender();
    ASSERT_NE(conn, nullptr);
    std::thread burst([&] {
      for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(conn->Send("b" + std::to_string(i)).ok());
    });
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(ws.Receive(10s), "b" + std::to_string(i));
    burst.join();
    // Moved: the home's one thread; else the server's (a strand may run
    // on any of them), never the home's.
    const std::set<std::thread::id> ran = ThreadsOf(conn->id());
    const bool home = ran.count(home_thread_.get_id()) != 0;
    EXPECT_EQ(home, c.homed);
    if (c.homed) EXPECT_EQ(ran.size(), 1u);
  }
}

// Stop returns only once a moved connection's on_close is over; the
// connection refuses sends afterwards.
TEST_F(HomedTest, StopWaitsForAMovedConnectionsClose) {
  WsTestClient ws;
  ASSERT_TRUE(ws.Connect(server_->port(), "/ws?here=1").ok());
  ASSERT_TRUE(ws.SendText("hello").ok());
  ASSERT_EQ(ws.Receive(10s), "echo:hello");
  std::shared_ptr<WsConnection> conn = WaitSender();
  ASSERT_NE(conn, nullptr);
  server_->Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(closed_.count(conn->id()), 1u);
  }
  EXPECT_FALSE(conn->Send("late").ok());
}

}  // namespace
}  // namespace zelmo::net
