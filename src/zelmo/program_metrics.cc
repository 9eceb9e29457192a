#include "zelmo/program_metrics.h"

#include "metrics/server_metrics.h"

namespace zelmo {

void WatchProgram(ProgramParts parts, std::string_view version) {
  metrics::ServerMetrics& m = metrics::ServerMetrics::Get();
  m.SetBuildInfo(version);
  if (parts.rulesThreads != nullptr) {
    m.WatchQueue("rules", [threads = parts.rulesThreads] {
      int64_t n = 0;
      for (const auto& t : *threads) n += static_cast<int64_t>(t->Backlog());
      return n;
    });
  }
  if (parts.scriptWorkers != nullptr) {
    m.WatchQueue("script_workers", [pool = parts.scriptWorkers] {
      return static_cast<int64_t>(pool->Waiting());
    });
  }
  if (parts.store != nullptr) {
    m.WatchStore([store = parts.store] {
      const store::StoreStatus s = store->status();
      metrics::StoreReading r;
      r.state = store::StoreStateName(s.state);
      r.pendingTables = s.pendingTables;
      r.walBytes = s.walBytes;
      r.walBytesWritten = s.walBytesWritten;
      r.checkpoints = s.checkpoints;
      return r;
    });
  }
}

}  // namespace zelmo
