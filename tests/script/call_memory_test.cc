// The counting allocator: what a call is charged for its blocks, whatever
// entry point made them.

#include "script/js/call_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

namespace zelmo::spidermonkey {
namespace {

constexpr int64_t kRoomy = int64_t{1} << 40;

// Every block of the test, allocated and freed while a call is accounted.
// The vector is made before the call so that its own buffer is not counted.
class Blocks {
 public:
  Blocks() { blocks_.reserve(4096); }
  void Keep(void* p) {
    ASSERT_NE(p, nullptr);
    blocks_.push_back(p);
  }
  // What the live blocks hold, as the allocator measures it.
  int64_t Usable() const {
    int64_t n = 0;
    for (void* p : blocks_) n += static_cast<int64_t>(malloc_usable_size(p));
    return n;
  }
  std::vector<void*>& all() { return blocks_; }
  void FreeAll() {
    for (void* p : blocks_) free(p);
    blocks_.clear();
  }

 private:
  std::vector<void*> blocks_;
};

// Odd sizes, small and large (mmapped) alike, through every entry point,
// grown and shrunk by realloc: the count always equals what the live blocks
// hold, and is back at zero once they are freed. Counting the size asked
// for one way and the usable size the other would drift here.
TEST(CallMemoryCount, MatchesTheLiveBlocksThroughEveryEntryPoint) {
  if (!CallMemory::Enforced()) GTEST_SKIP() << "no counting allocator here";
  Blocks blocks;
  CallMemory::Begin(kRoomy, nullptr, nullptr);
  for (int round = 0; round < 3; ++round) {
    for (size_t n : {1, 3, 17, 25, 127, 1001, 4095, 70001, 200003}) {
      blocks.Keep(malloc(n));
      blocks.Keep(calloc(3, n));
      blocks.Keep(aligned_alloc(64, (n + 63) / 64 * 64));
      blocks.Keep(memalign(256, n));
      blocks.Keep(valloc(n));
      blocks.Keep(pvalloc(n));
      void* p = nullptr;
      ASSERT_EQ(posix_memalign(&p, 32, n), 0);
      blocks.Keep(p);
      blocks.Keep(reallocarray(nullptr, 7, n));
      blocks.Keep(operator new(n));
      EXPECT_EQ(CallMemory::Count(), blocks.Usable()) << "size " << n;
    }
    // Each block grown and then shrunk in place or moved.
    for (void*& p : blocks.all()) {
      p = realloc(p, malloc_usable_size(p) * 3 + 5);
      ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(CallMemory::Count(), blocks.Usable());
    for (void*& p : blocks.all()) {
      p = realloc(p, malloc_usable_size(p) / 5 + 1);
      ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(CallMemory::Count(), blocks.Usable());
    blocks.FreeAll();
    EXPECT_EQ(CallMemory::Count(), 0) << "round " << round;
  }
  // realloc to zero frees.
  void* p = malloc(333);
  p = realloc(p, 0);
  free(p);
  EXPECT_EQ(CallMemory::End(), 0);
}

// Past the budget a large allocation is refused and the call is told once.
TEST(CallMemoryCount, RefusesLargeBlocksPastTheBudget) {
  if (!CallMemory::Enforced()) GTEST_SKIP() << "no counting allocator here";
  int told = 0;
  std::vector<void*> kept;
  kept.reserve(64);
  CallMemory::Begin(
      int64_t{1} << 20, [](void* n) { ++*static_cast<int*>(n); }, &told);
  void* big = nullptr;
  while ((big = malloc(kRefusableBytes + 3)) != nullptr) kept.push_back(big);
  EXPECT_TRUE(CallMemory::Exceeded());
  EXPECT_EQ(told, 1);
  EXPECT_LE(CallMemory::Count(), int64_t{1} << 20);
  EXPECT_EQ(aligned_alloc(64, kRefusableBytes * 2), nullptr);
  EXPECT_EQ(valloc(kRefusableBytes * 2), nullptr);
  for (void* p : kept) free(p);
  EXPECT_EQ(CallMemory::End(), 0);
}

}  // namespace
}  // namespace zelmo::spidermonkey
