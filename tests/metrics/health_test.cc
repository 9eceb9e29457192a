/*
 * Pins the JSON line EncodeHealth writes for hand-filled counts, and the HTTP status HealthStatus
 * picks from the store and serving fields.
 */
#include "metrics/health.h"

#include <gtest/gtest.h>

namespace zelmo::metrics {
namespace {

TEST(HealthTest, OneLineWithKeysInOrder) {
  HealthCounts c;
  // Different powers of two, so that the expected tables value, 1 + 2 + 4 = 7, shows a state left
  // out: without ended it would be 3.
  c.waiting = 1;
  c.playing = 2;
  c.ended = 4;
  c.connections = 5;
  c.store = "ok";
  EXPECT_EQ(EncodeHealth(3, c),
            "{\"connections\":5,\"instance\":3,\"store\":\"ok\",\"tables\":7}"
            "\n");
  // Counts nobody filled in still give all four keys, with the store written as "off".
  EXPECT_EQ(EncodeHealth(0, HealthCounts{}),
            "{\"connections\":0,\"instance\":0,\"store\":\"off\",\"tables\":0}"
            "\n");
}

// What a load balancer sees: only a serving process with a working (or no)
// store is healthy.
TEST(HealthTest, StatusIs503UnlessServingWithAWorkingStore) {
  struct Row {
    const char* name;
    std::string store;
    bool serving;
    int status;
  } rows[] = {
      {"no store", "off", true, 200},
      {"store ok", "ok", true, 200},
      {"store lagging", "lagging", true, 503},
      {"store failing", "failing", true, 503},
      {"starting or stopping", "ok", false, 503},
      {"stopping without a store", "off", false, 503},
  };
  for (const Row& r : rows) {
    HealthCounts c;
    c.store = r.store;
    c.serving = r.serving;
    EXPECT_EQ(HealthStatus(c), r.status) << r.name;
  }
}

}  // namespace
}  // namespace zelmo::metrics
