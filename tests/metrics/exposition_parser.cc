/*
 * Reads metrics text into families of samples and stops at the first rule that is broken.
 * ParseExposition cuts the text into lines, remembers the latest HELP, opens a family at each TYPE
 * and gives each sample that ParseSampleLine reads to the family opened last. Histograms are
 * checked by CheckHistogram after the last line, because their buckets and counts can only be
 * compared once all are in; those errors carry no line number. SeriesValues turns the finished
 * families into a flat map for lookups.
 */
#include "exposition_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zelmo::testutil {
namespace {

using metrics::IsValidLabelName;
using metrics::IsValidMetricName;

Error LineError(size_t n, std::string_view why) {
  return Error("line " + std::to_string(n) + ": " + std::string(why));
}

// The whole text must be a number. strtod stops at the first character it cannot use, so for 1x
// the end pointer falls short of the text's end and the value is refused.
Result<double> ParseValue(std::string_view s) {
  if (s == "+Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s == "NaN") return std::nan("");
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // With empty text strtod stops where it began, which is also the end, so emptiness needs its own
  // test.
  if (text.empty() || end != text.c_str() + text.size())
    return Error("bad value \"" + text + "\"");
  return v;
}

// name{labels} value, with label values unescaped.
Result<ParsedSample> ParseSampleLine(std::string_view line) {
  ParsedSample s;
  // i moves forward through the line and is shared by all the steps below; each one leaves it on
  // the first character it did not use.
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  s.name = std::string(line.substr(0, i));
  if (!IsValidMetricName(s.name)) return Error("bad metric name");
  if (i < line.size() && line[i] == '{') {
    ++i;
    // Each round reads one key="value" pair and a comma if there is one, so a comma right before
    // the closing brace is accepted.
    while (i < line.size() && line[i] != '}') {
      size_t eq = line.find('=', i);
      if (eq == std::string_view::npos) return Error("label without '='");
      std::string key(line.substr(i, eq - i));
      if (!IsValidLabelName(key)) return Error("bad label name");
      i = eq + 1;
      if (i >= line.size() || line[i] != '"') return Error("unquoted label");
      ++i;
      std::string value;
      // Runs to the first quote that is not escaped. Braces, commas and equal signs inside the
      // quotes are therefore ordinary text of the value.
      for (;; ++i) {
        if (i >= line.size()) return Error("unterminated label value");
        char c = line[i];
        if (c == '"') break;
        if (c == '\n') return Error("raw newline in label value");
        if (c == '\\') {
          // Steps onto the character after the backslash, and the loop's own ++i then steps past
          // it. In a\"b the quote is added to the value and does not end it.
          if (++i >= line.size()) return Error("dangling escape");
          char e = line[i];
          if (e == 'n') {
            value += '\n';
          } else if (e == '\\' || e == '"') {
            value += e;
          } else {
            return Error("unknown escape");
          }
          continue;
        }
        value += c;
      }
      ++i;  // closing quote
      s.labels.emplace_back(std::move(key), std::move(value));
      if (i < line.size() && line[i] == ',') ++i;
    }
    // The loop above ends at a closing brace or at the end of the line, and only the first is
    // valid.
    if (i >= line.size()) return Error("unterminated label set");
    ++i;  // '}'
  }
  if (i >= line.size() || line[i] != ' ') return Error("no value");
  // All that follows the one space is taken as the value, so a timestamp after the number makes
  // the line fail.
  auto v = ParseValue(line.substr(i + 1));
  if (!v.ok()) return v.error();
  s.value = *v;
  return s;
}

// Maps a sample to the family it belongs to: in a histogram h, h_bucket, h_sum and h_count all
// give h. In other types the name stands as it is, so a counter may itself end in _count. The
// result points into sample and must not outlive it.
std::string_view BaseName(const ParsedFamily& f, std::string_view sample) {
  if (f.type != "histogram") return sample;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (sample.size() > suffix.size() &&
        sample.substr(sample.size() - suffix.size()) == suffix)
      return sample.substr(0, sample.size() - suffix.size());
  }
  return sample;
}

// Without le, the buckets of one series share a key with that series' _count. The other labels
// keep their written order, so both must list them in the same order to match.
Labels WithoutLe(const Labels& labels) {
  Labels out;
  for (const auto& l : labels)
    if (l.first != "le") out.push_back(l);
  return out;
}

Status CheckHistogram(const ParsedFamily& f) {
  // Per label set: bucket counts never fall, and +Inf equals _count.
  std::map<Labels, std::vector<std::pair<double, double>>> buckets;
  std::map<Labels, double> counts;
  for (const auto& s : f.samples) {
    if (s.name == f.name + "_bucket") {
      auto le = std::find_if(s.labels.begin(), s.labels.end(),
                             [](const auto& l) { return l.first == "le"; });
      if (le == s.labels.end()) return Error(f.name + ": bucket without le");
      auto bound = ParseValue(le->second);
      if (!bound.ok()) return bound.error();
      // Kept in the order written, because that order is what the loop below checks.
      buckets[WithoutLe(s.labels)].emplace_back(*bound, s.value);
    } else if (s.name == f.name + "_count") {
      counts[s.labels] = s.value;
    }
  }
  for (const auto& [labels, list] : buckets) {
    for (size_t i = 1; i < list.size(); ++i) {
      // Bounds must rise strictly, but counts may stay level, since a bucket can add nothing to
      // the one before. Counts of 2 and then 1 are refused.
      if (list[i].first <= list[i - 1].first ||
          list[i].second < list[i - 1].second)
        return Error(f.name + ": buckets out of order");
    }
    if (list.empty() || !std::isinf(list.back().first))
      return Error(f.name + ": no +Inf bucket");
    auto c = counts.find(labels);
    if (c == counts.end() || c->second != list.back().second)
      return Error(f.name + ": +Inf bucket differs from _count");
  }
  return Status::Ok();
}

}  // namespace

Result<std::vector<ParsedFamily>> ParseExposition(std::string_view text) {
  std::vector<ParsedFamily> families;
  // Holds the latest HELP until a TYPE line asks for it.
  std::string pendingHelpName, pendingHelp;
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    size_t nl = text.find('\n');
    // Text that ends in the middle of a line may have been cut short, so it is refused. Wholly
    // empty text is fine and gives no families.
    if (nl == std::string_view::npos) return LineError(n, "no final newline");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0) {
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      // If there is no space, sp is npos and the whole rest becomes the name, with an empty help.
      pendingHelpName = std::string(rest.substr(0, sp));
      pendingHelp.clear();
      if (sp != std::string_view::npos) {
        std::string_view h = rest.substr(sp + 1);
        for (size_t i = 0; i < h.size(); ++i) {
          if (h[i] == '\\' && i + 1 < h.size()) {
            ++i;
            // Help is read more loosely than labels: apart from n, an escaped character stands for
            // itself, and a lone backslash at the end is kept.
            pendingHelp += h[i] == 'n' ? '\n' : h[i];
          } else {
            pendingHelp += h[i];
          }
        }
      }
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos)
        return LineError(n, "TYPE without type");
      ParsedFamily f;
      f.name = std::string(rest.substr(0, sp));
      f.type = std::string(rest.substr(sp + 1));
      if (!IsValidMetricName(f.name)) return LineError(n, "bad family name");
      if (f.type != "counter" && f.type != "gauge" && f.type != "histogram" &&
          f.type != "summary" && f.type != "untyped")
        return LineError(n, "unknown type");
      // A family cannot be taken up again later, so all its samples must stand together under one
      // TYPE line.
      for (const auto& g : families) {
        if (g.name == f.name) return LineError(n, "family declared twice");
      }
      // Help given for another name is not attached.
      if (pendingHelpName == f.name) f.help = pendingHelp;
      families.push_back(std::move(f));
      continue;
    }
    if (line[0] == '#') continue;  // a comment
    auto s = ParseSampleLine(line);
    if (!s.ok()) return LineError(n, s.error().message());
    // Only the latest family counts, even if an earlier one has the right name.
    if (families.empty() ||
        BaseName(families.back(), s->name) != families.back().name)
      return LineError(n, "sample " + s->name + " outside its family");
    families.back().samples.push_back(std::move(s).value());
  }
  for (const auto& f : families) {
    if (f.type == "histogram") {
      if (Status st = CheckHistogram(f); !st.ok()) return st.error();
    }
  }
  return families;
}

std::map<std::string, double> SeriesValues(
    const std::vector<ParsedFamily>& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
    for (const auto& s : f.samples) {
      // Sorted on a copy, so x{b="2",a="1"} and x{a="1",b="2"} get the same key while the parsed
      // sample keeps its written order.
      Labels labels = s.labels;
      std::sort(labels.begin(), labels.end());
      std::string key = s.name;
      if (!labels.empty()) {
        key += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
          if (i) key += ',';
          key += labels[i].first + "=\"" + labels[i].second + "\"";
        }
        key += '}';
      }
      // If a series occurs twice, the later value replaces the earlier.
      out[key] = s.value;
    }
  }
  return out;
}

}  // namespace zelmo::testutil
