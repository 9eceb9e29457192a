/*
 * Checks that EnvString reads an unset variable as empty text and sees a value set later in the
 * same process.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelmo {
namespace {

TEST(EnvString, EmptyWhenUnset) {
  unsetenv("ZELMO_ENV_TEST");
  EXPECT_EQ(EnvString("ZELMO_ENV_TEST"), "");
  setenv("ZELMO_ENV_TEST", "data/zelmo.db", 1);
  EXPECT_EQ(EnvString("ZELMO_ENV_TEST"), "data/zelmo.db");
  unsetenv("ZELMO_ENV_TEST");
}

}  // namespace
}  // namespace zelmo
