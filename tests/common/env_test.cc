/*
 * Checks the environment readers by setting one variable, ZELMO_ENV_TEST, and reading it back.
 * Both tests share that variable and leave it unset at the end.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelmo {
namespace {

TEST(EnvInteger, TakesOnlyWholeDecimalNumbers) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<int64_t> want;
  };
  // The last row exceeds the int64 maximum of about 9.2e18 and must give no value, not a clamped
  // one.
  const Case kCases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"42", 42},
      {"-3", -3},
      {"0", 0},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"5ms", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : kCases) {
    if (c.value == nullptr) {
      // Unset is tried apart from the empty string.
      unsetenv("ZELMO_ENV_TEST");
    } else {
      setenv("ZELMO_ENV_TEST", c.value, 1);
    }
    EXPECT_EQ(EnvInteger("ZELMO_ENV_TEST"), c.want)
        << "value: " << (c.value ? c.value : "(unset)");
  }
  unsetenv("ZELMO_ENV_TEST");
}

TEST(EnvString, EmptyWhenUnset) {
  unsetenv("ZELMO_ENV_TEST");
  EXPECT_EQ(EnvString("ZELMO_ENV_TEST"), "");
  setenv("ZELMO_ENV_TEST", "data/zelmo.db", 1);
  EXPECT_EQ(EnvString("ZELMO_ENV_TEST"), "data/zelmo.db");
  unsetenv("ZELMO_ENV_TEST");
}

}  // namespace
}  // namespace zelmo
