// WebSocket routes: order of delivery, the size limit, the slow receiver
// that must not hold the server up, and sends to closed connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_peer.h"
#include "support/http_test_client.h"
#include "support/stderr_capture.h"
#include "support/ws_test_client.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using namespace std::chrono_literals;
using zelmo::testutil::WsTestClient;

// A masked client text frame (mask key zero) carrying text (< 126 bytes).
std::string ClientFrame(std::string_view text) {
  // 0x81 is a final text frame. The next byte holds the mask bit and the length, so "quiet" gives
  // 0x85; 126 and 127 in that place would announce a longer length field, hence the limit. XOR
  // with the zero key leaves the text as it is.
  std::string f = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  return f + std::string(text);
}

// Records the connections the server sees; echoes unless told otherwise.
class WsTest : public testing::Test {
 protected:
  // The route is registered before the server starts. The callbacks capture this, so the fixture
  // must outlive the server.
  void StartWith(ServerOptions opts) {
    auto server = std::make_unique<HttpServer>(opts);
    WsCallbacks cb;
    cb.on_message = [this](const std::shared_ptr<WsConnection>& c,
                           std::string msg) {
      {
        // The lock covers just the bookkeeping. on_close takes mu_ as well, and std::mutex is not
        // recursive, so Send and MessageHandled are called with it released.
        std::lock_guard<std::mutex> lock(mu_);
        last_ = c;
        received_.push_back(msg);
      }
      cv_.notify_all();
      // rfind at position 0 tests for a prefix, so "quiet slow" counts as quiet. Quiet messages
      // get no echo but are marked handled; "hold" messages get neither.
      if (msg.rfind("quiet", 0) != 0 && msg.rfind("hold", 0) != 0) {
        Status s = c->Send("echo:" + msg);
        EXPECT_TRUE(s.ok()) << s.message();
      }
      // "hold" messages stay unhandled until the test says otherwise.
      if (msg.rfind("hold", 0) != 0) c->MessageHandled();
    };
    cb.on_close = [this](const std::shared_ptr<WsConnection>& c) {
      std::lock_guard<std::mutex> lock(mu_);
      // Ids are appended and never removed. That lets tests count how often a close was reported,
      // and lets WaitClosed succeed after the fact.
      closed_ids_.push_back(c->id());
      cv_.notify_all();
    };
    server->HandleWebSocket("/ws", cb);
    server_ = StartServer(std::move(server));
  }

  // Waits until the server has seen n messages; returns the last sender.
  std::shared_ptr<WsConnection> WaitMessages(size_t n) {
    // n is the total since the fixture began, over all connections, not a number of further
    // messages. After 10 seconds without success it still returns last_, which may be null or
    // belong to an earlier sender, so callers check the result or the count.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return received_.size() >= n; });
    return last_;
  }
  bool WaitClosed(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::count(closed_ids_.begin(), closed_ids_.end(), id) > 0;
    });
  }

  // Connects peer and returns the server's side of it, nullptr on failure.
  std::shared_ptr<WsConnection> Open(ClosePeer& peer) {
    // The count is taken before connecting, so message n + 1 is this peer's "quiet". That holds as
    // long as no other client sends in the meantime.
    const size_t n = ReceivedCount();
    if (!peer.Connect(server_->port()) || !peer.Send("quiet")) return nullptr;
    return WaitMessages(n + 1);
  }

  // The same for a bare peer that never answers pings or closes.
  std::shared_ptr<WsConnection> Open(RawPeer& peer) {
    const size_t n = ReceivedCount();
    // The handshake is sent by hand and the frame is built by ClientFrame, since this peer has no
    // WebSocket layer that would answer for it.
    if (!peer.Connect(server_->port()) || !peer.Upgrade("/ws") ||
        !peer.Write(ClientFrame("quiet")))
      return nullptr;
    return WaitMessages(n + 1);
  }

  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }

  // These are declared ahead of server_, so the server goes first at teardown and a late callback
  // still finds the mutex and the lists alive.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;   // guarded by mu_
  std::vector<uint64_t> closed_ids_;    // guarded by mu_
  std::shared_ptr<WsConnection> last_;  // guarded by mu_
  std::unique_ptr<HttpServer> server_;
};

TEST_F(WsTest, MessagesArriveInOrderAndRepliesAreTextInOrder) {
  StartWith(ServerOptions{});
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  // The messages go out before any reply is read, so up to 200 echoes may be waiting at once; that
  // stays under the default queue limit.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(client.SendText("m" + std::to_string(i)).ok());
  // The explicit length 7 keeps the NUL byte and what follows it; a plain literal would end at
  // "bin".
  ASSERT_TRUE(client.SendBinary(std::string("bin\0ary", 7)).ok());
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(client.Receive(), "echo:m" + std::to_string(i));
  EXPECT_EQ(client.Receive(), "echo:" + std::string("bin\0ary", 7));
  std::lock_guard<std::mutex> lock(mu_);
  // No wait is needed: the handler records a message before it echoes it, so once the last echo is
  // here, the 201 entries are too.
  ASSERT_EQ(received_.size(), 201u);
  EXPECT_EQ(received_[199], "m199");
}

TEST_F(WsTest, OnCloseOnceAfterPeerLeavesThenSendFails) {
  StartWith(ServerOptions{});
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);
  ASSERT_NE(conn, nullptr);
  client.Close();
  // Waiting for on_close first makes the next step certain; a Send that raced with the peer's
  // leaving might still be accepted.
  ASSERT_TRUE(WaitClosed(conn->id()));
  // The held shared_ptr keeps the object usable after its connection has ended, and Send reports
  // an error.
  EXPECT_EQ(conn->Send("late").message(), "connection closed");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(std::count(closed_ids_.begin(), closed_ids_.end(), conn->id()), 1);
}

TEST_F(WsTest, OversizedMessageClosesWith1009) {
  ServerOptions opts;
  opts.max_message_bytes = 1024;
  StartWith(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  // Exactly 1024 bytes is still allowed. The next message has 5 + 1100 = 1105 and is over.
  ASSERT_TRUE(client.SendText(std::string(1024, 'a')).ok());
  EXPECT_EQ(client.Receive(), "echo:" + std::string(1024, 'a'));
  ASSERT_TRUE(client.SendText("quiet" + std::string(1100, 'b')).ok());
  EXPECT_EQ(client.Receive(), std::nullopt);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.close_code(), 1009) << client.close_error();
  std::lock_guard<std::mutex> lock(mu_);
  // One entry means that the oversized message never reached on_message.
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(WsTest, SlowReceiverIsDroppedOthersKeepReceiving) {
  StartWith(ServerOptions{});
  WsTestClient slow;
  WsTestClient fast;
  ASSERT_TRUE(slow.Connect(server_->port()).ok());
  ASSERT_TRUE(slow.SendText("quiet slow").ok());
  auto slow_conn = WaitMessages(1);
  ASSERT_TRUE(fast.Connect(server_->port()).ok());
  ASSERT_TRUE(fast.SendText("quiet fast").ok());
  auto fast_conn = WaitMessages(2);
  ASSERT_NE(slow_conn, fast_conn);

  // The slow client never reads; once the socket buffers are full the
  // queue grows until it passes its limit.
  const std::string big(64 * 1024, 'x');
  Status failure;
  int sent = 0;
  // The cap is 20000 messages of 64 KiB, about 1.3 GB, far beyond what socket buffers take in, so
  // a loop that runs out means the limit did not work.
  for (; sent < 20000 && failure.ok(); ++sent) {
    failure = slow_conn->Send(big);
    if (sent % 20 == 0) {
      // Meanwhile the other connection is served as usual.
      ASSERT_TRUE(fast_conn->Send("tick" + std::to_string(sent)).ok());
      // Reading each tick at once keeps the fast client's own queue short, and shows that its
      // traffic gets through while the other one is stuck.
      EXPECT_EQ(fast.Receive(), "tick" + std::to_string(sent));
    }
  }
  ASSERT_FALSE(failure.ok()) << "sent " << sent << " messages without failure";
  EXPECT_EQ(failure.message(), "send queue full (receiver too slow)");
  // The overflow itself closes the connection: the failing Send names the full queue, later ones a
  // closed connection.
  EXPECT_EQ(slow_conn->Send("more").message(), "connection closed");
  EXPECT_TRUE(WaitClosed(slow_conn->id()));

  ASSERT_TRUE(fast.SendText("still here").ok());
  EXPECT_EQ(fast.Receive(), "echo:still here");
}

TEST_F(WsTest, SendsFromManyThreadsAllArriveEachThreadInOrder) {
  StartWith(ServerOptions{});
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);
  // Together under the 1,000-message queue limit, so none may fail; the
  // writes in flight and the sends race on the queue.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the thread is already running.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Status s = conn->Send(std::to_string(t) + ":" + std::to_string(i));
        EXPECT_TRUE(s.ok()) << s.message();
      }
    });
  }
  // No ASSERT before the join: the senders must not outlive conn's test.
  std::vector<std::string> got;
  // A missing message ends the loop early rather than the test; the size check after the join then
  // reports it.
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = client.Receive();
    if (!m) break;
    got.push_back(*m);
  }
  // Destroying a std::thread that has not been joined terminates the program, so nothing may
  // return before this line.
  for (auto& s : senders) s.join();
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  // The index expected next from each thread. A message "2:17" is right if next[2] is 17, and
  // next[2] then becomes 18. The order between threads is left open.
  int next[kThreads] = {};
  for (const std::string& m : got) {
    size_t colon = m.find(':');
    ASSERT_NE(colon, std::string::npos) << m;
    int t = std::stoi(m.substr(0, colon));
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    EXPECT_EQ(std::stoi(m.substr(colon + 1)), next[t]) << m;
    // Set from the message and not counted up, so one gap is reported once and does not make each
    // later message fail as well.
    next[t] = std::stoi(m.substr(colon + 1)) + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(WsTest, BatchedSendsArriveInOrderAroundUnbatchedOnes) {
  StartWith(ServerOptions{});
  WsTestClient one;
  WsTestClient two;
  ASSERT_TRUE(one.Connect(server_->port()).ok());
  ASSERT_TRUE(one.SendText("quiet").ok());
  auto c1 = WaitMessages(1);
  ASSERT_TRUE(two.Connect(server_->port()).ok());
  ASSERT_TRUE(two.SendText("quiet").ok());
  auto c2 = WaitMessages(2);
  ASSERT_NE(c1, c2);

  ASSERT_TRUE(c1->Send("before").ok());
  {
    // The batch spans two connections, with a plain Send before it and others after it. Each
    // client must see its own messages in the order of the Send calls; the order between the
    // clients is not checked.
    SendBatch outer;
    ASSERT_TRUE(c1->Send("a1").ok());
    ASSERT_TRUE(c2->Send("b1").ok());
    {
      SendBatch inner;  // joins the outer batch
      ASSERT_TRUE(c2->Send("b2").ok());
    }
    // Sent after the inner batch has ended but while the outer one is still open, so the end of a
    // nested batch must not upset what follows.
    ASSERT_TRUE(c1->Send("a2").ok());
  }
  ASSERT_TRUE(c1->Send("after").ok());
  ASSERT_TRUE(c2->Send("after").ok());
  for (const char* want : {"before", "a1", "a2", "after"})
    EXPECT_EQ(one.Receive(), want);
  for (const char* want : {"b1", "b2", "after"}) EXPECT_EQ(two.Receive(), want);
}

TEST_F(WsTest, BatchOverTwoServersSurvivesOneStoppingMidBatch) {
  StartWith(ServerOptions{});
  // A second server, echo-free, whose one connection we keep.
  std::shared_ptr<WsConnection> other_conn;
  // The mutex, the condition variable and other_conn are declared before the server whose callback
  // refers to them, so they are still there when an early return destroys it.
  std::mutex other_mu;
  std::condition_variable other_cv;
  auto other = std::make_unique<HttpServer>(ServerOptions{});
  WsCallbacks cb;
  cb.on_message = [&](const std::shared_ptr<WsConnection>& c, std::string) {
    std::lock_guard<std::mutex> lock(other_mu);
    other_conn = c;
    other_cv.notify_all();
  };
  other->HandleWebSocket("/ws", cb);
  other = StartServer(std::move(other));
  WsTestClient other_client;
  ASSERT_TRUE(other_client.Connect(other->port()).ok());
  ASSERT_TRUE(other_client.SendText("hello").ok());
  {
    // The scope lets go of other_mu once the connection is known.
    std::unique_lock<std::mutex> lock(other_mu);
    ASSERT_TRUE(
        other_cv.wait_for(lock, 10s, [&] { return other_conn != nullptr; }));
  }
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);

  {
    SendBatch batch;
    // The other server's connection first, then it stops before the
    // batch ends: this server's message must still go out.
    ASSERT_TRUE(other_conn->Send("lost").ok());
    ASSERT_TRUE(conn->Send("kept").ok());
    // The server is destroyed while the batch may still hold a message for one of its connections.
    // other_conn keeps the connection object alive, so the end of the batch has to cope with a
    // connection whose server is gone.
    other.reset();
  }
  EXPECT_EQ(client.Receive(), "kept");
}

TEST_F(WsTest, QueueMessageLimitAlsoCounts) {
  ServerOptions opts;
  opts.max_queue_messages = 3;
  StartWith(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);
  // Far more than three unwritten messages at once trips the limit even
  // for a reader that keeps up, since they are queued faster than sent.
  Status s;
  // Stops at the first refusal, so s holds the error of the Send that met the limit; the 10000 is
  // there to end the loop if none comes.
  for (int i = 0; i < 10000 && s.ok(); ++i) s = conn->Send("m");
  EXPECT_EQ(s.message(), "send queue full (receiver too slow)");
}

TEST_F(WsTest, OneLargeMessageOnAnIdleConnectionIsNotABacklog) {
  ServerOptions opts;
  opts.max_queue_bytes = 1000;
  StartWith(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);
  // 5000 bytes is five times the byte limit, yet with nothing waiting before it the message is
  // accepted. The limit is meant for a backlog, not for the size of one message.
  ASSERT_TRUE(conn->Send(std::string(5000, 'x')).ok());
  EXPECT_EQ(client.Receive(), std::string(5000, 'x'));
}

TEST_F(WsTest, FailedHandshakeIsAnsweredAndLogged) {
  StartWith(ServerOptions{});
  // The capture has to be in place before the request, or the log line could be missed.
  zelmo::testutil::StderrCapture log;
  // A plain GET without the upgrade headers, so the handshake fails on a route that does exist.
  auto r = zelmo::testutil::HttpGet(server_->port(), "/ws");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(log.WaitFor(" ws upgrade: ", 5s)) << log.Text();
}

TEST_F(WsTest, ConnectionsHeldAfterStopRefuseSends) {
  StartWith(ServerOptions{});
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);
  // Destroys the server while the test still holds a connection of it; the connection has to
  // refuse the Send without touching the server.
  server_.reset();
  EXPECT_EQ(conn->Send("after stop").message(), "connection closed");
  EXPECT_EQ(client.Receive(1s), std::nullopt);
  EXPECT_TRUE(client.closed());
}

TEST_F(WsTest, QueryValueOfTheUpgradeRequest) {
  StartWith(ServerOptions{});
  WsTestClient client;
  ASSERT_TRUE(
      client.Connect(server_->port(), "/ws?v=2&name=a%20b&v=3&e=").ok());
  ASSERT_TRUE(client.SendText("quiet").ok());
  auto conn = WaitMessages(1);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->QueryValue("v"), "2");  // the first of two
  EXPECT_EQ(conn->QueryValue("name"), "a b");
  // An empty value and a missing name both give an empty string, so a caller can't tell them
  // apart.
  EXPECT_EQ(conn->QueryValue("e"), "");
  EXPECT_EQ(conn->QueryValue("missing"), "");

  WsTestClient plain;
  ASSERT_TRUE(plain.Connect(server_->port(), "/ws").ok());
  ASSERT_TRUE(plain.SendText("quiet").ok());
  auto plain_conn = WaitMessages(2);
  EXPECT_EQ(plain_conn->QueryValue("v"), "");
}

TEST_F(WsTest, CloseSendsTheQueuedMessagesThenTheCloseFrame) {
  StartWith(ServerOptions{});
  ClosePeer peer;
  auto conn = Open(peer);
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send("one").ok());
  ASSERT_TRUE(conn->Send("two").ok());
  // Close comes straight after the sends, when they may still be queued. They have to go out ahead
  // of the close frame, while new sends are refused from here on.
  conn->Close(1001, "server restarting");
  EXPECT_EQ(conn->Send("three").message(), "connection closed");
  conn->Close(1000, "second close is ignored");

  ClosedSession seen = peer.ReadToEnd();
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"one", "two"}));
  // The code and reason of the first Close show that the second one changed nothing.
  EXPECT_EQ(seen.code, 1001) << seen.error;
  EXPECT_EQ(seen.reason, "server restarting");
  EXPECT_TRUE(WaitClosed(conn->id()));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(std::count(closed_ids_.begin(), closed_ids_.end(), conn->id()), 1);
}

TEST_F(WsTest, CloseReasonIsCutToWhatAFrameCarries) {
  StartWith(ServerOptions{});
  ClosePeer peer;
  auto conn = Open(peer);
  ASSERT_NE(conn, nullptr);
  // 122 ASCII bytes and a two-byte character across the 123-byte limit.
  conn->Close(4000, std::string(122, 'r') + "\xc3\xa9tail");
  ClosedSession seen = peer.ReadToEnd();
  EXPECT_EQ(seen.code, 4000) << seen.error;
  // A control frame carries at most 125 bytes, and the code takes 2, which leaves 123 for the
  // reason. Cutting at byte 123 would keep half of the two-byte character and make invalid UTF-8,
  // so the cut falls before it, at 122.
  EXPECT_EQ(seen.reason, std::string(122, 'r'));
}

TEST_F(WsTest, PeerThatNeverAnswersTheCloseIsCutOff) {
  ServerOptions opts;
  opts.ws_close_timeout_ms = 300;
  StartWith(opts);
  RawPeer peer;
  auto conn = Open(peer);
  ASSERT_NE(conn, nullptr);
  const auto start = std::chrono::steady_clock::now();
  conn->Close(1001, "bye");
  // The peer reads the close frame but never answers it.
  EXPECT_TRUE(peer.WaitClosed(5s));
  EXPECT_TRUE(WaitClosed(conn->id()));
  // The timeout is 300 ms; 3 seconds leaves room for a slow machine and still shows that the
  // server did not wait for the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The reason can be found in the raw bytes because servers send their frames unmasked. It shows
  // that the close frame went out before the cut.
  EXPECT_NE(peer.received().find("bye"), std::string::npos);
}

TEST_F(WsTest, UnhandledMessagesBoundTheReads) {
  ServerOptions opts;
  opts.max_messages_in_flight = 2;
  StartWith(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(client.SendText("hold" + std::to_string(i)).ok());
  // With a limit of 2, hold0 and hold1 arrive and reading stops. One handled message lets hold2
  // in, and two more let in hold3 and hold4.
  auto conn = WaitMessages(2);
  ASSERT_NE(conn, nullptr);
  // That nothing more arrives can't be waited for, so the test gives the server time to get it
  // wrong.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReceivedCount(), 2u);
  conn->MessageHandled();
  WaitMessages(3);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ReceivedCount(), 3u);
  conn->MessageHandled();
  conn->MessageHandled();
  WaitMessages(5);
  EXPECT_EQ(ReceivedCount(), 5u);
  // Handled messages make room for messages that finish inline.
  conn->MessageHandled();
  conn->MessageHandled();
  conn->MessageHandled();
  ASSERT_TRUE(client.SendText("ping").ok());
  EXPECT_EQ(client.Receive(), "echo:ping");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(received_[4], "hold4");
}

// The first "hold" fills the single slot, so reading stops with "hold more" still unread. on_close
// must be reported all the same, both after a Close and after the drop for a full queue.
TEST_F(WsTest, ClosingAPausedConnectionStillReportsOnClose) {
  ServerOptions opts;
  opts.max_messages_in_flight = 1;
  opts.ws_close_timeout_ms = 300;  // the client does not answer the close
  StartWith(opts);
  for (bool graceful : {true, false}) {
    WsTestClient client;
    ASSERT_TRUE(client.Connect(server_->port()).ok());
    // received_ keeps growing over both passes, so the expected count is relative to this one.
    const size_t before = ReceivedCount();
    ASSERT_TRUE(client.SendText("hold").ok());
    ASSERT_TRUE(client.SendText("hold more").ok());
    auto conn = WaitMessages(before + 1);
    ASSERT_NE(conn, nullptr);
    if (graceful) {
      conn->Close(1000, "");
    } else {
      ASSERT_TRUE(server_ != nullptr);
      // The slow-receiver path: a hard close from outside the strand.
      for (int i = 0; i < 10000 && conn->Send(std::string(1000, 'x')).ok();)
        ++i;
    }
    EXPECT_TRUE(WaitClosed(conn->id())) << "graceful " << graceful;
    // The second message must not be delivered while the connection is being closed.
    EXPECT_EQ(ReceivedCount(), before + 1);
  }
}

TEST_F(WsTest, PeerThatNeverAnswersPingsIsClosedWithinTheLimit) {
  ServerOptions opts;
  opts.ws_ping_interval_ms = 100;
  opts.ws_dead_after_ms = 500;
  StartWith(opts);
  RawPeer peer;
  auto conn = Open(peer);
  ASSERT_NE(conn, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // The peer reads (and keeps) what comes but never sends a pong.
  EXPECT_TRUE(peer.WaitClosed(5s));
  // The lower bound shows that one unanswered ping, after 100 ms, is not enough. It sits below the
  // 500 ms limit because the peer was last heard from before start was taken.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WaitClosed(conn->id()));
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 300ms);
  // Pings came first: opcode 0x89, empty payload.
  EXPECT_NE(peer.received().find("\x89\x00"), std::string::npos);
}

TEST_F(WsTest, QuietPeerThatAnswersPingsStaysOpen) {
  ServerOptions opts;
  opts.ws_ping_interval_ms = 100;
  opts.ws_dead_after_ms = 300;
  StartWith(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  // Reading, the client answers pings by itself, as a browser does.
  EXPECT_TRUE(client.ExpectSilence(1500ms));
  EXPECT_FALSE(client.closed());
  ASSERT_TRUE(client.SendText("still here").ok());
  EXPECT_EQ(client.Receive(), "echo:still here");
}

// With one message allowed in flight, the unhandled "hold" stops the reading. The 1000 ms that
// follow are more than three times the dead-peer limit, so the limit must not be applied while the
// server itself is not reading.
TEST_F(WsTest, PausedReadingIsNotTakenForADeadPeer) {
  ServerOptions opts;
  opts.ws_ping_interval_ms = 100;
  opts.ws_dead_after_ms = 300;
  opts.max_messages_in_flight = 1;
  StartWith(opts);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server_->port()).ok());
  ASSERT_TRUE(client.SendText("hold").ok());
  auto conn = WaitMessages(1);
  ASSERT_NE(conn, nullptr);
  // The server does not read for a while, so it sees no pongs.
  EXPECT_TRUE(client.ExpectSilence(1000ms));
  // Frees the slot so that reading goes on; the echo then shows that the connection lived through
  // the pause.
  conn->MessageHandled();
  ASSERT_TRUE(client.SendText("after").ok());
  EXPECT_EQ(client.Receive(), "echo:after");
}

}  // namespace
}  // namespace zelmo::net
