#pragma once
// The standard process series of a Prometheus client (process_cpu_seconds_
// total, process_resident_memory_bytes, ...), read from /proc at each
// scrape. Pure parsing apart from ReadSelfStat; any thread.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "metrics/registry.h"

namespace zelmo::metrics {

// The figures of /proc/self/stat.
struct ProcessStats {
  double cpuSeconds = 0;  // user and system time
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// The machine's figures a /proc/self/stat line is read with.
struct ProcClock {
  int64_t ticksPerSecond = 100;  // sysconf(_SC_CLK_TCK)
  int64_t pageSize = 4096;
  double bootTimeSeconds = 0;  // "btime" of /proc/stat
};

// CPU time, memory and start time from the text of /proc/self/stat.
Result<ProcessStats> ParseSelfStat(std::string_view text,
                                   const ProcClock& clock);
// The "btime" line of /proc/stat.
Result<double> ParseBootTime(std::string_view procStat);

// Those of this process, read now.
Result<ProcessStats> ReadSelfStat();

// The six process_* families (the four above, open descriptors and their
// soft limit), read at each Write; a figure that cannot be read leaves its
// family without a sample.
void AddProcessMetrics(Registry& registry);

}  // namespace zelmo::metrics
