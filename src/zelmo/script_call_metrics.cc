/*
 * Passes the hook, outcome and duration of each script call to the process-wide metrics.
 */
#include "zelmo/script_call_metrics.h"

#include "metrics/server_metrics.h"

namespace zelmo {
namespace {

metrics::ScriptHook HookOf(ScriptCall call) {
  switch (call) {
    case ScriptCall::kCanPlay:
      return metrics::ScriptHook::kCanPlay;
    case ScriptCall::kOnPlayed:
      return metrics::ScriptHook::kOnPlayed;
    case ScriptCall::kOnChoice:
      // Leaves for the return after the switch. With no default label, compilers can warn about a
      // hook that is not listed.
      break;
  }
  return metrics::ScriptHook::kOnChoice;
}

}  // namespace

void ScriptCallMetrics::OnScriptCall(ScriptCall hook, const Status& outcome,
                                     std::chrono::steady_clock::duration took) {
  metrics::ServerMetrics::Get().ObserveScriptCall(HookOf(hook), outcome, took);
}

}  // namespace zelmo
