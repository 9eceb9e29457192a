/*
 * Compares EncodeHealth's exact output: one JSON line ending in a newline, keys in alphabetical
 * order, with waiting, playing and ended summed into tables (1 + 2 + 4 = 7).
 */
#include "metrics/health.h"

#include <gtest/gtest.h>

namespace zelmo::metrics {
namespace {

TEST(HealthTest, OneLineWithKeysInOrder) {
  HealthCounts c;
  c.waiting = 1;
  c.playing = 2;
  c.ended = 4;
  c.connections = 5;
  c.store = "ok";
  EXPECT_EQ(EncodeHealth(3, c),
            "{\"connections\":5,\"instance\":3,\"store\":\"ok\",\"tables\":7}"
            "\n");
  EXPECT_EQ(EncodeHealth(0, HealthCounts{}),
            "{\"connections\":0,\"instance\":0,\"store\":\"off\",\"tables\":0}"
            "\n");
}

}  // namespace
}  // namespace zelmo::metrics
