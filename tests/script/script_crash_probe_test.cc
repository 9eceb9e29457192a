// Crash probes: scripts that once ended the whole process, or held its
// thread for seconds, through a refused allocation on a path the engine
// cannot survive, a refused allocation of the server's own, or a built-in
// that never looks at the interrupt. Each row runs in a child process of
// its own, so that a crash fails that row alone; the child reports how the
// call ended. The memory budget is counted only in the normal build (not
// under sanitizers), which is the build these rows are for.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hostile/hostile_script.h"
#include "script/script_engine.h"
#include "script/script_runtime.h"
#include "script/script_testing.h"
#include "script_test_util.h"

namespace zelmo {
namespace {

using zelmo_e2e::Hook;
using zelmo_e2e::ScriptFor;

// Feeds a table of scripts through a fork, a pipe and a verdict. Check hands a row and a budget to
// RunInChild, which forks; the child goes into RunChild, loads the script, calls its hook and
// writes one report to the pipe. The parent drains the pipe up to a deadline, reaps the child and
// turns both the exit status and the report into an Outcome. Check first demands a normal exit and
// only then looks at the error text. A budget of 0 means that the limits are left as they are.
struct Probe {
  const char* name;
  // Decides both how ScriptFor builds the source and what RunChild calls: kTopLevel stops after
  // loading, kCanPlay calls CanPlay, and any other value goes to OnPlayed.
  Hook hook;
  const char* body;
  // What the call's error must contain; "" when it must succeed, "*" for
  // any outcome but a crash.
  const char* expect;
};

// Matched as a substring, so the error may say more before and after it.
constexpr char kTooLarge[] = "too large";

// Names must stay distinct even after RowName has replaced their punctuation, since gtest refuses
// duplicate parameter names. The rows hold bare pointers to string literals, so copies of a Probe
// stay valid.
const std::vector<Probe>& Probes() {
  // The sizes come from repeat counts: '(?:a|b)' is 7 characters, so 2e5 repeats make a pattern of
  // 1,400,000 characters, while the "largest RegExp" row stays at 28,000. The row that shares one
  // 1024-card list builds only 1024 card objects, yet still presents 1,048,576 entries to whoever
  // reads the hands.
  static const std::vector<Probe> kProbes = {
      // The server's own result lists, 1024 hands of 1024 cards.
      {"hands of 1024 x 1024 cards", Hook::kOnPlayed,
       "var h = []; for (var i = 0; i < 1024; i++) { var c = []; "
       "for (var j = 0; j < 1024; j++) c.push({suit: 'hearts', value: '7'}); "
       "h.push(c); } return {playerHands: h};",
       "*"},
      {"1024 hands of one 1024-card list", Hook::kOnPlayed,
       "var c = []; for (var j = 0; j < 1024; j++) c.push({suit: 'hearts', "
       "value: '7'}); var h = []; for (var i = 0; i < 1024; i++) h.push(c); "
       "return {playerHands: h};",
       "*"},
      {"deck of 1024 cards", Hook::kOnPlayed,
       "var d = []; for (var j = 0; j < 1024; j++) d.push({suit: 'hearts', "
       "value: '7'}); return {deck: d, playerHands: [d, d, d]};",
       "*"},
      {"RegExp of (?:a|b) x 2e5", Hook::kCanPlay,
       "return new RegExp('(?:a|b)'.repeat(2e5)).test('a');", kTooLarge},
      {"RegExp of (?:a|b) x 2e5 at top level", Hook::kTopLevel,
       "new RegExp('(?:a|b)'.repeat(2e5)).test('a');", kTooLarge},
      {"String match of (?:a|b) x 2e5", Hook::kCanPlay,
       "return 'a'.match('(?:a|b)'.repeat(2e5)) !== null;", kTooLarge},
      {"String search of (?:a|b) x 2e5", Hook::kCanPlay,
       "return 'a'.search('(?:a|b)'.repeat(2e5)) >= 0;", kTooLarge},
      {"RegExp compile of (?:a|b) x 2e5", Hook::kCanPlay,
       "return /a/.compile('(?:a|b)'.repeat(2e5)).test('a');", kTooLarge},
      {"largest RegExp", Hook::kCanPlay,
       "var re = new RegExp('(?:a|b)'.repeat(4000)); "
       "return re.test('ab');",
       "*"},
      {"RegExp in Function", Hook::kCanPlay,
       "var src = 'return /' + '(?:a|b)'.repeat(8000) + '/.test(\"a\")'; "
       "return new Function(src)();",
       "*"},
      {"regexp literals", Hook::kCanPlay,
       "return /^(?:[a-z]+|\\d{1,3}|(?:x|y)*)+$/.test('abc123') && "
       "'a-b-c'.split(/-/).length === 3 && 'aXb'.replace(/x/i, 'y') === "
       "'ayb';",
       "*"},
      {"nested counted repeats", Hook::kCanPlay,
       "return new RegExp('((((a{0,9999}){0,9999}){0,9999}){0,9999})'"
       ".repeat(20)).test('a'.repeat(1000) + 'b');",
       "*"},
      {"backtracking over 1 MB", Hook::kCanPlay,
       "return /(a|b)*c/.test('ab'.repeat(5e5));", "*"},
      {"Function of 1 MB", Hook::kCanPlay,
       "return new Function('var a = 1;'.repeat(1e5))() === undefined;", "*"},
      {"eval of many functions", Hook::kCanPlay,
       "return eval('(function(){' + 'function f(){return 1}'.repeat(5e4) "
       "+ '})') !== null;",
       "*"},
      {"JSON.parse of 1e6 items", Hook::kCanPlay,
       "return JSON.parse('[' + '1,'.repeat(1e6) + '1]').length > 0;", "*"},
      {"JSON.stringify deep", Hook::kCanPlay,
       "var o = {}; for (var i = 0; i < 1e5; i++) o = {o: o}; return "
       "JSON.stringify(o).length > 0;",
       "*"},
      {"join of 1e6 strings", Hook::kCanPlay,
       "return new Array(1e6).fill('abcdefgh').join('-').length > 0;", "*"},
      {"Intl", Hook::kCanPlay,
       "return new Intl.NumberFormat('de-DE').format(1234.5) + "
       "new Intl.DateTimeFormat('en-US').format(0) + "
       "new Intl.Collator('fr').compare('a', 'b') + "
       "(12345.678).toLocaleString('ja-JP') !== '';",
       "*"},
      {"Symbol.for of 1 MB keys", Hook::kCanPlay,
       "for (var i = 0; i < 100; i++) keep.push(Symbol.for(i + "
       "'x'.repeat(1e6))); return true;",
       "*"},
      {"1e6 properties", Hook::kCanPlay,
       "var o = {}; for (var i = 0; i < 1e6; i++) o['k' + i] = i; return "
       "true;",
       "*"},
      {"WebAssembly module", Hook::kCanPlay,
       "return typeof WebAssembly === 'undefined' || new "
       "WebAssembly.Module(new Uint8Array([0,97,115,109,1,0,0,0])) !== null;",
       "*"},
      {"WebAssembly.Memory of 1000 pages", Hook::kCanPlay,
       "return typeof WebAssembly === 'undefined' || new "
       "WebAssembly.Memory({initial: 1000}).buffer.byteLength > 0;",
       "*"},
      {"sort of 1e6 numbers", Hook::kCanPlay,
       "var a = []; for (var i = 0; i < 1e6; i++) a.push((i * 7919) % 1e6); "
       "return a.sort(function (x, y) { return x - y; })[0] === 0;",
       "*"},
      {"flat of deep array", Hook::kCanPlay,
       "var a = []; for (var i = 0; i < 1e5; i++) a = [a, i]; return "
       "a.flat(Infinity).length > 0;",
       "*"},
      {"error stacks", Hook::kCanPlay,
       "function r(n) { return n ? r(n - 1) : new Error('x'); } "
       "for (var i = 0; i < 100; i++) keep.push(r(1000).stack); return true;",
       "*"},
      {"Map of 1e6 keys", Hook::kCanPlay,
       "var m = new Map(); for (var i = 0; i < 1e6; i++) m.set('k' + i, i); "
       "return m.size > 0;",
       "*"},
      {"1e5 promises", Hook::kCanPlay,
       "var p = Promise.resolve(); for (var i = 0; i < 1e5; i++) p = "
       "p.then(function () { keep.push([1, 2, 3]); }); return true;",
       "*"},
      {"function source of 1 MB", Hook::kTopLevel,
       "var f = new Function('return \"' + 'x'.repeat(1 << 20) + '\"'); var "
       "s = f.toString() + f.toString();",
       "*"},
      {"BigInt of 300,000 digits", Hook::kCanPlay,
       "return BigInt('9'.repeat(300000)) > 0n;", kTooLarge},
      {"BigInt toString of 2**1e6", Hook::kCanPlay,
       "return (2n ** 1000000n).toString().length > 0;", kTooLarge},
      {"Intl format of a huge BigInt", Hook::kCanPlay,
       "var b = (1n << 999999n) + 1n; return new "
       "Intl.NumberFormat('en').format(b).length > 0;",
       kTooLarge},
      {"BigInt toLocaleString of 2**999999", Hook::kCanPlay,
       "return ((1n << 999999n) + 1n).toLocaleString().length > 0;", kTooLarge},
      {"BigInt concatenated to a text", Hook::kCanPlay,
       "return ('' + ((1n << 999999n) + 1n)).length > 0;", "*"},
      {"BigInt literal of 200,000 digits", Hook::kTopLevel, "",
       "BigInt literal of more than"},
      // Known to hold its thread for seconds still: the text is parsed
      // without a bound on this path (a comparison with a text).
      {"BigInt compared with a text of 300,000 digits", Hook::kCanPlay,
       "return 1n == '9'.repeat(300000);", "*"},
      {"BigInt in a template literal", Hook::kCanPlay,
       "return `${(1n << 999999n) + 1n}`.length > 0;", "*"},
      {"BigInt of 300,000 digits at top level", Hook::kTopLevel,
       "var b = BigInt('9'.repeat(300000));", kTooLarge},
      {"BigInt arithmetic at the digit bound", Hook::kCanPlay,
       "var b = 2n ** 60000n; for (var i = 0; i < 50; i++) b = b * b % (2n "
       "** 60000n - 1n) + 7n; return b.toString(16).length > 0;",
       "*"},
      {"BigInt parse of 1e7 zeros", Hook::kCanPlay,
       "return BigInt('0'.repeat(1e7) + '1') === 1n;", "*"},
      {"String repeat to 2**30", Hook::kCanPlay,
       "return 'ab'.repeat(2**29 - 1).length > 0;", "*"},
      {"padStart to 2**30", Hook::kCanPlay,
       "return 'x'.padStart(2**30 - 2, 'ab').length > 0;", "*"},
      {"typed array sort of 1e7", Hook::kCanPlay,
       "return new Float64Array(1e7).sort().length > 0;", "*"},
      {"parseFloat of 1e7 digits", Hook::kCanPlay,
       "return parseFloat('1'.repeat(1e7)) > 0;", "*"},
      {"Number toString radix of 1e308", Hook::kCanPlay,
       "var s = ''; for (var i = 0; i < 1e4; i++) s = (1e308).toString(3); "
       "return s.length > 0;",
       "*"},
  };
  return kProbes;
}

struct Outcome {
  // While this is false, held_ms and error may still hold their defaults, because a child that
  // died early wrote no report.
  bool exited = false;  // ended by itself, with status 0
  std::string how;      // the signal or exit status otherwise
  double held_ms = 0;   // the longest call
  std::string error;    // the call's error text, "" on success
};

// In the child: runs the probe and writes "held_ms\nerror" to fd.
[[noreturn]] void RunChild(const Probe& p, int64_t budget, int fd) {
  // Built after the fork, so each row starts with an engine of its own.
  ScriptEngine engine;
  if (budget > 0) {
    // The setter takes both fields at once. This first call is made to obtain was, whose keepBytes
    // the second call passes on beside the same budget.
    ScriptMemoryLimits was = SetScriptMemoryLimitsForTesting({budget, 0});
    (void)SetScriptMemoryLimitsForTesting({budget, was.keepBytes});
  }
  (void)NewScriptRuntime(
      "function canPlay() { return true; } function onPlayed() { return {}; "
      "}");
  std::string body = p.body;
  // The table holds only literals, so the 200,000 digits are put together here. The row is found
  // by its name: rename it in both places, or its empty body is what runs.
  if (std::string(p.name) == "BigInt literal of 200,000 digits") {
    body = "var b = " + std::string(200000, '9') + "n;";
  }
  std::string source = ScriptFor(p.hook, body);
  // Started after the throwaway runtime and the source text are made, so neither counts towards
  // the load time.
  const auto t0 = std::chrono::steady_clock::now();
  auto made = NewScriptRuntime(source);
  // Load time; this is what gets reported for top-level rows and for scripts that fail to load.
  double held = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
  std::string error;
  if (!made.ok()) {
    // A script that failed to load has no runtime to call, so the load error is the row's result.
    error = made.error().message();
  } else if (p.hook != Hook::kTopLevel) {
    const GameScriptState state = testutil::someState();
    const auto t1 = std::chrono::steady_clock::now();
    // Only the status half of the returned pair is kept. A canPlay that answers false is therefore
    // still a success; the rows test survival and errors, not answers.
    Status st = p.hook == Hook::kCanPlay
                    ? (*made)
                          ->CanPlay({testutil::kSeven}, testutil::kNine, state)
                          .second
                    : (*made)->OnPlayed({testutil::kSeven}, state).second;
    // Replaces the load time, so a row with a hook reports the hook call alone.
    held = std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now() - t1)
               .count();
    error = st.message();
  }
  // std::to_string writes a plain decimal without a newline, so the first newline ends the number
  // even if the error text has several lines.
  std::string report = std::to_string(held) + "\n" + error;
  (void)!::write(fd, report.data(), report.size());
  ::close(fd);
  // _exit flushes no stdio buffers and runs no destructors or exit handlers, hence the explicit
  // flush. It also keeps the child from returning into the test runner it was forked from.
  std::fflush(nullptr);
  ::_exit(0);
}

// The pipe is read to its end before waitpid: waiting first could block forever, with the child
// stuck writing a report larger than the pipe holds.
Outcome RunInChild(const Probe& p, int64_t budget) {
  Outcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.how = "no pipe";
    return out;
  }
  std::fflush(nullptr);  // the child must not write out the parent's buffer
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Does not return, so everything below runs in the parent only.
    RunChild(p, budget, fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // Far longer than any bounded call; a hung child is killed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd pfd{fds[0], POLLIN, 0};
    // Recomputed on each pass, so a report arriving in pieces cannot stretch the limit: after 45
    // s, poll gets at most 15,000 ms.
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count());
    // The sign is tested first because poll takes a negative timeout as "wait forever".
    if (ms <= 0 || ::poll(&pfd, 1, ms) <= 0) {
      ::kill(pid, SIGKILL);
      out.how = "hung";
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file comes once no write end is open, which is why the parent closes its own copy. A
    // crashed child ends the loop this way too; waitpid then tells the cases apart.
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the deadline keeps "hung" instead of being reported as ended by SIGKILL.
  if (out.how.empty()) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      out.exited = true;
    } else if (WIFSIGNALED(status)) {
      out.how = std::string("signal ") + strsignal(WTERMSIG(status));
    } else {
      out.how = "exit " + std::to_string(WEXITSTATUS(status));
    }
  }
  size_t nl = report.find('\n');
  // "12.500000\ntoo large" becomes 12.5 and "too large". Without a newline the defaults stay.
  if (nl != std::string::npos) {
    out.held_ms = std::atof(report.substr(0, nl).c_str());
    out.error = report.substr(nl + 1);
  }
  return out;
}

class CrashProbe : public testing::TestWithParam<Probe> {};

// The line is printed before any assertion, so timings appear for failing rows as well.
void Check(const Probe& p, int64_t budget, const char* variant) {
  Outcome o = RunInChild(p, budget);
  std::printf(
      "  %-44s %-12s held %8.1f ms  %s\n", p.name, variant, o.held_ms,
      o.exited ? (o.error.empty() ? "ok" : o.error.c_str()) : o.how.c_str());
  ASSERT_TRUE(o.exited) << p.name << " (" << variant << "): " << o.how;
  const std::string expect = p.expect;
  // With a smaller budget the memory error may come before the expected one, so only survival is
  // checked there.
  if (expect == "*" || budget > 0) return;
  if (expect.empty()) {
    EXPECT_EQ(o.error, "") << p.name << " (" << variant << ")";
  } else {
    EXPECT_NE(o.error.find(expect), std::string::npos)
        << p.name << " (" << variant << "): " << o.error;
  }
}

TEST_P(CrashProbe, SurvivesAsItIs) { Check(GetParam(), 0, "default"); }

// The same under smaller call budgets, so that the budget runs out at other
// points of the probe: wherever an allocation is refused, the process must
// live on (the call may then fail with the memory error).
TEST_P(CrashProbe, SurvivesSmallerBudgets) {
  if (!ScriptMemoryIsCountedForTesting()) {
    GTEST_SKIP() << "allocations are not counted in this build";
  }
  // Shifted right by 10, these give the labels "1024 KB", "256 KB" and "96 KB".
  for (int64_t budget :
       {int64_t{1} << 20, int64_t{256} << 10, int64_t{96} << 10}) {
    // A failed ASSERT leaves only Check, so the remaining budgets still run. The temporary string
    // lives until the call returns.
    Check(GetParam(), budget, (std::to_string(budget >> 10) + " KB").c_str());
  }
}

// gtest allows only letters, digits and underscores here: "BigInt toString of 2**1e6" becomes
// "BigInt_toString_of_2__1e6".
std::string RowName(const testing::TestParamInfo<Probe>& info) {
  std::string out;
  for (const char* c = info.param.name; *c; ++c) {
    // The cast matters because isalnum is undefined for negative char values.
    out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return out;
}

// Pairs every row with both TEST_P bodies, so a new table row needs no further registration.
INSTANTIATE_TEST_SUITE_P(Rows, CrashProbe, testing::ValuesIn(Probes()),
                         RowName);

}  // namespace
}  // namespace zelmo
