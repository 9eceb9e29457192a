#pragma once
// The program's figures that the metrics read at each scrape: the backlog
// of the rules threads, the queue of the "set_rule" script workers and,
// with a store, the store's state, queue and log. Thread-safety: call once
// at start; the parts must outlive every scrape.

#include <memory>
#include <string_view>
#include <vector>

#include "hub/rules_thread.h"
#include "script/engine_pool.h"
#include "store/table_store.h"

namespace zelmo {

struct ProgramParts {
  const std::vector<std::unique_ptr<hub::RulesThread>>* rulesThreads = nullptr;
  EnginePool* scriptWorkers = nullptr;
  const store::TableStore* store = nullptr;  // null: no store
};

// Registers the readers of parts and the build's version.
void WatchProgram(ProgramParts parts, std::string_view version);

}  // namespace zelmo
