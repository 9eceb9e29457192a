// The hub over several shards (inline runners on the test's thread), and
// the rules thread's lanes and delayed tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/thread_name.h"
#include "hub/hub.h"
#include "hub/rules_thread.h"
#include "hub_test_peer.h"
#include "script/script_engine.h"
#include "support/fake_conn.h"

namespace zelmo::hub {

namespace {

using namespace std::chrono_literals;

using testutil::FakeConn;

class ShardedHubTest : public testing::Test {
 protected:
  ShardedHubTest() {
    for (auto& r : runners_) ptrs_.push_back(&r);
    hub = std::make_unique<Hub>(ptrs_, OffloadFn());
  }

  void Send(const std::shared_ptr<FakeConn>& conn, const std::string& text) {
    std::optional<wsMessage> m = DecodeWsMessage(text);
    ASSERT_TRUE(m.has_value()) << text;
    hub->handle(conn, *m);
  }

  std::string Create(const std::shared_ptr<FakeConn>& conn) {
    conn->frames.clear();
    Send(conn, R"({"type":"create"})");
    auto v = ParseJson(conn->frames.at(0));
    conn->frames.clear();
    return std::string(v->at("game_id").as_string());
  }

  InlineRunner runners_[4];
  std::vector<ShardRunner*> ptrs_;
  std::unique_ptr<Hub> hub;  // after the runners: destroyed first
};

TEST_F(ShardedHubTest, ShardOfTheId) {
  struct Row {
    const char* id;
    int shard;
  };
  const Row kRows[] = {
      {"00000000", 0},
      {"0000000a", 2},
      {"ffffffff", 3},
      // The first digit does not move a table between shards.
      {"10000001", 1},
      {"f0000001", 1},
      // Names no table: upper case, wrong length, not hex.
      {"0000000A", -1},
      {"0000000", -1},
      {"000000000", -1},
      {"probe", -1},
      {"", -1},
      {"0000000g", -1},
  };
  for (const Row& r : kRows) EXPECT_EQ(hub->shardOf(r.id), r.shard) << r.id;
}

TEST_F(ShardedHubTest, TablesSpreadAndAConnectionSpansShards) {
  // New tables land on every shard, each on the shard of its id.
  std::vector<std::shared_ptr<FakeConn>> creators;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    if (i % 15 == 0) creators.push_back(std::make_shared<FakeConn>(100 + i));
    ids.push_back(Create(creators.back()));
  }
  for (size_t n : HubTestPeer::tablesPerShard(*hub)) EXPECT_GT(n, 0u);

  // One connection at a table on each of two shards hears from both.
  std::string other;
  for (const std::string& id : ids) {
    if (hub->shardOf(id) != hub->shardOf(ids[0])) other = id;
  }
  ASSERT_FALSE(other.empty());
  auto a = std::make_shared<FakeConn>(1);
  for (const std::string& id : {ids[0], other}) {
    Send(a, R"({"type":"join","game_id":")" + id +
                R"(","player_id":"p1","player_name":"Ann"})");
  }
  ASSERT_EQ(a->frames.size(), 2u);
  EXPECT_NE(a->frames[0].find(ids[0]), std::string::npos);
  EXPECT_NE(a->frames[1].find(other), std::string::npos);
  EXPECT_EQ(HubTestPeer::connIndexSize(*hub), 2u);
  hub->removeConn(a);
  EXPECT_EQ(HubTestPeer::connIndexSize(*hub), 0u);

  // A message naming no table passes every shard and is answered once.
  a->frames.clear();
  Send(a, R"({"type":"join","game_id":"probe"})");
  ASSERT_EQ(a->frames.size(), 1u);
  EXPECT_NE(a->frames[0].find("game not found"), std::string::npos);
}

// Holds a rules thread in its first task until Release.
class Gate {
 public:
  explicit Gate(RulesThread& t) {
    t.Post([this] { released_.get_future().wait(); });
  }
  void Release() { released_.set_value(); }

 private:
  std::promise<void> released_;
};

TEST(RulesThreadTest, LanesTakeTurns) {
  std::vector<std::string> order;
  std::promise<void> done;
  RulesThread t;
  Gate gate(t);
  for (int i = 0; i < 5; ++i) {
    t.Post(7, [&, i] { order.push_back("busy" + std::to_string(i)); });
  }
  t.Post(8, [&] { order.push_back("other"); });
  t.Post(7, [&] { done.set_value(); });
  gate.Release();
  done.get_future().wait();
  // The other lane waits for one task of the busy one, not for all five.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "busy0");
  EXPECT_EQ(order[1], "other");
  EXPECT_EQ(order.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(std::find(order.begin(), order.end(), "busy" + std::to_string(i)),
              order.end());
  }
}

TEST(RulesThreadTest, DelayedTasksRunInDueOrderAndDieUnrunAtTheEnd) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto dropped = std::make_shared<int>(0);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAt{};
  {
    RulesThread t;
    t.PostAfter(60ms, [&] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(2);
      done.set_value();
    });
    t.PostAfter(20ms, [&] {
      std::lock_guard<std::mutex> l(mu);
      firstAt = std::chrono::steady_clock::now() - start;
      order.push_back(1);
    });
    t.Post([&] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(0);
    });
    t.PostAfter(1h, [dropped] { ++*dropped; });
    done.get_future().wait();
  }  // the hour-long one is dropped, and what it holds freed
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(firstAt, 20ms);
  EXPECT_EQ(*dropped, 0);
  EXPECT_EQ(dropped.use_count(), 1);
}

// Each rules thread carries its shard's name, and its tasks run with a
// script engine of the thread's own.
TEST(RulesThreadTest, NamedForItsShardWithAnEngine) {
  std::promise<std::pair<std::string, bool>> seen;
  RulesThread t(3);
  t.Post([&] {
    seen.set_value({CurrentThreadName(), ScriptEngine::Current() != nullptr});
  });
  auto [name, engine] = seen.get_future().get();
  EXPECT_EQ(name, "rules-3");
  EXPECT_TRUE(engine);
}

}  // namespace
}  // namespace zelmo::hub
