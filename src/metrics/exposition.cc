/*
 * Builds lines of the Prometheus text format by appending to a string the caller owns.
 * AppendHeader and AppendSample pass help text and label values through Escape, but write names,
 * types and sample values exactly as given. A caller therefore has to check names with the IsValid
 * functions and turn numbers into text beforehand, for instance with FormatValue.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zelmo::metrics {
namespace {

// A digit is refused only in first place: "p99" passes, "9p" does not.
bool IsNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool IsValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

// One pass over the input, so the backslashes added here are not escaped a second time.
std::string Escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  return IsValidName(name, true);
}

bool IsValidLabelName(std::string_view name) {
  return IsValidName(name, false);
}

std::string EscapeHelp(std::string_view text) { return Escape(text, false); }

std::string EscapeLabelValue(std::string_view value) {
  return Escape(value, true);
}

std::string FormatValue(double v) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are written without an exponent or fraction.
  if (v == std::floor(v) && std::fabs(v) <= 9007199254740992.0) {
    // The range check above keeps this cast within int64_t; 3.0 becomes "3".
    return std::to_string(static_cast<int64_t>(v));
  }
  char buf[32];
  // The shortest form of a double needs at most 24 characters, so buf cannot run out and ec is not
  // checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void AppendHeader(std::string& out, std::string_view name,
                  std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name, const Labels& labels,
                  std::string_view value,
                  const std::pair<std::string_view, std::string_view>& extra) {
  out += name;
  // With no label at all the braces are left out too.
  if (!labels.empty() || !extra.first.empty()) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view k, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      out += EscapeLabelValue(v);
      out += '"';
    };
    for (const auto& [k, v] : labels) label(k, v);
    if (!extra.first.empty()) label(extra.first, extra.second);
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace zelmo::metrics
