#pragma once
// A strict reader of the text exposition format, for tests: every sample
// must follow the "# TYPE" of its family, names and labels must be well
// formed, and a histogram's buckets must rise to a "+Inf" bucket equal to
// its "_count".

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "metrics/exposition.h"

namespace zelmo::testutil {

using metrics::Labels;

struct ParsedSample {
  std::string name;  // with its _bucket/_sum/_count suffix
  Labels labels;     // in the order written, values unescaped
  double value = 0;
};

struct ParsedFamily {
  std::string name;
  std::string help;  // unescaped
  std::string type;
  std::vector<ParsedSample> samples;
};

Result<std::vector<ParsedFamily>> ParseExposition(std::string_view text);

// Every sample keyed as name{k="v",...} with the labels sorted by name.
std::map<std::string, double> SeriesValues(
    const std::vector<ParsedFamily>& families);

}  // namespace zelmo::testutil
