/*
 * Tests the writer of the metrics text piece by piece (escaping, number format, name rules), then
 * whole lines, which are compared byte for byte and read back with the test parser. The last test
 * turns to that parser and feeds it broken texts, since a reader that accepted anything would make
 * the reading back worthless.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exposition_parser.h"

namespace zelmo::metrics {
namespace {

// The two escapes differ in the quote: a label value stands between quotes and must escape it,
// help text does not. For the row with a backslash, a quote and a newline, the 3 characters become
// 6 in a label and 5 in help.
TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  struct Case {
    const char* name;
    std::string in;
    std::string label;
    std::string help;
  };
  const Case kCases[] = {
      {"plain", "hearts", "hearts", "hearts"},
      {"quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
      {"newline", "one\ntwo", "one\\ntwo", "one\\ntwo"},
      {"all", "\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"utf8 passes", "K\xc3\xb6nig", "K\xc3\xb6nig", "K\xc3\xb6nig"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.name;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.name;
  }
}

// Whole numbers carry no decimal point, small and large ones switch to an exponent, and the
// infinities and NaN use the spelling that ParseValue in the test parser looks for.
TEST(ExpositionTest, FormatsValues) {
  struct Case {
    double v;
    const char* text;
  };
  const Case kCases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {0.001, "0.001"},
      {1e-5, "1e-05"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatValue(c.v), c.text) << "value: " << c.v;
  }
  // Shortest text that reads back as the same double.
  EXPECT_EQ(std::stod(FormatValue(0.1 + 0.2)), 0.1 + 0.2);
}

// The colon is what separates the two rules: a:b may name a metric but not a label. A digit is
// allowed anywhere but in front.
TEST(ExpositionTest, ValidatesNames) {
  struct Case {
    const char* name;
    bool metric;
    bool label;
  };
  const Case kCases[] = {
      {"zelmo_tables", true, true}, {"_x", true, true},
      {"a:b", true, false},         {"9lives", false, false},
      {"", false, false},           {"has space", false, false},
      {"dash-ed", false, false},    {"x9", true, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

TEST(ExpositionTest, SampleLinesReadBack) {
  std::string out;
  AppendHeader(out, "x_total", "Lines\nand \\ slashes.", "counter");
  AppendSample(out, "x_total", {}, "1");
  // One value holds all three characters that need escaping, and the other is empty, which must
  // still be written as b="" rather than left out.
  AppendSample(out, "x_total", {{"a", "q\"\n\\"}, {"b", ""}}, "2");
  EXPECT_EQ(out,
            "# HELP x_total Lines\\nand \\\\ slashes.\n"
            "# TYPE x_total counter\n"
            "x_total 1\n"
            "x_total{a=\"q\\\"\\n\\\\\",b=\"\"} 2\n");
  // Reading back must undo the escaping, so the help and the label below are compared with the raw
  // text that went in.
  auto parsed = testutil::ParseExposition(out);
  // The checks that follow read the parsed result, so the test must stop here if there is none.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 1u);
  const auto& f = (*parsed)[0];
  EXPECT_EQ(f.help, "Lines\nand \\ slashes.");
  ASSERT_EQ(f.samples.size(), 2u);
  EXPECT_EQ(f.samples[1].labels[0].second, "q\"\n\\");
  EXPECT_EQ(f.samples[1].value, 2);
}

// The test parser must catch what a real scraper would refuse, or the
// end-to-end check of "/metrics" proves nothing.
TEST(ExpositionParserTest, RefusesMalformedText) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text should break one rule only. In the falling buckets, for example, +Inf and _count are
  // both 1, so the drop from 2 to 1 is the sole reason to refuse it.
  const Case kCases[] = {
      {"no newline at end", "# TYPE a counter\na 1"},
      {"sample before TYPE", "a 1\n"},
      {"sample of another family", "# TYPE a counter\nb 1\n"},
      {"bad value", "# TYPE a counter\na one\n"},
      {"unquoted label", "# TYPE a counter\na{x=1} 1\n"},
      {"unterminated label", "# TYPE a counter\na{x=\"1} 1\n"},
      {"bad escape", "# TYPE a counter\na{x=\"\\t\"} 1\n"},
      {"family twice", "# TYPE a counter\na 1\n# TYPE a counter\n"},
      {"falling buckets",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
       "h_sum 1\nh_count 1\n"},
      {"no +Inf bucket",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf differs from count",
       "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n"},
  };
  for (const Case& c : kCases) {
    // Only the refusal is checked, not its message, so a text with a second mistake would pass
    // even if the rule it is named for were gone.
    EXPECT_FALSE(testutil::ParseExposition(c.text).ok()) << c.name;
  }
}

}  // namespace
}  // namespace zelmo::metrics
