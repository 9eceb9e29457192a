// SIGTERM and SIGINT: the messages in hand are handled and stored, every
// connection is closed, a waiting rule generation is answered 503, and the
// process exits 0 within a few seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "e2e/zelmo/store_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

// A chat service that takes connections and never answers.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentService() { ::close(fd_); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ShutdownTest : public ZelmoTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    db_ = dir_.File("tables.db");
    ZelmoTest::SetUp();
  }
  Env ServerEnv() override {
    return {{"ZELMO_DB", db_},
            {"OPENROUTER_URL", llm_.url()},
            {"OPENROUTER_API_KEY", "test-key"}};
  }

  ScratchDir dir_;
  std::string db_;
  SilentService llm_;
};

TEST_P(ShutdownTest, FinishesWhatItHoldsClosesEverythingAndExitsZero) {
  const int sig = GetParam();
  Client a(port()), b(port());
  const std::string id = TwoSeats(a, b);
  a.Send(Msg("start", id));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);

  // A rule generation that the service will never answer.
  auto generation = std::async(std::launch::async, [p = port()] {
    return zt::HttpRequest(
        p, "POST", "/api/generate-rule",
        R"({"current_script":"x","rule_prompt":"sevens win","winner_name":"A"})",
        {}, 20s);
  });
  std::this_thread::sleep_for(300ms);  // let it reach the service

  // Moves in flight when the signal arrives: each mover draws as soon as
  // it sees its turn.
  std::vector<std::string> seen[2];
  for (int i = 0; i < 2; ++i)
    seen[i].push_back(PositionKey(seats[i].view, seats[i].id));
  auto sendDraw = [&] {
    Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
    mover.client->Send(Msg("draw", id, As(mover.id)));
  };
  sendDraw();
  ReadUpdates(seats);
  for (int i = 0; i < 2; ++i)
    seen[i].push_back(PositionKey(seats[i].view, seats[i].id));
  sendDraw();
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(process().pid(), sig);

  // Whatever the server had taken in still reaches the players, then every
  // connection closes.
  for (int i = 0; i < 2; ++i) {
    while (auto f = seats[i].client->ws().Receive(5s)) {
      auto v = zelmo::ParseJson(*f);
      ASSERT_TRUE(v.ok());
      if (S(v->at("type")) != "update") continue;
      seats[i].view = v->at("game").as_object();
      seen[i].push_back(PositionKey(seats[i].view, seats[i].id));
    }
    EXPECT_TRUE(seats[i].client->ws().closed());
    EXPECT_EQ(seats[i].client->ws().close_code(), std::optional<int>(1001));
  }
  auto reply = generation.get();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "server restarting\n");

  EXPECT_EQ(process().WaitExit(10s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_NE(process().Stderr().find("Shutdown complete"), std::string::npos);

  // Nothing was lost: the store holds what the players last saw, or the
  // move that the closing connections no longer carried.
  std::vector<StoredTable> stored = ReadStoredTables(db_);
  ASSERT_EQ(stored.size(), 1u);
  ExpectConsistent(stored[0]);
  for (int i = 0; i < 2; ++i) {
    const std::string key = PositionKey(stored[0], i);
    auto last = std::find(seen[i].rbegin(), seen[i].rend(), key);
    EXPECT_TRUE(last == seen[i].rbegin() ||
                (last == seen[i].rend() && seen[i].size() == 2))
        << "seat " << i << " stored " << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM"
                                                                    : "SIGINT");
                         });

}  // namespace

// SIGTERM while many connections stream moves (the load generator of
// bench/load): the process exits within its grace plus the stop bound,
// whatever state the closing connections are in. Before that bound a few
// runs in ten waited for ever on a connection that never finished closing.
class ShutdownUnderLoadTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_RULES_THREADS", "2"}}; }
};

TEST_F(ShutdownUnderLoadTest, ExitsWithinItsBoundsWhileMovesStream) {
  const std::string load =
      std::string(ZELMO_BINARY_DIR) + "/bench/load/zelmo_load";
  if (::access(load.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no " << load << " (benchmarks not built)";
  auto gen = zt::ChildProcess::Start(
      {.program = load,
       .args = {"--port", std::to_string(port()), "--tables", "50", "--players",
                "2", "--duration", "20", "--warmup", "0", "--threads", "2"}});
  ASSERT_TRUE(gen.ok()) << gen.error().message();
  std::this_thread::sleep_for(2500ms);
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(process().pid(), SIGTERM);
  EXPECT_EQ(process().WaitExit(30s), std::optional<int>(0));
  // The default grace (2 s), then at most the stop bound (2 s).
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
}
