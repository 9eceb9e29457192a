/*
 * Reads this process's figures from /proc and the system limits and offers them to a Registry as
 * read callbacks. The parsers take plain text and the clock figures as arguments, so they need no
 * live /proc; ReadSelfStat feeds them the real files. Failures travel as an Error up to the
 * callbacks, which turn them into an empty sample list.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zelmo::metrics {
namespace {

// A file that cannot be opened gives an empty string, which the parsers then report as an error.
std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The number must fill the whole text: "12x" and an empty text fail, and out is then left
// untouched.
bool ParseNumber(std::string_view s, double* out) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = static_cast<double>(v);
  return true;
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
Result<double> CountOpenFds() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return Error("/proc/self/fd: cannot be listed");
  double n = 0;
  while (dirent* e = readdir(dir.get())) {
    // Skips "." and ".."; descriptor entries are named by their number.
    if (e->d_name[0] != '.') ++n;
  }
  return n - 1;
}

}  // namespace

Result<ProcessStats> ParseSelfStat(std::string_view text,
                                   const ProcClock& clock) {
  // The command name in parentheses may hold spaces and parentheses: the
  // fields are counted from the last ')', which ends field 2.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error("stat: no command name");
  // Runs of blanks yield no empty fields, so an index depends only on the order of the words.
  std::vector<std::string_view> fields;  // fields[0] is field 3 (the state)
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // Field 14 is fields[11]. The test for n >= 3 comes first because n - 3 is unsigned and would
  // wrap around.
  auto field = [&fields](size_t n, double* out) {  // n: 1-based, as in proc(5)
    return n >= 3 && n - 3 < fields.size() && ParseNumber(fields[n - 3], out);
  };
  double utime, stime, start, vsize, rss;
  if (!field(14, &utime) || !field(15, &stime) || !field(22, &start) ||
      !field(23, &vsize) || !field(24, &rss)) {
    return Error("stat: unexpected fields");
  }
  const auto ticks = static_cast<double>(clock.ticksPerSecond);
  ProcessStats s;
  // Both times count clock ticks: 250 + 50 ticks at 100 per second are 3 seconds.
  s.cpuSeconds = (utime + stime) / ticks;
  // The start is given in ticks since boot: a boot time of 1000 and 250 ticks at 100 per second
  // give 1002.5.
  s.startTimeSeconds = clock.bootTimeSeconds + start / ticks;
  s.virtualBytes = vsize;
  // This field counts pages, whereas vsize is in bytes already: 10 pages of 4096 make 40960.
  s.residentBytes = rss * static_cast<double>(clock.pageSize);
  return s;
}

Result<double> ParseBootTime(std::string_view procStat) {
  size_t at = 0;
  while (at < procStat.size()) {
    size_t end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    std::string_view line = procStat.substr(at, end - at);
    double v;
    // The blank belongs to the compared prefix, so the rest is the bare number. A line whose
    // number does not parse is passed over and the search goes on.
    if (line.substr(0, 6) == "btime " && ParseNumber(line.substr(6), &v))
      return v;
    at = end + 1;
  }
  return Error("stat: no btime line");
}

Result<ProcessStats> ReadSelfStat() {
  // The boot time does not change while the process runs.
  static const Result<double> boot = ParseBootTime(ReadWhole("/proc/stat"));
  if (!boot.ok()) return boot.error();
  ProcClock clock{sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), boot.value()};
  return ParseSelfStat(ReadWhole("/proc/self/stat"), clock);
}

Result<double> MaxFds() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error("getrlimit failed");
  // Without a limit there is no true figure to show, so the family goes without a sample.
  if (lim.rlim_cur == RLIM_INFINITY) return Error("no descriptor limit");
  return static_cast<double>(lim.rlim_cur);
}

void AddProcessMetrics(Registry& registry) {
  // Each family reads only its own figure: the descriptor listing is the
  // one that costs (one entry per connection).
  auto fromStat = [](double ProcessStats::*field) {
    // Captures the member pointer by value, since the callback runs long after fromStat has
    // returned. Each of the four families parses the stat text anew.
    return [field] {
      auto s = ReadSelfStat();
      return s.ok() ? ReadFamily::Samples{{{}, (*s).*field}}
                    : ReadFamily::Samples{};
    };
  };
  auto from = [](Result<double> (*read)()) {
    return [read] {
      auto v = read();
      return v.ok() ? ReadFamily::Samples{{{}, *v}} : ReadFamily::Samples{};
    };
  };
  registry.AddRead("process_cpu_seconds_total",
                   "Total user and system CPU time spent in seconds.",
                   "counter", {}, fromStat(&ProcessStats::cpuSeconds));
  registry.AddRead("process_resident_memory_bytes",
                   "Resident memory size in bytes.", "gauge", {},
                   fromStat(&ProcessStats::residentBytes));
  registry.AddRead("process_virtual_memory_bytes",
                   "Virtual memory size in bytes.", "gauge", {},
                   fromStat(&ProcessStats::virtualBytes));
  registry.AddRead("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.",
                   "gauge", {}, fromStat(&ProcessStats::startTimeSeconds));
  registry.AddRead("process_open_fds", "Number of open file descriptors.",
                   "gauge", {}, from(&CountOpenFds));
  registry.AddRead("process_max_fds",
                   "Maximum number of open file descriptors.", "gauge", {},
                   from(&MaxFds));
}

}  // namespace zelmo::metrics
