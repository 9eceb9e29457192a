#pragma once
// The engine of one thread: its JSContext and what is bound to it (the
// watchdog, the promise job queue, the pinned names, the zones realms go
// into, the compiled-script cache), the process-wide start-up and shutdown,
// and the collector and interrupt callbacks.

#include <js/CompileOptions.h>
#include <js/RealmOptions.h>
#include <js/RootingAPI.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <mozilla/RefPtr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "script/js/convert.h"
#include "script/js/promise_jobs.h"
#include "script/js/watchdog.h"
#include "script/script_engine.h"
#include "script/script_runtime.h"

namespace zelmo::spidermonkey {

// Backstop for the garbage-collected heap of one engine.
constexpr uint32_t kGcMaxBytes = uint32_t{2} << 30;
constexpr uint32_t kNurseryBytes = uint32_t{16} << 20;
// Realms of the standard rules share a zone in groups of this size. One zone
// for all makes the zone's tables huge (slow rehashes, full collections of
// everything); one zone each costs about 60 KB more per table and makes
// every call pay for visiting thousands of zones. Other scripts get a zone
// each, so that what they keep can be measured.
constexpr size_t kRealmsPerZone = 256;

// The largest script text NewScriptRuntime compiles; compiling cannot be
// interrupted, and this keeps it to a fraction of a second.
constexpr size_t kMaxScriptBytes = size_t{256} << 10;

constexpr char kOutOfMemory[] = "script exceeded memory limit";

// What one call may allocate (ZELMO_SCRIPT_CALL_MEMORY) and what a runtime
// may keep between calls (ZELMO_SCRIPT_KEEP_MEMORY), in bytes.
int64_t CallMemoryBudget();
int64_t KeepMemoryBudget();
// The share of real time a runtime's calls may take, in percent
// (ZELMO_SCRIPT_TIME_SHARE).
int64_t TimeSharePercent();

// What all runtimes of the process (scripts other than the standard rules)
// may keep together (ZELMO_SCRIPT_KEEP_TOTAL), and what they keep now, as
// last measured after each of their calls. Past the total, a new script is
// refused and a runtime that keeps more than kKeepWhenFull after a call is
// started over.
int64_t ProcessKeepBudget();
int64_t ProcessKeptBytes();
void AddProcessKept(int64_t delta);
constexpr int64_t kKeepWhenFull = int64_t{1} << 20;

// See Engine::NoteCall.
constexpr int64_t kSlowCallNs = 10'000'000;
constexpr int64_t kSlowSharePercent = 25;
constexpr int64_t kSlowWindowNs = 1'000'000'000;

// The class of every runtime's global object.
extern const JSClass kGlobalClass;

// What a runtime keeps of its engine that other threads may look at: the
// engine's thread, and the place where a runtime destroyed on another
// thread waits to be released on the engine's own.
// Thread-safety: thread is constant; the rest is guarded by mu.
struct EngineLink {
  explicit EngineLink(std::thread::id t) : thread(t) {}
  const std::thread::id thread;
  std::mutex mu;
  bool closed = false;  // the engine is gone; runtimes are plain memory
  std::vector<std::unique_ptr<ScriptRuntime::Impl>> graveyard;
};

// The engine of one thread: its context and everything bound to it.
// Created, used and destroyed on that thread; other threads reach only
// link().
class Engine {
 public:
  // Null and an error text when the engine cannot be started.
  static std::unique_ptr<Engine> Start(std::string* error);

  ~Engine();

  JSContext* cx() const { return cx_; }
  std::thread::id thread() const { return link_->thread; }
  const std::shared_ptr<EngineLink>& link() const { return link_; }
  // Where the next realm goes: in a zone of its own, or in the open zone
  // shared by a group of realms (see kRealmsPerZone).
  void PlaceRealm(JS::RealmCreationOptions& options, bool ownZone) {
    if (ownZone) {
      options.setNewCompartmentAndZone();
    } else if (anchor_ && realms_in_zone_ < kRealmsPerZone) {
      options.setNewCompartmentInExistingZone(anchor_);
    } else {
      options.setNewCompartmentAndZone();
      realms_in_zone_ = 0;
    }
  }
  void RealmPlaced(JSObject* global) {
    anchor_ = global;
    ++realms_in_zone_;
  }

  // The collected heap of a call: the script's objects live there, not in
  // malloc, so CallMemory does not see them. BeginCallHeap marks the size
  // of the engine's heap as a call starts; CheckCallHeap, run from the
  // interrupt the watchdog requests every poll period, cuts the call off for
  // its memory once the heap's growth and CallMemory's count together pass
  // the call's budget, after a collection of the call's zone has shown that
  // the growth is not garbage. Both on the engine's thread.
  void BeginCallHeap();
  void CheckCallHeap();

  bool has_watchdog() const { return watchdog_ != nullptr; }
  Watchdog& watchdog() { return *watchdog_; }
  PromiseJobs& jobs() { return *jobs_; }

  void Register(ScriptRuntime::Impl* impl) { live_.insert(impl); }
  void Unregister(ScriptRuntime::Impl* impl) {
    live_.erase(impl);
    ++dropped_since_gc_;
  }

  // The realm of a dropped runtime is freed only by a collection, and
  // making realms hardly moves the collector's own triggers, so a server
  // that keeps replacing tables would grow without bound. Collecting once
  // as many runtimes have been dropped as are alive keeps the cost per
  // dropped runtime constant. Called outside any script call.
  void CollectDroppedRealms();

  // Releases the runtimes dropped on other threads.
  void DrainGraveyard();

  // The compiled form of source, from a small cache of recent texts: a new
  // table mostly runs the text its predecessor (or the standard rules) ran.
  // Null with a pending exception when the text does not compile.
  RefPtr<JS::Stencil> StencilFor(JSContext* cx,
                                 const JS::CompileOptions& options,
                                 const std::string& source);
  // Slow calls (kSlowCallNs or more) of several runtimes on one thread
  // draw on the thread's own bucket, filled at kSlowSharePercent of real
  // time up to kShareBurst. Once it is empty, a runtime whose last call was
  // slow waits while another runtime has made a slow call within
  // kSlowWindowNs: slow tables together cannot take the thread from the
  // quick ones, and one slow table alone is bounded by its own share.
  void NoteCall(const void* owner, int64_t ns, int64_t now);
  bool SlowCallsContended(const void* owner, int64_t now);
  void ForgetCalls(const void* owner);

  // The compiled prelude (prelude.h), made by its first run.
  RefPtr<JS::Stencil>& prelude() { return prelude_; }

 private:
  explicit Engine(JSContext* cx);
  bool Init();

  JSContext* const cx_;
  const std::shared_ptr<EngineLink> link_;
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<PromiseJobs> jobs_;
  Names names_;
  JS::PersistentRooted<JSObject*> anchor_;  // latest global of the open zone
  size_t realms_in_zone_ = 0;
  std::unordered_set<ScriptRuntime::Impl*> live_;
  static constexpr size_t kMinDroppedBeforeGC = 512;
  size_t dropped_since_gc_ = 0;
  static constexpr size_t kStencilCacheSize = 8;
  static constexpr size_t kMaxCachedSource = 256 << 10;
  std::vector<std::pair<std::string, RefPtr<JS::Stencil>>> stencils_;
  RefPtr<JS::Stencil> prelude_;
  int64_t GcHeapBytes() const;
  int64_t call_heap_base_ = 0;        // the heap's size as the call began
  int64_t call_heap_collect_at_ = 0;  // use that makes the next collection
  void RefillSlow(int64_t now);
  int64_t slow_left_ns_ = 0;
  int64_t slow_at_ns_ = 0;
  // The last two distinct runtimes to make a slow call, and when.
  const void* last_slow_ = nullptr;
  int64_t last_slow_at_ns_ = 0;
  const void* prev_slow_ = nullptr;
  int64_t prev_slow_at_ns_ = 0;
};

// The engine that owns cx.
Engine* engineOf(JSContext* cx);

// Counts an engine in, starting the process-wide engine first if needed;
// false with the reason when engines cannot be made any more.
bool enterProcess(std::string* error);
void leaveProcess();

}  // namespace zelmo::spidermonkey

namespace zelmo {

// The context is made at the first use, so that a thread that never runs
// a script (or a program that ends before it does) never starts one.
struct ScriptEngine::Impl {
  // The started engine; null with *error set when it cannot start.
  spidermonkey::Engine* Get(std::string* error);

  std::unique_ptr<spidermonkey::Engine> engine;
  bool tried = false;
  std::string error;     // why it did not start
  bool entered = false;  // counted in the process-wide engine
  const std::thread::id thread = std::this_thread::get_id();
};

}  // namespace zelmo
