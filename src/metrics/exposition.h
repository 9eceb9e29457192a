#pragma once
// Pieces of the Prometheus text exposition format (version 0.0.4):
//   # HELP name text
//   # TYPE name counter|gauge|histogram
//   name{label="value",...} 42
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmo::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// The Content-Type of a scrape answer.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A metric or label name: [a-zA-Z_:][a-zA-Z0-9_:]* (no ':' in labels).
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

// Help text: backslash and newline escaped.
std::string EscapeHelp(std::string_view text);
// Label value: backslash, double quote and newline escaped.
std::string EscapeLabelValue(std::string_view value);

// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN",
// otherwise the shortest text that reads back as the same double.
std::string FormatValue(double v);

// "# HELP" and "# TYPE" lines of one family.
void AppendHeader(std::string& out, std::string_view name,
                  std::string_view help, std::string_view type);

// One sample line; `extra` is one more label written last (the "le" of a
// histogram bucket), skipped when its name is empty.
void AppendSample(
    std::string& out, std::string_view name, const Labels& labels,
    std::string_view value,
    const std::pair<std::string_view, std::string_view>& extra = {});

}  // namespace zelmo::metrics
