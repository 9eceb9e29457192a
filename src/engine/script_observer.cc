#include "engine/script_observer.h"

#include <atomic>

namespace zelmo {
namespace {

std::atomic<ScriptCallObserver*> g_observer{nullptr};

}  // namespace

void SetScriptCallObserver(ScriptCallObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
}

ScriptCallObserver* CurrentScriptCallObserver() {
  return g_observer.load(std::memory_order_acquire);
}

}  // namespace zelmo
