/*
 * Checks that ids are eight lowercase hex digits whose first digit, modulo the instance count,
 * tells which instance minted them. Random ids are minted in loops and read back through
 * InstanceOfID, so minting and routing are held to the same rule. The instance slot is parsed from
 * two strings, or loaded from the environment into state that generateID then uses. That state
 * outlives a test, so the test that changes it loads the default slot again at its end.
 */
#include "common/ids.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

namespace zelmo {
namespace {

// Uppercase is refused here as it is by InstanceOfID, which gives -1 for "A123abcd".
bool IsLowerHexID(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(GenerateIDTest, EightLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateID();
    ASSERT_TRUE(IsLowerHexID(id)) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u);  // random, so repeats are rare
}

// One instance keeps every digit random, the first one included.
TEST(GenerateIDTest, SingleInstanceUsesEveryFirstDigit) {
  std::set<char> first;
  for (int i = 0; i < 1000; ++i) first.insert(generateIDFor({0, 1})[0]);
  // With even draws, a given digit is missed a thousand times running with a chance of
  // (15/16)^1000, about 1 in 10^28, so this doesn't fail by bad luck.
  EXPECT_EQ(first.size(), 16u);
}

TEST(GenerateIDTest, EachInstanceMintsOnlyItsOwnIDs) {
  for (int count : {2, 3, 5, 7, 16}) {
    for (int index = 0; index < count; ++index) {
      std::set<char> first;
      std::set<std::string> seen;
      for (int i = 0; i < 300; ++i) {
        std::string id = generateIDFor({index, count});
        ASSERT_TRUE(IsLowerHexID(id)) << id;
        ASSERT_EQ(InstanceOfID(id, count), index)
            << "id: " << id << " index: " << index << " count: " << count;
        // The first digits are counted because instances can own unequal shares of the sixteen.
        // With count 3, index 0 owns 0, 3, 6, 9, c and f, which is (15 - 0) / 3 + 1 = 6, while
        // index 1 owns 1, 4, 7, a and d, which is 14 / 3 + 1 = 5.
        first.insert(id[0]);
        seen.insert(id);
      }
      // Every digit that routes here is used, not only the smallest.
      EXPECT_EQ(static_cast<int>(first.size()), (15 - index) / count + 1)
          << "index: " << index << " count: " << count;
      EXPECT_GT(seen.size(), 290u);
    }
  }
}

// The first digit decides, and a short id such as "9" is enough. f is 15, so with 3 instances it
// gives 15 % 3 = 0; a is 10, so with 4 it gives 2. An empty id or a first character that isn't a
// lowercase hex digit gives -1.
TEST(InstanceOfIDTest, Table) {
  struct Case {
    const char* id;
    int count;
    int want;
  };
  const Case kCases[] = {
      {"0123abcd", 1, 0},   {"f123abcd", 1, 0},  {"0123abcd", 3, 0},
      {"2123abcd", 3, 2},   {"f123abcd", 3, 0},  {"a123abcd", 4, 2},
      {"f123abcd", 16, 15}, {"9", 16, 9},        {"", 3, -1},
      {"A123abcd", 3, -1},  {"g123abcd", 3, -1}, {"-123abcd", 3, -1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(InstanceOfID(c.id, c.count), c.want)
        << "id: " << c.id << " count: " << c.count;
}

// An id minted for a shard routes to that shard (its value modulo the shard
// count) and to the minting instance, for every pairing of the two, and
// keeps the rest of its digits random.
TEST(GenerateIDTest, AnIDMintedOnAShardRoutesToItAndToItsInstance) {
  for (int count : {1, 3, 16}) {
    for (int shards : {1, 3, 4, 7, 16}) {
      for (int index = 0; index < count; index += 2) {
        for (int shard = 0; shard < shards; ++shard) {
          std::set<std::string> seen;
          for (int i = 0; i < 40; ++i) {
            const std::string id = generateIDOn({index, count}, shard, shards);
            ASSERT_TRUE(IsLowerHexID(id)) << id;
            // The shard comes from the whole value and the instance from the top digit, so one id
            // can satisfy both. "20000001" belongs to instance 2 of 16 and, with 4 shards, to
            // shard 1.
            const unsigned long v = std::stoul(id, nullptr, 16);
            EXPECT_EQ(static_cast<int>(v % shards), shard) << id;
            EXPECT_EQ(InstanceOfID(id, count), index) << id;
            seen.insert(id);
          }
          EXPECT_GT(seen.size(), 35u);
        }
      }
    }
  }
}

// Whitespace round a number is dropped, and empty text takes the default, index 0 or count 1.
TEST(ParseInstanceSlotTest, Accepted) {
  struct Case {
    const char* index;
    const char* count;
    int wantIndex;
    int wantCount;
  };
  const Case kCases[] = {
      {"", "", 0, 1},  {"0", "1", 0, 1},     {" 2 ", "\t3\n", 2, 3},
      {"", "4", 0, 4}, {"15", "16", 15, 16}, {"0", "", 0, 1},
  };
  for (const Case& c : kCases) {
    Result<InstanceSlot> s = ParseInstanceSlot(c.index, c.count);
    // The assert ends the test on a refusal, so s-> is used only on an accepted result.
    ASSERT_TRUE(s.ok()) << c.index << "/" << c.count << ": "
                        << s.error().message();
    EXPECT_EQ(s->index, c.wantIndex) << c.index << "/" << c.count;
    EXPECT_EQ(s->count, c.wantCount) << c.index << "/" << c.count;
  }
}

// The index's range follows from the count: 3 instances allow 0 to 2, so "3" is refused. Whole
// messages are compared, so a change of wording has to be made here too.
TEST(ParseInstanceSlotTest, Refused) {
  struct Case {
    const char* index;
    const char* count;
    const char* want;
  };
  const Case kCases[] = {
      {"", "0",
       "ZELMO_INSTANCES must be a whole number from 1 to 16, not \"0\""},
      {"", "17",
       "ZELMO_INSTANCES must be a whole number from 1 to 16, not \"17\""},
      {"", "two",
       "ZELMO_INSTANCES must be a whole number from 1 to 16, not \"two\""},
      {"", "2.5",
       "ZELMO_INSTANCES must be a whole number from 1 to 16, not \"2.5\""},
      {"3", "3",
       "ZELMO_INSTANCE must be a whole number from 0 to 2 (ZELMO_INSTANCES is "
       "3), not \"3\""},
      {"-1", "3",
       "ZELMO_INSTANCE must be a whole number from 0 to 2 (ZELMO_INSTANCES is "
       "3), not \"-1\""},
      // An index without a count is refused rather than taken as the
      // default single instance.
      {"1", "",
       "ZELMO_INSTANCE must be a whole number from 0 to 0 (ZELMO_INSTANCES is "
       "1), not \"1\""},
      {"0x1", "4",
       "ZELMO_INSTANCE must be a whole number from 0 to 3 (ZELMO_INSTANCES is "
       "4), not \"0x1\""},
  };
  for (const Case& c : kCases) {
    Result<InstanceSlot> s = ParseInstanceSlot(c.index, c.count);
    ASSERT_FALSE(s.ok()) << c.index << "/" << c.count;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(LoadInstanceSlotTest, TheEnvironmentSetsWhatGenerateIDMints) {
  ::setenv("ZELMO_INSTANCE", "1", 1);
  ::setenv("ZELMO_INSTANCES", "3", 1);
  ASSERT_TRUE(LoadInstanceSlot().ok());
  EXPECT_EQ(CurrentInstanceSlot().index, 1);
  EXPECT_EQ(CurrentInstanceSlot().count, 3);
  // generateID takes no slot, so it has to use the loaded one. For index 1 of 3 the first digit is
  // then 1, 4, 7, a or d.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(InstanceOfID(generateID(), 3), 1);

  // A refused setting leaves the slot as it was.
  ::setenv("ZELMO_INSTANCES", "20", 1);
  EXPECT_FALSE(LoadInstanceSlot().ok());
  EXPECT_EQ(CurrentInstanceSlot().count, 3);

  ::unsetenv("ZELMO_INSTANCE");
  ::unsetenv("ZELMO_INSTANCES");
  // With both variables gone this loads the default slot, so that later tests in the process don't
  // mint as instance 1 of 3.
  ASSERT_TRUE(LoadInstanceSlot().ok());
  EXPECT_EQ(CurrentInstanceSlot().index, 0);
  EXPECT_EQ(CurrentInstanceSlot().count, 1);
}

}  // namespace
}  // namespace zelmo
