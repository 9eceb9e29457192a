#include "common/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace zelmo {
namespace {

TEST(GenerateIDTest, EightLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u);  // random, so repeats are rare
}

}  // namespace
}  // namespace zelmo
