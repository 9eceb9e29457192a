// A connection's release queue: answers leave in the order of the messages
// they answer, whatever order the shards release them in, and a frame no
// message caused comes in behind what its own shard released before it.

#include "hub/conn_order.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_conn.h"

namespace zelmo::hub {
namespace {

using testutil::FakeConn;
using Frames = std::vector<std::string>;

TEST(ConnOrderTest, AnswersWaitForEveryEarlierMessage) {
  auto c = std::make_shared<FakeConn>(1);
  ConnOrder order(2);
  ASSERT_EQ(order.Stamp(), 0u);
  ASSERT_EQ(order.Stamp(), 1u);
  ASSERT_EQ(order.Stamp(), 2u);
  // Shard 1 handles messages 1 and 2 before shard 0 is done with 0.
  EXPECT_FALSE(order.Answer(1, c, "1a", false).has_value());
  order.Done(1, 1);
  EXPECT_FALSE(order.Answer(2, c, "2a", false).has_value());
  EXPECT_TRUE(c->frames.empty());
  // Message 0 is next: its answers go at once, then all that waited.
  std::optional<Status> now = order.Answer(0, c, "0a", false);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->ok());
  EXPECT_EQ(c->Take(), Frames{"0a"});
  order.Done(0, 0);
  EXPECT_EQ(c->Take(), (Frames{"1a", "2a"}));
  // 2 is next but not done: its later answers go at once.
  ASSERT_TRUE(order.Answer(2, c, "2b", false).has_value());
  EXPECT_EQ(c->Take(), Frames{"2b"});
  order.Done(1, 2);
  ASSERT_TRUE(order.Answer(3, c, "3a", false).has_value());
  EXPECT_EQ(c->Take(), Frames{"3a"});
}

// Another player's update from a shard stays behind the answer that shard
// released before it (no older table state after a newer one), and goes at
// once from a shard with nothing waiting.
TEST(ConnOrderTest, OtherFramesFollowTheirShard) {
  auto c = std::make_shared<FakeConn>(1);
  ConnOrder order(2);
  EXPECT_TRUE(order.Other(0, c, "free", false).has_value());
  EXPECT_EQ(c->Take(), Frames{"free"});
  // Message 1 (shard 1) is answered and done while 0 (shard 0) is not.
  EXPECT_FALSE(order.Answer(1, c, "1a", false).has_value());
  order.Done(1, 1);
  EXPECT_FALSE(order.Other(1, c, "after 1a", false).has_value());
  EXPECT_TRUE(order.Other(0, c, "shard 0", false).has_value());
  EXPECT_EQ(c->Take(), Frames{"shard 0"});
  order.Done(0, 0);
  EXPECT_EQ(c->Take(), (Frames{"1a", "after 1a"}));
  EXPECT_TRUE(order.Other(1, c, "later", false).has_value());
  EXPECT_EQ(c->Take(), Frames{"later"});
}

}  // namespace
}  // namespace zelmo::hub
