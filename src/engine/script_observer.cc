/*
 * Looks up the observer in two steps, this thread's override first and then the process-wide one;
 * scopes save and restore the override, so they must end innermost first.
 */
#include "engine/script_observer.h"

#include <atomic>

namespace zelmo {
namespace {

std::atomic<ScriptCallObserver*> g_observer{nullptr};
thread_local ScriptCallObserver* t_observer = nullptr;

}  // namespace

void SetScriptCallObserver(ScriptCallObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
}

ScriptCallObserver* CurrentScriptCallObserver() {
  if (t_observer != nullptr) return t_observer;
  return g_observer.load(std::memory_order_acquire);
}

ScopedScriptCallObserver::ScopedScriptCallObserver(ScriptCallObserver* observer)
    : outer_(CurrentScriptCallObserver()), previous_(t_observer) {
  t_observer = observer;
}

ScopedScriptCallObserver::~ScopedScriptCallObserver() {
  // Restoring outer() instead could pin the process-wide observer to this thread.
  t_observer = previous_;
}

}  // namespace zelmo
