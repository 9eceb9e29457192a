/*
 * Checks how repeated log lines are collapsed, first on RepeatFilter with a fake clock, then on
 * LogLine with the real standard error. The filter lets the first line of a run through and counts
 * the identical ones after it. The count comes out when a different line is offered, when Due
 * finds the window over, or when Take asks for what is left. The LogLine tests share the process's
 * repeat window and descriptor 2, so each sets the window it needs and leaves it at zero.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"

namespace zelmo {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// What the filter writes for a run of offers, each a line and the time
// since the previous offer, and the counts that fall due in between.
Lines Filtered(const std::vector<std::pair<std::string, int>>& offers) {
  FakeClock clock;
  RepeatFilter f(kRepeatWindow);
  Lines out;
  for (const auto& [line, afterMs] : offers) {
    clock.Advance(milliseconds(afterMs));
    // Due is asked before Offer, so a count whose window has ended is written ahead of the new
    // line.
    if (auto due = f.Due(clock.Now())) out.push_back(*due);
    for (std::string& l : f.Offer(line, clock.Now())) out.push_back(l);
  }
  // The prefix tells a count still held when the offers end from one the filter gave out by
  // itself.
  if (auto rest = f.Take()) out.push_back("at the end: " + *rest);
  return out;
}

// The numbers are gaps, so the flood's w lines fall at 0, 400, 800, 1200, 1600 and 2000 ms. The
// repeat at 400 starts the window; by 1600 it is over and the count covers three. The last two
// make a second count, which x brings out at 2100. The table holds only for a window above 800 ms
// and up to 1000 ms.
TEST(RepeatFilterTest, CollapsesIdenticalLinesWithinTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> offers;
    Lines want;
  } kCases[] = {
      {"different lines are all written",
       {{"a", 0}, {"b", 1}, {"a", 1}},
       {"a", "b", "a"}},
      {"a repeat is counted, and the count comes before the next line",
       {{"w", 0}, {"w", 1}, {"w", 1}, {"w", 1}, {"x", 1}},
       {"w", "(repeated 3 times)", "x"}},
      {"one repeat",
       {{"w", 0}, {"w", 5}, {"x", 5}},
       {"w", "(repeated 1 time)", "x"}},
      {"the same line after a quiet window is written again",
       {{"w", 0}, {"w", 1000}},
       {"w", "w"}},
      {"the count falls due a window after the first repeat",
       {{"w", 0}, {"w", 10}, {"w", 10}, {"y", 1000}},
       {"w", "(repeated 2 times)", "y"}},
      // A steady flood: a count line per window, each line still counted.
      {"a flood costs a line per window",
       {{"w", 0},
        {"w", 400},
        {"w", 400},
        {"w", 400},
        {"w", 400},
        {"w", 400},
        {"x", 100}},
       {"w", "(repeated 3 times)", "(repeated 2 times)", "x"}},
      {"nothing pending at the end after a different line",
       {{"w", 0}, {"w", 1}, {"x", 1}, {"y", 1}},
       {"w", "(repeated 1 time)", "x", "y"}},
      {"a count pending at the end",
       {{"w", 0}, {"w", 1}},
       {"w", "at the end: (repeated 1 time)"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Filtered(c.offers), c.want) << c.name;
  }
}

TEST(RepeatFilterTest, AZeroWindowWritesEveryLine) {
  FakeClock clock;
  RepeatFilter f(Clock::duration::zero());
  EXPECT_EQ(f.Offer("w", clock.Now()), Lines{"w"});
  // No time has passed since the first offer, yet the line is written again and nothing is left to
  // fall due.
  EXPECT_EQ(f.Offer("w", clock.Now()), Lines{"w"});
  EXPECT_FALSE(f.NextDue().has_value());
}

// Later repeats must not move the deadline, or a steady flood would put off its count for ever.
// Repeats come 30 and 330 ms after the line, and the count stays due a window after the first of
// them.
TEST(RepeatFilterTest, NextDueIsAWindowAfterTheFirstRepeat) {
  FakeClock clock;
  RepeatFilter f(kRepeatWindow);
  (void)f.Offer("w", clock.Now());
  EXPECT_FALSE(f.NextDue().has_value());
  clock.Advance(milliseconds(30));
  const Clock::time_point first = clock.Now();
  EXPECT_TRUE(f.Offer("w", first).empty());
  clock.Advance(milliseconds(300));
  EXPECT_TRUE(f.Offer("w", clock.Now()).empty());
  ASSERT_TRUE(f.NextDue().has_value());
  EXPECT_EQ(*f.NextDue(), first + kRepeatWindow);
  // The deadline itself counts as due, a millisecond earlier does not. Taking the count clears it,
  // so NextDue is empty afterwards.
  EXPECT_FALSE(f.Due(first + kRepeatWindow - milliseconds(1)).has_value());
  EXPECT_EQ(f.Due(first + kRepeatWindow), "(repeated 2 times)");
  EXPECT_FALSE(f.NextDue().has_value());
}

// Standard error captured in a file while alive.
class CapturedStderr {
 public:
  // Redirects descriptor 2 itself, so stdio and direct writes both reach the file. Flushing first
  // sends text already buffered to the old target, and saved_ keeps that target open for the way
  // back.
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    std::FILE* f = std::tmpfile();
    file_ = f;
    dup2(fileno(f), 2);
  }
  // The order matters: buffered text is flushed while 2 still leads to the file, then 2 is
  // restored, and only then are the spare descriptor and the file closed.
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  // Returns everything captured so far, so it can be called again and again. rewind also clears
  // the end-of-file mark of an earlier call, and reading to the end leaves the shared file offset
  // where the next write belongs.
  std::string Text() {
    std::fflush(stderr);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(LogLineTest, WritesTheStampedLinesAndCollapsesRepeats) {
  CapturedStderr err;
  SetLogRepeatWindow(kRepeatWindow);
  // The first line is written and the other 395 are counted. The loop has to finish within the
  // window, or the count would be split over several lines.
  for (int i = 0; i < 396; ++i) LogLine("ws write: connection closed");
  LogLine("Shutdown complete");
  // A zero window turns collapsing off, so the next two lines are written although they repeat the
  // last one.
  SetLogRepeatWindow(milliseconds(0));
  LogLine("Shutdown complete");
  LogLine("Shutdown complete");
  std::istringstream in(err.Text());
  Lines lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << err.Text();
  // Local date and time, then the text.
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  const Lines want = {"ws write: connection closed", "(repeated 395 times)",
                      "Shutdown complete", "Shutdown complete",
                      "Shutdown complete"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1], want[i]) << "line " << i;
  }
}

TEST(LogLineTest, ACountFallsDueWithoutAnotherLine) {
  CapturedStderr err;
  SetLogRepeatWindow(milliseconds(50));
  LogLine("flood");
  LogLine("flood");
  LogLine("flood");
  // The log's own thread writes the count once the window has passed.
  std::string text;
  // Waits up to about five seconds, 500 rounds of 10 ms, for a count due after 50 ms, which leaves
  // room for a slow machine.
  for (int i = 0; i < 500; ++i) {
    text = err.Text();
    if (text.find("(repeated 2 times)") != std::string::npos) break;
    usleep(10000);
  }
  SetLogRepeatWindow(milliseconds(0));
  EXPECT_NE(text.find("(repeated 2 times)"), std::string::npos) << text;
  // A second "flood" would make rfind land later than find, so equal positions show that the
  // repeats were not written.
  EXPECT_EQ(text.find("flood"), text.rfind("flood")) << text;
}

}  // namespace
}  // namespace zelmo
