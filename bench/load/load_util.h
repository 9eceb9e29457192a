#pragma once
// Small helpers shared by the load generator and the baseline server:
// command-line flags, the CPU count of the affinity mask, /proc readings.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::bench {

// "--name value" pairs; a flag without a value reads as "1".
class Flags {
 public:
  Flags(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a.substr(0, 2) != "--") {
        bad_.emplace_back(a);
        continue;
      }
      std::string name(a.substr(2));
      if (auto eq = name.find('='); eq != std::string::npos) {
        values_[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (i + 1 < argc &&
                 std::string_view(argv[i + 1]).substr(0, 2) != "--") {
        values_[name] = argv[++i];
      } else {
        values_[name] = "1";
      }
    }
  }

  std::string Str(const std::string& name, std::string def) {
    known_.push_back(name);
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
  }
  double Num(const std::string& name, double def) {
    known_.push_back(name);
    auto it = values_.find(name);
    if (it == values_.end()) return def;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0') bad_.push_back("--" + name);
    return v;
  }

  // Unknown or malformed flags, for the usage message.
  std::vector<std::string> Problems() const {
    std::vector<std::string> out = bad_;
    for (const auto& [name, value] : values_) {
      if (std::find(known_.begin(), known_.end(), name) == known_.end())
        out.push_back("--" + name);
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> known_;
  std::vector<std::string> bad_;
};

// CPUs this process may run on (taskset narrows it); hardware_concurrency
// would report the whole machine.
inline int AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// VmRSS of a process in KB, or -1 when it cannot be read.
inline long ReadRssKb(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User plus system CPU seconds of a process, or -1.
inline double ReadCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3; utime, stime are 14, 15.
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < all.size()) {
    size_t sp = all.find(' ', pos);
    if (sp == std::string::npos) sp = all.size();
    fields.push_back(all.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (fields.size() < 13) return -1;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         ticks;
}

// Nearest-rank percentile of sorted values.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank =
      static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace zelmo::bench
