/*
 * Checks the two text parsers on fixed input, then the live metrics of the test process itself.
 * ParseSelfStat turns ticks and pages into seconds and bytes with the ProcClock it is handed, so
 * its results are exact. The live test registers the process metrics, writes the registry as text
 * and reads that back through the exposition parser; its values vary from run to run, so it checks
 * only bounds and relations.
 */
#include "metrics/process_metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "exposition_parser.h"

namespace zelmo::metrics {
namespace {

// A /proc/self/stat line with utime 250, stime 50, starttime 1000,
// vsize 8192000 and rss 300 (fields 14, 15, 22, 23 and 24).
std::string StatLine(const std::string& comm) {
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 500 0 0 0 250 50 0 0 20 0 9 0 1000 "
         "8192000 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 "
         "0 0 0 0\n";
}

TEST(ParseSelfStatTest, ReadsTheFieldsAfterTheCommandName) {
  // 100 ticks a second, 4096-byte pages, booted at 1700000000. CPU time is (250 + 50) / 100 = 3 s,
  // and the start is boot plus 1000 / 100 = 10 s.
  const ProcClock clock{100, 4096, 1700000000};
  struct Case {
    const char* name;
    std::string text;
  } kCases[] = {
      {"plain name", StatLine("zelmo")},
      // The name may hold spaces and parentheses: fields count from the
      // last ')'.
      {"name with spaces and parentheses", StatLine("a) b (c")},
  };
  for (const Case& c : kCases) {
    auto s = ParseSelfStat(c.text, clock);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    EXPECT_DOUBLE_EQ(s->cpuSeconds, 3.0) << c.name;
    EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1700000010.0) << c.name;
    EXPECT_DOUBLE_EQ(s->virtualBytes, 8192000) << c.name;
    EXPECT_DOUBLE_EQ(s->residentBytes, 300.0 * 4096) << c.name;
  }
}

TEST(ParseSelfStatTest, RefusesWhatIsNotAStatLine) {
  const ProcClock clock;
  // In turn: no text, no parentheses round the name, a line that ends too early, and a full line
  // whose utime is not a number.
  for (const char* text : {"", "4242 zelmo S 1", "4242 (zelmo) S 1 2 3",
                           "4242 (zelmo) S 1 4242 4242 0 -1 4194560 500 0 0 "
                           "0 x 50 0 0 20 0 9 0 1000 8192000 300"}) {
    EXPECT_FALSE(ParseSelfStat(text, clock).ok()) << "text: " << text;
  }
}

TEST(ParseBootTimeTest, FindsTheBtimeLine) {
  auto t = ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1798900000\nprocesses 9\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, 1798900000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").ok());
  EXPECT_FALSE(ParseBootTime("btime soon\n").ok());
}

TEST(ProcessMetricsTest, ThisProcessHasTheSixSeries) {
  Registry r;
  AddProcessMetrics(r);
  const std::string text = r.Write();
  auto parsed = testutil::ParseExposition(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << text;
  auto v = testutil::SeriesValues(*parsed);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_virtual_memory_bytes", "process_start_time_seconds",
        "process_open_fds", "process_max_fds"}) {
    // Must come before the reads below: operator[] on a map adds a missing key as 0, which would
    // pass the check on CPU seconds.
    ASSERT_EQ(v.count(name), 1u) << name << "\n" << text;
  }
  // A test just begun may not have used a tick of CPU yet.
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  EXPECT_GT(v["process_open_fds"], 0);
  // Started within the last hour, by the wall clock.
  const auto now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
  // Resident pages are part of the address space, so a mix-up of the two series or of pages and
  // bytes can show here.
  EXPECT_GE(v["process_virtual_memory_bytes"],
            v["process_resident_memory_bytes"]);
  EXPECT_LE(v["process_open_fds"], v["process_max_fds"]);
  EXPECT_EQ(parsed->front().type, "counter");
}

}  // namespace
}  // namespace zelmo::metrics
