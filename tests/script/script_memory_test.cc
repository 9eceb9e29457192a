// Memory bounds of script calls: what one call may allocate, what a runtime
// may keep between calls, and the size of a script text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "script/script_runtime.h"
#include "script/script_testing.h"
#include "script_test_util.h"

namespace zelmo {
namespace {

using testutil::kNine;
using testutil::kSeven;
using testutil::someState;
constexpr char kTooMuch[] = "script exceeded memory limit";

// Sets the memory bounds for one test and puts back the ones it replaced.
class MemoryLimits {
 public:
  MemoryLimits(int64_t call, int64_t keep)
      : previous_(SetScriptMemoryLimitsForTesting({call, keep})) {}
  ~MemoryLimits() { (void)SetScriptMemoryLimitsForTesting(previous_); }
  MemoryLimits(const MemoryLimits&) = delete;
  MemoryLimits& operator=(const MemoryLimits&) = delete;

 private:
  ScriptMemoryLimits previous_;
};

// The bounds below are counted in the process allocator, which sanitizer
// builds do not have.
#define SKIP_UNLESS_MEMORY_IS_COUNTED()   \
  if (!ScriptMemoryIsCountedForTesting()) \
  GTEST_SKIP() << "allocations are not counted in this build"

std::unique_ptr<ScriptRuntime> mustCompile(const std::string& source) {
  auto rt = NewScriptRuntime(source);
  EXPECT_TRUE(rt.ok()) << rt.error().message() << "\nsource: " << source;
  if (!rt.ok()) return nullptr;
  return std::move(rt).value();
}

// canPlay runs body; onPlayed reports the global counter `calls`.
std::string canPlayDoing(const std::string& body) {
  return "var keep = [], calls = 0;\n"
         "function canPlay(cards, top, state) { calls++; " +
         body +
         " }\n"
         "function onPlayed() { return { penaltyCards: calls }; }\n";
}

// A test that changes the bounds inside another's puts back the outer
// bounds, not the defaults.
TEST(CallMemory, NestedBoundsPutBackTheOuterOnes) {
  const ScriptMemoryLimits kOuter = {int64_t{1} << 20, int64_t{2} << 20};
  MemoryLimits outer(kOuter.callBytes, kOuter.keepBytes);
  { MemoryLimits inner(int64_t{8} << 20, int64_t{32} << 20); }
  ScriptMemoryLimits now = SetScriptMemoryLimitsForTesting(kOuter);
  EXPECT_EQ(now.callBytes, kOuter.callBytes);
  EXPECT_EQ(now.keepBytes, kOuter.keepBytes);
}

// Built-in calls on huge values never check the time limit; with the
// default budget each fails at its first big allocation.
TEST(CallMemory, HugeBuiltInCallsFailAtTheirAllocation) {
  SKIP_UNLESS_MEMORY_IS_COUNTED();
  const char* bodies[] = {
      "return '\\u1e9b\\u0323'.repeat(2**27).normalize('NFKC').length;",
      "return 'x'.repeat(2**30-2).toUpperCase().length;",
      "var a = 'x'.repeat(2**28); return a.localeCompare(a + 'y');",
      "return 'x'.repeat(2**30-2).indexOf('y');",
      "return JSON.stringify(new Array(1e7).fill(12345)).length;",
      "return new Uint8Array(2**31-8).fill(1).length;",
      "return [].concat(new Array(1e7).fill(0)).length;",
  };
  for (const char* body : bodies) {
    auto rt = mustCompile(canPlayDoing(body));
    ASSERT_TRUE(rt) << body;
    auto [ok, st] = rt->CanPlay({kSeven}, kNine, someState());
    EXPECT_FALSE(ok) << body;
    EXPECT_EQ(st.message(), kTooMuch) << body;
    // The runtime goes on.
    auto [res, st2] = rt->OnPlayed({kSeven}, someState());
    EXPECT_TRUE(st2.ok()) << body << ": " << st2.message();
    EXPECT_EQ(res.PenaltyCards, 1) << body;
  }
}

// The budget is the setting: just under it passes, just over it fails. It
// bounds what the call allocates: memory that only the collector frees
// later is not given back to the call.
TEST(CallMemory, TheBudgetIsTheSetting) {
  SKIP_UNLESS_MEMORY_IS_COUNTED();
  MemoryLimits limits(int64_t{1} << 20, int64_t{16} << 20);
  struct Case {
    const char* body;
    const char* want;  // "" for success
  } cases[] = {
      {"return new Uint8Array(700 << 10).length > 0;", ""},
      {"return new Uint8Array(1100 << 10).length > 0;", kTooMuch},
      {"for (var i = 0; i < 20; i++) new Uint8Array(600 << 10); return "
       "true;",
       kTooMuch},
      {"for (var i = 0; i < 200; i++) JSON.stringify({i: i, a: [1, 2, 3]}); "
       "return true;",
       ""},
      {"var a = []; for (var i = 0; i < 4; i++) a.push(new Uint8Array(300 "
       "<< 10)); return true;",
       kTooMuch},
      {"return 'x'.repeat(1 << 21).toUpperCase().length > 0;", kTooMuch},
  };
  for (const Case& c : cases) {
    auto rt = mustCompile(canPlayDoing(c.body));
    ASSERT_TRUE(rt) << c.body;
    auto [ok, st] = rt->CanPlay({kSeven}, kNine, someState());
    EXPECT_EQ(st.message(), c.want) << c.body;
    EXPECT_EQ(ok, *c.want == '\0') << c.body;
  }
}

TEST(KeepMemory, RuntimeKeepingTooMuchIsReplacedByAFreshOne) {
  SKIP_UNLESS_MEMORY_IS_COUNTED();
  MemoryLimits limits(int64_t{1} << 20, int64_t{2} << 20);
  struct Case {
    const char* name;
    const char* body;  // keeps more with every call
  } cases[] = {
      {"typed arrays",
       "keep.push(new Uint8Array(400 << 10).fill(1)); "
       "return true;"},
      {"linked objects",
       "for (var i = 0; i < 20000; i++) keep = {next: keep, i: i}; return "
       "true;"},
      {"small objects",
       "for (var i = 0; i < 8000; i++) keep.push({i: i}); return true;"},
      {"strings",
       "keep.push(('s'.repeat(200 << 10) + calls).toUpperCase()); return "
       "true;"},
  };
  for (const Case& c : cases) {
    auto rt = mustCompile(canPlayDoing(c.body));
    ASSERT_TRUE(rt) << c.name;
    std::string first_error;
    int failed_at = 0;
    for (int call = 1; call <= 40 && failed_at == 0; ++call) {
      auto [ok, st] = rt->CanPlay({kSeven}, kNine, someState());
      if (!st.ok()) {
        first_error = st.message();
        failed_at = call;
        EXPECT_FALSE(ok) << c.name;
      }
    }
    EXPECT_EQ(first_error, kTooMuch) << c.name;
    EXPECT_GT(failed_at, 1) << c.name;
    // The fresh runtime runs the same script from its start: its counter
    // begins again.
    EXPECT_EQ(rt->Source(), canPlayDoing(c.body)) << c.name;
    auto [res, st] = rt->OnPlayed({kSeven}, someState());
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(res.PenaltyCards, 0) << c.name;
    auto [ok, st2] = rt->CanPlay({kSeven}, kNine, someState());
    EXPECT_TRUE(st2.ok()) << c.name << ": " << st2.message();
  }
}

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// With the default bounds: the memory of a replaced runtime goes back to
// the system, not only to the allocator.
TEST(KeepMemory, ReplacementGivesTheMemoryBack) {
  SKIP_UNLESS_MEMORY_IS_COUNTED();
  auto rt = mustCompile(
      canPlayDoing("keep.push(new Uint8Array(3 << 20).fill(1)); return true;"));
  ASSERT_TRUE(rt);
  long before = residentKb();
  long peak = before;
  int calls = 0;
  Status st;
  while (st.ok() && calls < 40) {
    st = rt->CanPlay({kSeven}, kNine, someState()).second;
    ++calls;
    if (st.ok()) peak = std::max(peak, residentKb());
  }
  EXPECT_EQ(st.message(), kTooMuch);
  EXPECT_GT(peak - before, 12 * 1024) << "kept only " << peak - before;
  long after = residentKb();
  EXPECT_LT(after - before, 6 * 1024)
      << "before " << before << " KB, peak " << peak << " KB, after " << after
      << " KB";
}

// Garbage is not kept memory: a script that allocates and drops a lot in
// every call is never replaced.
TEST(KeepMemory, GarbageIsNotCounted) {
  MemoryLimits limits(int64_t{2} << 20, int64_t{2} << 20);
  auto rt = mustCompile(
      canPlayDoing("var junk = []; for (var i = 0; i < 3; i++) junk.push(new "
                   "Uint8Array(400 << 10), 'j'.repeat(100 << 10) + i, {i: i}); "
                   "keep[0] = junk.length; return true;"));
  ASSERT_TRUE(rt);
  for (int call = 1; call <= 60; ++call) {
    auto [ok, st] = rt->CanPlay({kSeven}, kNine, someState());
    ASSERT_TRUE(st.ok()) << "call " << call << ": " << st.message();
  }
  auto [res, st] = rt->OnPlayed({kSeven}, someState());
  EXPECT_EQ(res.PenaltyCards, 60);
}

// What the top level keeps counts too: such a script never makes a runtime.
// The highest resident size since the last ResetPeakResident, in KB.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The script's own objects live in the collected heap, which the counting
// allocator does not see: its growth during a call counts against the same
// budget, in every build, while garbage the collector can take does not.
TEST(CallHeap, ObjectsBuiltInOneCallAreCutForMemory) {
  MemoryLimits limits(int64_t{1} << 20, int64_t{16} << 20);
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // "" for success
  } cases[] = {
      {"linked objects", "for (;;) keep = {next: keep, a: 1, b: 2, c: 3};",
       kTooMuch},
      {"closures",
       "var f = null; for (;;) { let g = f; f = function() { return g; }; }",
       kTooMuch},
      {"arrays of arrays", "for (;;) keep = [keep, [keep], [[keep]]];",
       kTooMuch},
      // Objects that outlive a minor collection and die later: megabytes
      // of tenured garbage, collected instead of cut.
      {"tenured garbage",
       "var ring = new Array(20000); for (var i = 0; i < 1000000; i++) "
       "ring[i % 20000] = {i: i}; return true;",
       ""},
  };
  for (const Case& c : cases) {
    auto rt = mustCompile(canPlayDoing(c.body));
    ASSERT_TRUE(rt) << c.name;
    const long before = residentKb();
    ResetPeakResident();
    auto [ok, st] = rt->CanPlay({kSeven}, kNine, someState());
    const long grewKb = peakResidentKb() - before;
    EXPECT_EQ(st.message(), c.want) << c.name;
    EXPECT_EQ(ok, *c.want == '\0') << c.name;
    // Unbounded, each building case grows the process by hundreds of
    // megabytes before its time is up. Sanitizer builds pay their own
    // overhead on every block and are not measured.
    if (ScriptMemoryIsCountedForTesting()) {
      EXPECT_LT(grewKb, 48 << 10) << c.name;
    }
    std::printf("%s: resident peaked %ld KB above its start\n", c.name, grewKb);
    // The runtime goes on.
    auto [res, st2] = rt->OnPlayed({kSeven}, someState());
    EXPECT_TRUE(st2.ok()) << c.name << ": " << st2.message();
  }
}

TEST(KeepMemory, TopLevelKeepingTooMuchIsRefused) {
  SKIP_UNLESS_MEMORY_IS_COUNTED();
  MemoryLimits limits(int64_t{1} << 20, int64_t{2} << 20);
  auto rt = NewScriptRuntime(
      "var keep = []; for (var i = 0; i < 4; i++) keep.push(new "
      "Uint8Array(900 << 10));\n"
      "function canPlay() { return true; }\n"
      "function onPlayed() { return {}; }");
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().message(),
            "script compile error: script exceeded memory limit");
}

TEST(ScriptSize, TextsAbove256KBAreRefused) {
  const std::string functions =
      "function canPlay() { return true; }\n"
      "function onPlayed() { return {}; }\n";
  auto padded = [&](size_t total) {
    std::string s = functions + "//";
    s.resize(total, 'p');
    return s;
  };
  auto at_cap = NewScriptRuntime(padded(256 << 10));
  EXPECT_TRUE(at_cap.ok()) << at_cap.error().message();
  auto over = NewScriptRuntime(padded((256 << 10) + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "script too large");
}

// The runtimes of the process share one bound on what they keep: past it
// the runtime that grows is started over, and a new script is refused.
TEST(KeepTotal, PastTheTotalTheGrowingRuntimeStartsOverAndNewScriptsWait) {
  SKIP_UNLESS_MEMORY_IS_COUNTED();
  const int64_t previous = SetScriptKeepTotalForTesting(int64_t{20} << 20);
  auto hoarder = [] {
    return mustCompile(
        canPlayDoing("keep.push(new Uint8Array(3 << 20).fill(1)); return "
                     "true;"));
  };
  auto a = hoarder();
  auto b = hoarder();
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->CanPlay({kSeven}, kNine, someState()).second.ok()) << i;
  }
  // 15 MB kept by a; b's second 3 MB takes the process past 20 MB.
  EXPECT_TRUE(b->CanPlay({kSeven}, kNine, someState()).second.ok());
  Status over = b->CanPlay({kSeven}, kNine, someState()).second;
  EXPECT_EQ(ScriptFaultOf(over), ScriptFault::kOverMemory) << over.message();
  // b started over (its counter with it); a kept everything.
  EXPECT_EQ(b->OnPlayed({kSeven}, someState()).first.PenaltyCards, 0);
  EXPECT_EQ(a->OnPlayed({kSeven}, someState()).first.PenaltyCards, 5);

  // With the total below what a keeps, new scripts wait; the standard
  // rules do not.
  (void)SetScriptKeepTotalForTesting(int64_t{10} << 20);
  auto refused = NewScriptRuntime(canPlayDoing("return true;"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(static_cast<ScriptFault>(refused.error().code()),
            ScriptFault::kOverMemory);
  EXPECT_NE(refused.error().message().find("memory is full"),
            std::string::npos);
  EXPECT_TRUE(NewScriptRuntime(std::string(StandardRulesScript)).ok());
  a.reset();
  EXPECT_TRUE(NewScriptRuntime(canPlayDoing("return true;")).ok());
  (void)SetScriptKeepTotalForTesting(previous);
}

}  // namespace
}  // namespace zelmo
