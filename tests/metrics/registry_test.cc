/*
 * Exercises the metric registry through its text output and through direct reads, then the
 * server's own metrics built on it. Tests register a family, pick a series with With (or Get when
 * there are no labels), update it and compare what Write or Read gives back. Exact string
 * comparisons fix the layout, while the exposition parser checks the syntax separately. The
 * registry tests each build their own Registry, whereas the message test uses the instance that
 * ServerMetrics::Get hands out.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "exposition_parser.h"
#include "metrics/server_metrics.h"

namespace zelmo::metrics {
namespace {

TEST(RegistryTest, WritesEveryKindInExpositionFormat) {
  Registry r;
  auto& calls = r.AddCounter("t_calls_total", "Calls.", {"hook", "outcome"});
  auto& open = r.AddGauge("t_open", "Open things.");
  auto& time = r.AddHistogram("t_seconds", "Time.", {0.1, 1}, {"hook"});
  calls.With({"canPlay", "ok"}).Inc(3);
  calls.With({"canPlay", "error"}).Inc();
  open.Get().Set(5);
  open.Get().Add(-2);
  Histogram& h = time.With({"canPlay"});
  // Buckets are cumulative: 0.05 and 0.1 give 2 under le 0.1, 0.5 makes 3 under le 1, and 7 counts
  // only under +Inf, making 4. The sum is 7.65.
  h.Observe(0.05);
  h.Observe(0.1);  // a value on a bound falls in that bucket
  h.Observe(0.5);
  h.Observe(7);

  // Families come out in registration order, but series within one are sorted by label value, so
  // error precedes ok although ok was used first.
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
  // A family without labels has its single series from the start and shows zeros. The labelled one
  // writes only HELP and TYPE, since no label value is known yet.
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

TEST(RegistryTest, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& c = r.AddCounter("t_total", "T.", {"k"});
  auto& h = r.AddHistogram("t_seconds", "T.", {0.5});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads start; the references stay
    // valid because every thread is joined below.
    threads.emplace_back([&, t] {
      // Four threads share each label value, so both the lookup of a series and its increments are
      // contended.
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
  // Even i observes 0.25, which is within the 0.5 bound, and odd i observes 1.0, which is not:
  // 80000 of 160000.
  EXPECT_EQ(s.cumulative[0], s.count / 2);
  // 80000 * 0.25 + 80000 * 1.0 = 100000. Both values are exact in binary, so the order in which
  // threads add them cannot change the sum.
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kEach / 2 * 1.25);
}

TEST(ServerMetricsTest, ClassifiesTheRuntimesErrorTexts) {
  struct Case {
    const char* text;  // empty: success
    ScriptOutcome outcome;
  };
  // A timeout or memory text must be recognised behind the compile error prefix too; other
  // failures count as kError.
  const Case kCases[] = {
      {"", ScriptOutcome::kOk},
      {"script timed out after 100 ms", ScriptOutcome::kTimedOut},
      {"script compile error: script timed out after 100 ms",
       ScriptOutcome::kTimedOut},
      {"script exceeded memory limit", ScriptOutcome::kOverMemory},
      {"script compile error: script exceeded memory limit",
       ScriptOutcome::kOverMemory},
      {"ReferenceError: x is not defined", ScriptOutcome::kError},
      {"canPlay not found", ScriptOutcome::kError},
  };
  for (const Case& c : kCases) {
    Status st = *c.text ? Status(Error(c.text)) : Status::Ok();
    EXPECT_EQ(ClassifyScriptStatus(st), c.outcome) << c.text;
  }
}

TEST(ServerMetricsTest, UnknownMessageTypesShareOneSeries) {
  ServerMetrics& m = ServerMetrics::Get();
  m.CountMessage("play");
  for (int i = 0; i < 50; ++i) m.CountMessage("made-up-" + std::to_string(i));
  auto parsed = testutil::ParseExposition(m.registry().Write());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  auto series = testutil::SeriesValues(*parsed);
  // Lower bounds, not equality, because counts made elsewhere through the same instance would add
  // to these.
  EXPECT_GE(series["zelmo_messages_total{type=\"play\"}"], 1);
  EXPECT_GE(series["zelmo_messages_total{type=\"other\"}"], 50);
  // Client-chosen type names must not become label values, or each new name would add a series.
  for (const auto& [key, value] : series) {
    EXPECT_EQ(key.find("made-up"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace zelmo::metrics
