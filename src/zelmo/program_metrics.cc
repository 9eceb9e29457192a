/*
 * Gives the metrics one reader for each queue. A reader is a closure that keeps a pointer and asks
 * the live object when it is called, so no figure is stored here; null parts get no reader.
 */
#include "zelmo/program_metrics.h"

#include "metrics/server_metrics.h"

namespace zelmo {

void WatchProgram(ProgramParts parts, std::string_view version) {
  metrics::ServerMetrics& m = metrics::ServerMetrics::Get();
  m.SetBuildInfo(version);
  if (parts.rulesThreads != nullptr) {
    m.WatchQueue("rules", [threads = parts.rulesThreads] {
      int64_t n = 0;
      // The backlogs add up to one figure: threads with 3, 0 and 2 waiting read as 5.
      for (const auto& t : *threads) n += static_cast<int64_t>(t->Backlog());
      return n;
    });
  }
  // A queue of each worker pool, by its fixed name.
  auto watch = [&m](const char* name, auto* pool) {
    if (pool == nullptr) return;
    m.WatchQueue(name,
                 [pool] { return static_cast<int64_t>(pool->Waiting()); });
  };
  watch("script_workers", parts.scriptWorkers);
  watch("rule_generation", parts.ruleGeneration);
  watch("playtest", parts.playtests);
  watch("recipes", parts.recipes);
}

}  // namespace zelmo
