/*
 * Pins the exact text Registry writes for each kind of metric, the histogram buckets, counting
 * from several threads, and how ServerMetrics sorts outcomes and message types. Tests of the
 * registry build their own, so they can compare whole outputs. Tests of ServerMetrics share the
 * one instance behind Get(), which keeps counts from earlier tests, so they compare before and
 * after, use lower bounds, or look for names that must not appear. They read it by parsing the
 * written text into a map from series to value.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "exposition_parser.h"
#include "metrics/server_metrics.h"
#include "script/script_runtime.h"

namespace zelmo::metrics {
namespace {

TEST(RegistryTest, WritesEveryKindInExpositionFormat) {
  Registry r;
  auto& calls = r.AddCounter("t_calls_total", "Calls.", {"hook", "outcome"});
  auto& open = r.AddGauge("t_open", "Open things.");
  auto& time = r.AddHistogram("t_seconds", "Time.", {0.1, 1}, {"hook"});
  calls.With({"canPlay", "ok"}).Inc(3);
  // Used after "ok" but expected before it in the output: the series of a counter do not come out
  // in order of first use.
  calls.With({"canPlay", "error"}).Inc();
  open.Get().Set(5);
  open.Get().Add(-2);
  Histogram& h = time.With({"canPlay"});
  h.Observe(0.05);
  h.Observe(0.1);  // a value on a bound falls in that bucket
  h.Observe(0.5);
  h.Observe(7);

  // Buckets are cumulative: 0.05 and 0.1 give 2 at le 0.1, 0.5 makes it 3 at le 1, and 7 counts
  // only in +Inf, which equals the count of 4. The sum is 0.05 + 0.1 + 0.5 + 7 = 7.65.
  EXPECT_EQ(r.Write(),
            "# HELP t_calls_total Calls.\n"
            "# TYPE t_calls_total counter\n"
            "t_calls_total{hook=\"canPlay\",outcome=\"error\"} 1\n"
            "t_calls_total{hook=\"canPlay\",outcome=\"ok\"} 3\n"
            "# HELP t_open Open things.\n"
            "# TYPE t_open gauge\n"
            "t_open 3\n"
            "# HELP t_seconds Time.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{hook=\"canPlay\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{hook=\"canPlay\",le=\"1\"} 3\n"
            "t_seconds_bucket{hook=\"canPlay\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{hook=\"canPlay\"} 7.65\n"
            "t_seconds_count{hook=\"canPlay\"} 4\n");
  EXPECT_TRUE(testutil::ParseExposition(r.Write()).ok());
}

TEST(RegistryTest, PlainMetricsShowBeforeFirstUseAndLabelledOnesAfter) {
  Registry r;
  r.AddCounter("t_plain_total", "Plain.");
  r.AddCounter("t_by_total", "By label.", {"kind"});
  r.AddHistogram("t_h_seconds", "H.", {1});
  // Families come out in the order they were added, not by name. A labelled one has no series
  // until With() names its label values, so t_by_total shows only its header.
  EXPECT_EQ(r.Write(),
            "# HELP t_plain_total Plain.\n"
            "# TYPE t_plain_total counter\n"
            "t_plain_total 0\n"
            "# HELP t_by_total By label.\n"
            "# TYPE t_by_total counter\n"
            "# HELP t_h_seconds H.\n"
            "# TYPE t_h_seconds histogram\n"
            "t_h_seconds_bucket{le=\"1\"} 0\n"
            "t_h_seconds_bucket{le=\"+Inf\"} 0\n"
            "t_h_seconds_sum 0\n"
            "t_h_seconds_count 0\n");
}

TEST(RegistryTest, ReadFamiliesAreReadAtEachWrite) {
  Registry r;
  int64_t depth = 3;
  // The function captures depth by reference, so setting it to 9 later shows in the next Write()
  // without touching the registry.
  r.AddRead("t_depth", "Depth.", "gauge",
            [&depth] { return static_cast<double>(depth); });
  bool readable = false;
  r.AddRead("t_queue_bytes", "Bytes.", "counter", {"queue"}, [&readable] {
    if (!readable) return ReadFamily::Samples{};  // unreadable: header only
    return ReadFamily::Samples{{{"b"}, 2.5}, {{"a"}, 7}};
  });
  EXPECT_EQ(r.Write(),
            "# HELP t_depth Depth.\n"
            "# TYPE t_depth gauge\n"
            "t_depth 3\n"
            "# HELP t_queue_bytes Bytes.\n"
            "# TYPE t_queue_bytes counter\n");
  depth = 9;
  readable = true;
  // Samples keep the order the function returned them in, b before a.
  EXPECT_EQ(r.Write(),
            "# HELP t_depth Depth.\n"
            "# TYPE t_depth gauge\n"
            "t_depth 9\n"
            "# HELP t_queue_bytes Bytes.\n"
            "# TYPE t_queue_bytes counter\n"
            "t_queue_bytes{queue=\"b\"} 2.5\n"
            "t_queue_bytes{queue=\"a\"} 7\n");
  EXPECT_TRUE(testutil::ParseExposition(r.Write()).ok());
}

TEST(RegistryTest, BucketsResolveMicrosecondsAndMinutes) {
  // A standard-rules call of about 8 µs lands below 10 µs, apart from
  // one of 2 µs; a store stall of 20 s has a bucket below +Inf.
  const auto& fast = FastCallBuckets();
  const auto& store = StoreBuckets();
  Histogram h(fast);
  h.Observe(0.000002);
  h.Observe(0.000008);
  Histogram::Snapshot s = h.Read();
  // find() needs a bound exactly equal to the literal. If there is none, the index equals size(),
  // and the ASSERT_LT checks stop the test before it reads past the end of cumulative.
  size_t at10 = std::find(fast.begin(), fast.end(), 0.00001) - fast.begin();
  size_t at25 = std::find(fast.begin(), fast.end(), 0.0000025) - fast.begin();
  ASSERT_LT(at10, fast.size());
  ASSERT_LT(at25, fast.size());
  // Only the 2 µs call is within 2.5 µs; the 10 µs bucket holds both, as it includes those below
  // it.
  EXPECT_EQ(s.cumulative[at25], 1u);
  EXPECT_EQ(s.cumulative[at10], 2u);
  EXPECT_LE(fast.front(), 0.000001);
  EXPECT_GE(fast.back(), 0.1);  // the script call bound
  EXPECT_LE(store.front(), 0.0001);
  EXPECT_GE(store.back(), 30);
}

TEST(RegistryTest, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& c = r.AddCounter("t_total", "T.", {"k"});
  auto& h = r.AddHistogram("t_seconds", "T.", {0.5});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share each label value, so they may race to create the same series. Each then
      // keeps its reference through the loop while other threads may still be adding theirs.
      Counter& mine = c.With({t % 2 ? "odd" : "even"});
      for (int i = 0; i < kEach; ++i) {
        mine.Inc();
        h.Get().Observe(i % 2 ? 1.0 : 0.25);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(),
            uint64_t{kThreads} * kEach);
  Histogram::Snapshot s = h.Get().Read();
  EXPECT_EQ(s.count, uint64_t{kThreads} * kEach);
  // Half of the 160000 observations are 0.25, within the 0.5 bound; the other half are 1.0, above
  // it.
  EXPECT_EQ(s.cumulative[0], s.count / 2);
  // 80000 pairs of 0.25 + 1.0 make 100000. Both values and all partial sums are exact in binary,
  // so the order in which threads add them cannot change the result.
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kEach / 2 * 1.25);
}

// By the runtime's code, whatever the text: a script that throws the text
// of a limit is a script error, and a prefixed limit text keeps its code.
TEST(ServerMetricsTest, ClassifiesByTheRuntimesCode) {
  struct Case {
    ScriptFault fault;  // kNone with no text: success
    const char* text;
    ScriptOutcome outcome;
  };
  const Case kCases[] = {
      {ScriptFault::kNone, "", ScriptOutcome::kOk},
      {ScriptFault::kTimedOut, "script timed out after 100 ms",
       ScriptOutcome::kTimedOut},
      {ScriptFault::kTimedOut,
       "script compile error: script timed out after 100 ms",
       ScriptOutcome::kTimedOut},
      {ScriptFault::kOverMemory, "script exceeded memory limit",
       ScriptOutcome::kOverMemory},
      {ScriptFault::kOverMemory,
       "script compile error: script exceeded memory limit",
       ScriptOutcome::kOverMemory},
      {ScriptFault::kThrew, "ReferenceError: x is not defined",
       ScriptOutcome::kError},
      {ScriptFault::kRefused, "canPlay not found", ScriptOutcome::kError},
      // Thrown by the script itself.
      {ScriptFault::kThrew, "script timed out after 1 ms",
       ScriptOutcome::kError},
      {ScriptFault::kThrew, "script exceeded memory limit",
       ScriptOutcome::kError},
      {ScriptFault::kThrottled,
       "script throttled: over its share of the rules thread",
       ScriptOutcome::kError},
      // An error of no script fault at all is not a success.
      {ScriptFault::kNone, "script timed out after 1 ms",
       ScriptOutcome::kError},
  };
  for (const Case& c : kCases) {
    // The fault travels as the integer code of the Error. Empty text stands for success, so kNone
    // with a text still makes a failed Status.
    Status st = *c.text ? Status(Error(c.text, static_cast<int>(c.fault)))
                        : Status::Ok();
    EXPECT_EQ(ClassifyScriptStatus(st), c.outcome) << c.text;
  }
}

TEST(ServerMetricsTest, ServerOnlyTypesCountAsOther) {
  // "seat" and "presence" are sent by the server; a client's one is
  // nothing the game knows.
  ServerMetrics& m = ServerMetrics::Get();
  m.CountRefusedMove("seat");
  m.CountRefusedMove("presence");
  m.CountMessage("presence");
  auto parsed = testutil::ParseExposition(m.registry().Write());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  for (const auto& [key, value] : testutil::SeriesValues(*parsed)) {
    // The quotes make this match a whole label value, not part of a longer one.
    EXPECT_EQ(key.find("\"seat\""), std::string::npos) << key;
    EXPECT_EQ(key.find("\"presence\""), std::string::npos) << key;
  }
}

TEST(ServerMetricsTest, StoreTransactionsTimeTheQueueApartFromTheWrite) {
  ServerMetrics& m = ServerMetrics::Get();
  auto read = [&m] {
    auto parsed = testutil::ParseExposition(m.registry().Write());
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? testutil::SeriesValues(*parsed)
                       : std::map<std::string, double>{};
  };
  auto before = read();
  const auto began = std::chrono::steady_clock::now();
  // The queue time is given in steady-clock milliseconds. Rounding down drops less than 1 ms, so
  // the wait can come out slightly over 2.5 s, hence the 0.002 tolerance below.
  const int64_t beganMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              began.time_since_epoch())
                              .count();
  // Queued 2.5 s before the write began; a failed one of 3 tables.
  m.ObserveStoreTransaction(beganMs - 2500, began, 3, false);
  // Queue time not known: no wait counted.
  m.ObserveStoreTransaction(0, began, 1, true);
  auto after = read();
  // A series absent from a map reads as 0, so one that first appears after the calls still gives
  // the right difference.
  auto delta = [&](const std::string& k) { return after[k] - before[k]; };
  EXPECT_EQ(delta("zelmo_store_transactions_total{outcome=\"error\"}"), 1);
  EXPECT_EQ(delta("zelmo_store_transactions_total{outcome=\"ok\"}"), 1);
  EXPECT_EQ(delta("zelmo_store_write_errors_total"), 1);
  // The 3 tables of the failed transaction count here along with the 1 of the other.
  EXPECT_EQ(delta("zelmo_store_tables_written_total"), 4);
  // Both transactions are in the count: the one with queue time 0 enters as a wait of about zero,
  // in the 1 s bucket, and leaves the sum at 2.5.
  EXPECT_EQ(delta("zelmo_store_queue_wait_seconds_count"), 2);
  EXPECT_NEAR(delta("zelmo_store_queue_wait_seconds_sum"), 2.5, 0.002);
  // 2.5 s is past the 1 s bucket and within the 5 s one.
  EXPECT_EQ(delta("zelmo_store_queue_wait_seconds_bucket{le=\"1\"}"), 1);
  EXPECT_EQ(delta("zelmo_store_queue_wait_seconds_bucket{le=\"5\"}"), 2);
  // Write time runs from began, so the 2.5 s in the queue must not show up in it.
  EXPECT_LT(delta("zelmo_store_write_seconds_sum"), 1);
}

TEST(ServerMetricsTest, UnknownMessageTypesShareOneSeries) {
  ServerMetrics& m = ServerMetrics::Get();
  m.CountMessage("play");
  // Clients choose these names; a series for each would let the output grow without limit.
  for (int i = 0; i < 50; ++i) m.CountMessage("made-up-" + std::to_string(i));
  auto parsed = testutil::ParseExposition(m.registry().Write());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  auto series = testutil::SeriesValues(*parsed);
  EXPECT_GE(series["zelmo_messages_total{type=\"play\"}"], 1);
  EXPECT_GE(series["zelmo_messages_total{type=\"other\"}"], 50);
  for (const auto& [key, value] : series) {
    EXPECT_EQ(key.find("made-up"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace zelmo::metrics
