#pragma once
// Counts and times the script calls of every table in the server's metrics
// (by hook and outcome). Thread-safety: any thread, as the metrics are.

#include "engine/script_observer.h"

namespace zelmo {

class ScriptCallMetrics : public ScriptCallObserver {
 public:
  void OnScriptCall(ScriptCall hook, const Status& outcome,
                    std::chrono::steady_clock::duration took) override;
};

}  // namespace zelmo
