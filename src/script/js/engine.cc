#include "script/js/engine.h"

#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Principals.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <jsfriendapi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "common/settings.h"
#include "script/js/call_memory.h"
#include "script/js/runtime_impl.h"
#include "script/script_testing.h"

namespace zelmo::spidermonkey {
namespace {

// Through the one settings table (constant-initialised, so safe for these
// globals), which has already stopped the program on a bad value.
int64_t Setting(const char* name) { return settings::Integer(name); }

const int64_t g_time_share_percent = Setting("ZELMO_SCRIPT_TIME_SHARE");
std::atomic<int64_t> g_keep_total = Setting("ZELMO_SCRIPT_KEEP_TOTAL");
std::atomic<int64_t> g_kept_now{0};

std::atomic<int64_t> g_call_memory{Setting("ZELMO_SCRIPT_CALL_MEMORY")};
std::atomic<int64_t> g_keep_memory{Setting("ZELMO_SCRIPT_KEEP_MEMORY")};

bool InterruptCallback(JSContext* cx);

// Code from strings (eval, Function and its kin, WebAssembly) is refused: a
// rules script is one text, checked for size before it is compiled, and
// compiling at call time would escape that bound.
bool NoCodeFromStrings(JSContext*, JS::RuntimeCode, JS::HandleString) {
  return false;
}
const JSSecurityCallbacks kSecurityCallbacks = {NoCodeFromStrings, nullptr};
void GcSliceCallback(JSContext* cx, JS::GCProgress progress,
                     const JS::GCDescription& desc);
void NurseryCallback(JSContext*, JS::GCNurseryProgress progress, JS::GCReason);

// Stack available to scripts on the calling thread, leaving room below for
// the engine's natives and the collector so that deep recursion ends in a
// catchable "too much recursion" and never in a crash.
size_t NativeStackQuota() {
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (size == 0) size = size_t{1} << 20;
  // Far more than any rules script needs; a runaway recursion then ends
  // quickly instead of touching megabytes of stack.
  size = std::min(size, size_t{4} << 20);
  size_t margin = std::max(size / 4, size_t{256} << 10);
  return size > 2 * margin ? size - margin : size / 2;
}

}  // namespace

const JSClass kGlobalClass = {"global",
                              JSCLASS_GLOBAL_FLAGS,
                              &JS::DefaultGlobalClassOps,
                              nullptr,
                              nullptr,
                              nullptr};

// The process-wide start-up (JS_Init) and shutdown (JS_ShutDown), each at
// most once per process. The shutdown waits for exit and is skipped while
// an engine is alive: its thread may still be using it.
namespace {

enum class ProcessState { kNotStarted, kRunning, kFailed, kShutDown };

std::mutex g_process_mu;  // guards the two below
ProcessState g_process = ProcessState::kNotStarted;
int g_live_engines = 0;

void ShutDownProcess() {
  std::lock_guard<std::mutex> lock(g_process_mu);
  if (g_process == ProcessState::kRunning && g_live_engines == 0) {
    JS_ShutDown();
  }
  g_process = ProcessState::kShutDown;
}

}  // namespace

bool enterProcess(std::string* error) {
  std::lock_guard<std::mutex> lock(g_process_mu);
  switch (g_process) {
    case ProcessState::kRunning:
      ++g_live_engines;
      return true;
    case ProcessState::kFailed:
      *error = "script engine could not be started";
      return false;
    case ProcessState::kShutDown:
      *error = "script engine has shut down";
      return false;
    case ProcessState::kNotStarted:
      break;
  }
  CallMemory::CapEngineWork();
  if (!JS_Init()) {
    g_process = ProcessState::kFailed;
    *error = "script engine could not be started";
    return false;
  }
  g_process = ProcessState::kRunning;
  std::atexit(ShutDownProcess);
  ++g_live_engines;
  return true;
}

void leaveProcess() {
  std::lock_guard<std::mutex> lock(g_process_mu);
  --g_live_engines;
}

int64_t CallMemoryBudget() { return g_call_memory.load(); }
int64_t KeepMemoryBudget() { return g_keep_memory.load(); }
int64_t TimeSharePercent() { return g_time_share_percent; }
int64_t ProcessKeepBudget() { return g_keep_total.load(); }
int64_t ProcessKeptBytes() { return g_kept_now.load(); }
void AddProcessKept(int64_t delta) { g_kept_now.fetch_add(delta); }

Engine* engineOf(JSContext* cx) {
  return static_cast<Engine*>(JS_GetContextPrivate(cx));
}

Engine::Engine(JSContext* cx)
    : cx_(cx),
      link_(std::make_shared<EngineLink>(std::this_thread::get_id())) {}

Engine::~Engine() {
  watchdog_.reset();
  {
    // From here on a runtime destroyed on another thread is plain
    // memory; those already waiting and those still alive lose their
    // engine handles now, while the context exists.
    std::lock_guard<std::mutex> lock(link_->mu);
    link_->closed = true;
    for (ScriptRuntime::Impl* impl : live_) impl->Detach();
    live_.clear();
    link_->graveyard.clear();
  }
  JS::SetJobQueue(cx_, nullptr);
  jobs_.reset();
  stencils_.clear();
  prelude_ = nullptr;
  anchor_.reset();
  if (g_names == &names_) g_names = nullptr;
  JS_DestroyContext(cx_);
}

void Engine::CollectDroppedRealms() {
  if (dropped_since_gc_ < std::max(kMinDroppedBeforeGC, live_.size())) return;
  dropped_since_gc_ = 0;
  JS_GC(cx_);
}

void Engine::DrainGraveyard() {
  std::vector<std::unique_ptr<ScriptRuntime::Impl>> dead;
  {
    std::lock_guard<std::mutex> lock(link_->mu);
    if (link_->graveyard.empty()) return;
    dead.swap(link_->graveyard);
  }
  dead.clear();
}

void Engine::RefillSlow(int64_t now) {
  const int64_t burst = std::chrono::nanoseconds(kShareBurst).count();
  if (slow_at_ns_ == 0) slow_left_ns_ = burst;
  if (slow_at_ns_ != 0) {
    slow_left_ns_ = std::min(
        burst, slow_left_ns_ + (now - slow_at_ns_) * kSlowSharePercent / 100);
  }
  slow_at_ns_ = now;
}

void Engine::NoteCall(const void* owner, int64_t ns, int64_t now) {
  if (ns < kSlowCallNs) return;
  RefillSlow(now);
  slow_left_ns_ -= ns;
  if (owner != last_slow_) {
    prev_slow_ = last_slow_;
    prev_slow_at_ns_ = last_slow_at_ns_;
    last_slow_ = owner;
  }
  last_slow_at_ns_ = now;
}

bool Engine::SlowCallsContended(const void* owner, int64_t now) {
  RefillSlow(now);
  if (slow_left_ns_ > 0) return false;
  auto recentOther = [&](const void* who, int64_t at) {
    return who && who != owner && now - at < kSlowWindowNs;
  };
  return recentOther(last_slow_, last_slow_at_ns_) ||
         recentOther(prev_slow_, prev_slow_at_ns_);
}

void Engine::ForgetCalls(const void* owner) {
  if (last_slow_ == owner) last_slow_ = nullptr;
  if (prev_slow_ == owner) prev_slow_ = nullptr;
}

RefPtr<JS::Stencil> Engine::StencilFor(JSContext* cx,
                                       const JS::CompileOptions& options,
                                       const std::string& source) {
  for (size_t i = 0; i < stencils_.size(); ++i) {
    if (stencils_[i].first == source) {
      std::rotate(stencils_.begin(), stencils_.begin() + i,
                  stencils_.begin() + i + 1);
      return stencils_.front().second;
    }
  }
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(),
                 JS::SourceOwnership::Borrowed)) {
    return nullptr;
  }
  RefPtr<JS::Stencil> stencil =
      JS::CompileGlobalScriptToStencil(cx, options, text);
  if (!stencil || source.size() > kMaxCachedSource) return stencil;
  if (stencils_.size() == kStencilCacheSize) stencils_.pop_back();
  stencils_.insert(stencils_.begin(), {source, stencil});
  return stencil;
}

bool Engine::Init() {
  JS_SetContextPrivate(cx_, this);
  if (!JS::InitSelfHostedCode(cx_)) return false;
  JS_SetNativeStackQuota(cx_, NativeStackQuota());
  if (!names_.Init(cx_)) return false;
  g_names = &names_;
  JS_SetGCParameter(cx_, JSGC_MAX_BYTES, kGcMaxBytes);
  if (!JS_AddInterruptCallback(cx_, InterruptCallback)) return false;
  JS_SetSecurityCallbacks(cx_, &kSecurityCallbacks);
  JS::SetGCSliceCallback(cx_, GcSliceCallback);
  JS::SetGCNurseryCollectionCallback(cx_, NurseryCallback);
  // A fixed, roomy nursery: every minor collection visits all realms, so
  // with thousands of tables few large ones beat many small ones.
  JS_SetGCParameter(cx_, JSGC_MAX_NURSERY_BYTES, kNurseryBytes);
  JS_SetGCParameter(cx_, JSGC_MIN_NURSERY_BYTES, kNurseryBytes);
  JS_SetGCParameter(cx_, JSGC_INCREMENTAL_GC_ENABLED, 1);
  JS_SetGCParameter(cx_, JSGC_SLICE_TIME_BUDGET_MS, 10);
  // Only tables whose functions run often get JIT data; a cold table stays
  // in the interpreter and small.
  JS_SetGlobalJitCompilerOption(
      cx_, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER, 100);

  jobs_ = std::make_unique<PromiseJobs>(cx_);
  JS::SetJobQueue(cx_, jobs_.get());
  anchor_.init(cx_);
  // Where allocations are not counted (sanitizer builds), the growth of the
  // process during a call is the fallback bound.
  constexpr int64_t kFallbackRssLimit = int64_t{64} << 20;
  watchdog_ = std::make_unique<Watchdog>(
      [cx = cx_] { JS_RequestInterruptCallback(cx); },
      CallMemory::Enforced() ? 0 : kFallbackRssLimit);
  return true;
}

int64_t Engine::GcHeapBytes() const {
  return static_cast<int64_t>(JS_GetGCParameter(cx_, JSGC_BYTES));
}

void Engine::BeginCallHeap() {
  call_heap_base_ = GcHeapBytes();
  call_heap_collect_at_ = CallMemoryBudget();
}

void Engine::CheckCallHeap() {
  const int64_t budget = CallMemoryBudget();
  auto used = [&] {
    return GcHeapBytes() - call_heap_base_ + CallMemory::Count();
  };
  if (used() <= std::max(budget, call_heap_collect_at_)) return;
  // The growth may be garbage of this very call; only the call's zone has
  // grown (or the atoms), so collecting it alone is enough to tell.
  JS::PrepareZoneForGC(cx_, js::GetContextZone(cx_));
  JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
  const int64_t after = used();
  if (after > budget) {
    watchdog_->CutForMemory();
    return;
  }
  // A call that keeps making garbage near its budget is collected again
  // only after a quarter of the budget more, not at every poll.
  call_heap_collect_at_ = after + budget / 4;
}

std::unique_ptr<Engine> Engine::Start(std::string* error) {
  *error = "script engine could not be started";
  JSContext* cx = JS_NewContext(kGcMaxBytes);
  if (!cx) return nullptr;
  std::unique_ptr<Engine> engine(new Engine(cx));
  if (!engine->Init()) return nullptr;
  error->clear();
  return engine;
}

namespace {

bool InterruptCallback(JSContext* cx) {
  // Runs on the engine's thread, inside a call.
  Engine* e = engineOf(cx);
  if (!e || !e->has_watchdog()) return true;
  if (e->watchdog().TakeHeapCheck()) e->CheckCallHeap();
  return e->watchdog().Cut() == CutReason::kNone;
}

// Collector pauses, major slices and minor collections alike, stop the
// clock of the running call, and what the collector allocates is not the
// call's.
void GcSliceCallback(JSContext* cx, JS::GCProgress progress,
                     const JS::GCDescription&) {
  Engine* e = engineOf(cx);
  if (!e || !e->has_watchdog()) return;
  if (progress == JS::GC_SLICE_BEGIN) {
    e->watchdog().GcBegin();
    CallMemory::Pause();
  }
  if (progress == JS::GC_SLICE_END) {
    CallMemory::Resume();
    e->watchdog().GcEnd();
  }
}

void NurseryCallback(JSContext* cx, JS::GCNurseryProgress progress,
                     JS::GCReason) {
  Engine* e = engineOf(cx);
  if (!e || !e->has_watchdog()) return;
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START) {
    e->watchdog().GcBegin();
    CallMemory::Pause();
  } else {
    CallMemory::Resume();
    e->watchdog().GcEnd();
    e->watchdog().RequestHeapCheck();
  }
}

}  // namespace
}  // namespace zelmo::spidermonkey

namespace zelmo {

using spidermonkey::Engine;
using spidermonkey::enterProcess;
using spidermonkey::leaveProcess;

namespace {
thread_local ScriptEngine* t_current_engine = nullptr;
}  // namespace

Engine* ScriptEngine::Impl::Get(std::string* why) {
  if (!tried) {
    tried = true;
    if (enterProcess(&error)) {
      entered = true;
      engine = Engine::Start(&error);
    }
  }
  if (!engine) *why = error;
  return engine.get();
}

ScriptEngine::ScriptEngine() {
  if (t_current_engine) return;  // inert: this thread has its engine
  impl_ = std::make_unique<Impl>();
  t_current_engine = this;
}

ScriptEngine::~ScriptEngine() {
  if (!impl_) return;
  if (std::this_thread::get_id() != impl_->thread) {
    // The context may not be touched from here.
    (void)impl_->engine.release();
    return;
  }
  impl_->engine.reset();
  if (impl_->entered) leaveProcess();
  if (t_current_engine == this) t_current_engine = nullptr;
}

ScriptEngine* ScriptEngine::Current() { return t_current_engine; }

}  // namespace zelmo

namespace zelmo {

bool ScriptMemoryIsCountedForTesting() {
  return spidermonkey::CallMemory::Enforced();
}

int64_t SetScriptKeepTotalForTesting(int64_t bytes) {
  return spidermonkey::g_keep_total.exchange(bytes);
}

ScriptMemoryLimits SetScriptMemoryLimitsForTesting(ScriptMemoryLimits limits) {
  return {spidermonkey::g_call_memory.exchange(limits.callBytes),
          spidermonkey::g_keep_memory.exchange(limits.keepBytes)};
}

}  // namespace zelmo
