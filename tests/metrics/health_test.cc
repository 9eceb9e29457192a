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

TEST(HealthTest, ParsesTheInstanceSetting) {
  struct Case {
    const char* env;
    int64_t value;
    bool valid;
  };
  const Case kCases[] = {
      {"", 0, true},     {"0", 0, true},
      {"7", 7, true},    {"-1", 0, false},
      {"x", 0, false},   {"3 ", 0, false},
      {"1.5", 0, false}, {"99999999999999999999", 0, false},
  };
  for (const Case& c : kCases) {
    InstanceSetting s = ParseInstance(c.env);
    EXPECT_EQ(s.value, c.value) << c.env;
    EXPECT_EQ(s.error.empty(), c.valid) << c.env;
  }
}

}  // namespace
}  // namespace zelmo::metrics
