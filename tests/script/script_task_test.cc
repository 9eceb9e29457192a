// What bounds a script beyond one call: a task's deadline, a runtime's share
// of its thread, the codes failures carry, and the prelude that bounds
// built-ins while leaving ordinary uses of them as they were.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "script/script_runtime.h"
#include "script/script_testing.h"
#include "script_test_util.h"

namespace zelmo {
namespace {

using namespace std::chrono_literals;
using testutil::kNine;
using testutil::kSeven;
using testutil::someState;

std::unique_ptr<ScriptRuntime> Compile(const std::string& canPlayBody) {
  auto rt = NewScriptRuntime("var calls = 0;\nfunction canPlay() { calls++; " +
                             canPlayBody +
                             " }\nfunction onPlayed() { return "
                             "{penaltyCards: calls}; }\n");
  EXPECT_TRUE(rt.ok()) << rt.error().message();
  return rt.ok() ? std::move(rt).value() : nullptr;
}

Status CanPlay(ScriptRuntime& rt) {
  return rt.CanPlay({kSeven}, kNine, someState()).second;
}

int64_t Calls(ScriptRuntime& rt) {
  return rt.OnPlayed({kSeven}, someState()).first.PenaltyCards;
}

class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::milliseconds limit)
      : previous_(SetScriptTimeLimitForTesting(limit)) {}
  ~TimeLimit() { (void)SetScriptTimeLimitForTesting(previous_); }

 private:
  std::chrono::milliseconds previous_;
};

TEST(TaskDeadline, CutsACallOffAndFailsTheRestAtOnce) {
  // The call's own limit is far away: only the deadline can end it.
  TimeLimit generous(10s);
  auto rt = Compile("for (;;) {}");
  ASSERT_TRUE(rt);
  {
    ScriptDeadline deadline(std::chrono::steady_clock::now() + 50ms);
    Status first = CanPlay(*rt);
    EXPECT_EQ(ScriptFaultOf(first), ScriptFault::kTimedOut);
    EXPECT_NE(first.message().find("its task's time is up"), std::string::npos)
        << first.message();
    Status second = CanPlay(*rt);
    EXPECT_EQ(ScriptFaultOf(second), ScriptFault::kTimedOut);
  }
  // Outside the task the runtime runs again: two calls ran canPlay, the
  // second was refused before it started, and this one reads the count.
  EXPECT_EQ(Calls(*rt), 1);
}

TEST(TaskDeadline, TheEarlierOfNestedDeadlinesHolds) {
  TimeLimit generous(10s);
  auto rt = Compile("for (;;) {}");
  ASSERT_TRUE(rt);
  ScriptDeadline outer(std::chrono::steady_clock::now() + 50ms);
  ScriptDeadline inner(std::chrono::steady_clock::now() + 1h);
  EXPECT_EQ(ScriptFaultOf(CanPlay(*rt)), ScriptFault::kTimedOut);
}

TEST(TimeShare, ARuntimeThatKeepsTimingOutIsThrottledAlone) {
  TimeLimit shortLimit(60ms);
  auto hog = Compile("for (;;) {}");
  auto quiet = Compile("return true;");
  ASSERT_TRUE(hog && quiet);
  // The burst allows a few cut-off calls; then the bucket is empty and
  // calls fail before they run, far more often than real time refills it.
  int throttled = 0;
  for (int i = 0; i < 20 && throttled == 0; ++i) {
    Status st = CanPlay(*hog);
    if (ScriptFaultOf(st) == ScriptFault::kThrottled) {
      ++throttled;
      EXPECT_EQ(st.message(),
                "script throttled: over its share of the rules thread");
    } else {
      EXPECT_EQ(ScriptFaultOf(st), ScriptFault::kTimedOut) << st.message();
    }
  }
  EXPECT_EQ(throttled, 1);
  EXPECT_TRUE(CanPlay(*quiet).ok());
}

TEST(TimeShare, SlowScriptsTogetherLeaveTheThreadToQuickOnes) {
  // Each slow table alone stays within its own share; together they would
  // hold the thread. Once the thread's bucket of slow time is spent they
  // wait, and a quick table's call still runs at once.
  std::vector<std::unique_ptr<ScriptRuntime>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(
        Compile("var t = Date.now(); while (Date.now() - t < 30) {} return "
                "true;"));
    ASSERT_TRUE(slow.back());
  }
  auto quick = Compile("return true;");
  ASSERT_TRUE(quick);
  int busy = 0;
  for (int round = 0; round < 10 && busy == 0; ++round) {
    for (auto& rt : slow) {
      Status st = CanPlay(*rt);
      if (ScriptFaultOf(st) == ScriptFault::kThrottled) {
        EXPECT_EQ(st.message(),
                  "script throttled: its thread is busy with slow scripts");
        ++busy;
      }
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_TRUE(CanPlay(*quick).ok());
}

struct FaultCase {
  const char* name;
  const char* script;
  ScriptFault fault;
};

TEST(Faults, EveryFailureCarriesItsCode) {
  const FaultCase kCases[] = {
      {"syntax error", "function canPlay( {", ScriptFault::kThrew},
      {"missing hook", "function canPlay() {}", ScriptFault::kRefused},
      {"top level over memory",
       "var a = new Uint8Array(1 << 30).fill(1);\n"
       "function canPlay() {} function onPlayed() {}",
       ScriptFault::kOverMemory},
      {"code from a string",
       "var f = Function('return 1');\n"
       "function canPlay() {} function onPlayed() {}",
       ScriptFault::kThrew},
  };
  for (const FaultCase& c : kCases) {
    auto rt = NewScriptRuntime(c.script);
    ASSERT_FALSE(rt.ok()) << c.name;
    EXPECT_EQ(static_cast<ScriptFault>(rt.error().code()), c.fault)
        << c.name << ": " << rt.error().message();
  }
  auto big = NewScriptRuntime(std::string(300 << 10, ' '));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(static_cast<ScriptFault>(big.error().code()),
            ScriptFault::kRefused);
}

TEST(Faults, ACallHeldByABuiltInSaysHowLong) {
  // Comparing a BigInt with a long numeric text parses the text without a
  // look at the interrupt; the call ends well after its limit.
  TimeLimit shortLimit(10ms);
  auto rt = Compile("return 1n == '9'.repeat(80000);");
  ASSERT_TRUE(rt);
  Status st = CanPlay(*rt);
  EXPECT_EQ(ScriptFaultOf(st), ScriptFault::kTimedOut);
  EXPECT_NE(st.message().find("script timed out after 10 ms (held "),
            std::string::npos)
      << st.message();
}

// Ordinary uses of the wrapped built-ins, each an expression that must be
// true.
TEST(Prelude, LeavesOrdinaryUsesAsTheyWere) {
  const char* kExpressions[] = {
      "/a(b)/.exec('xab')[1] === 'b'",
      "'a-b-c'.split(/-/).join('') === 'abc'",
      "'aXb'.replace(/x/i, 'y') === 'ayb'",
      "'a1b2'.replace(/\\d/g, function (d) { return d * 2; }) === 'a2b4'",
      "'abc'.match(/b/).index === 1",
      "'abc'.match('c').index === 2",
      "'abc'.search('b') === 1",
      "Array.from('a1b2'.matchAll(/\\d/g)).length === 2",
      "new RegExp('x', 'g').flags === 'g'",
      "RegExp('a') instanceof RegExp",
      "RegExp(/a/g).flags === 'g'",
      "(function () { var r = /a/g; r.test('aa'); return r.lastIndex; })() "
      "=== 1",
      "(function () { var r = /a/y; r.lastIndex = 1; return r.test('ba'); "
      "})()",
      "/a/.constructor === RegExp",
      "new (class extends RegExp {})('q').test('q')",
      "BigInt(12) + 1n === 13n",
      "BigInt('123456789012345678901234567890') % 7n === 0n",
      "(255n).toString(16) === 'ff'",
      "(2n ** 64n).toString() === '18446744073709551616'",
      "typeof BigInt(1) === 'bigint'",
      "Object(1n) instanceof BigInt",
      "new Intl.NumberFormat('en').format(1234n) === '1,234'",
      "(function () { var f = new Intl.NumberFormat('en'); return f.format "
      "=== f.format; })()",
      "Symbol.for('x') === Symbol.for('x')",
      "Symbol.keyFor(Symbol.for('y')) === 'y'",
  };
  for (const char* e : kExpressions) {
    auto rt = Compile(std::string("return ") + e + ";");
    ASSERT_TRUE(rt);
    auto [allowed, st] = rt->CanPlay({kSeven}, kNine, someState());
    EXPECT_TRUE(st.ok()) << e << ": " << st.message();
    EXPECT_TRUE(allowed) << e;
  }
}

}  // namespace
}  // namespace zelmo
