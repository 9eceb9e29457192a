// The ScriptRuntime and ScriptEngine on SpiderMonkey 102. This is the only
// file that includes the engine's headers.
//
// Layout of the engine state:
// - One JSContext per ScriptEngine (the engine allows one per thread and
//   binds it to the thread that made it); JS_Init runs with the first
//   engine of the process.
// - Each runtime is a realm of its engine's context with its own global and
//   its own built-ins, so scripts never see each other. Realms share zones
//   in groups of kRealmsPerZone, which keeps a table at a few tens of KB.
// - Runtimes of one engine built from the same text share one compiled
//   stencil.
// - Each engine's watchdog thread cuts off any call that runs longer than
//   kCallTimeLimit or makes the process grow by more than kCallMemoryLimit,
//   through the engine's interrupt callback.
// - An engine destroyed before its runtimes detaches them first; JS_ShutDown
//   runs at process exit when no engine is alive.

#include "script/script_runtime.h"

#include <fcntl.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <mozilla/RefPtr.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "script/script_engine.h"
#include "script/script_testing.h"

namespace zelmo {
// Engine internals; named so that ScriptRuntime::Impl may point at them.
namespace spidermonkey {

class Engine;

constexpr auto kCallTimeLimit = std::chrono::milliseconds(100);
// Collector pauses do not count against the time limit, but no call lasts
// longer than this many times it in wall time.
constexpr int kWallLimitFactor = 10;
// The time limit in force; only tests change it.
std::atomic<int64_t> g_time_limit_ms{kCallTimeLimit.count()};
constexpr int64_t kCallMemoryLimit = int64_t{64} << 20;
// Backstop for the garbage-collected heap; the watchdog's RSS check is the
// main guard, this one catches what grows between two of its looks.
constexpr uint32_t kGcMaxBytes = uint32_t{2} << 30;
constexpr uint32_t kNurseryBytes = uint32_t{16} << 20;
// Realms share a zone in groups of this size. One zone for all makes the
// zone's tables huge (slow rehashes, full collections of everything);
// one zone each makes every call pay for visiting thousands of zones.
constexpr size_t kRealmsPerZone = 256;
constexpr int64_t kMaxListLength = 1024;
constexpr uint32_t kMaxChoiceOptions = 64;
constexpr size_t kMaxTextBytes = size_t{1} << 20;

constexpr char kOutOfMemory[] = "script exceeded memory limit";

enum class CutReason : uint64_t { kNone = 0, kTimeout = 1, kMemory = 2 };

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Watches the call that is running on the script thread, if any, and asks
// the engine to stop it when it runs too long or grows the process too much.
// Begin/End/Cut are called on the script thread; the rest is the watchdog
// thread's own. Shared fields are atomics; mu_ only pairs with cv_.
class Watchdog {
 public:
  explicit Watchdog(JSContext* cx) : cx_(cx) {
    statm_fd_ = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~Watchdog() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (statm_fd_ >= 0) ::close(statm_fd_);
    statm_fd_ = -1;
  }

  void Begin() {
    int64_t now = nowNs();
    wall_start_ns_.store(now, std::memory_order_relaxed);
    start_ns_.store(now, std::memory_order_relaxed);
    seq_.fetch_add(1);  // odd: a call is running
    if (sleeping_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_one();
    }
  }
  void End() { seq_.fetch_add(1); }

  // Collector pauses are not the script's time: the clock of the running
  // call stops from the start of a collection to its end. A minor
  // collection may run inside a major slice; the outer one counts.
  void GcBegin() {
    if (gc_depth_++ == 0) gc_since_ns_.store(nowNs());
  }
  void GcEnd() {
    if (gc_depth_ == 0 || --gc_depth_ > 0) return;
    int64_t since = gc_since_ns_.exchange(0);
    if (since != 0) start_ns_.fetch_add(nowNs() - since);
  }

  // Why the running call is being cut off, if it is.
  CutReason Cut() const {
    uint64_t cut = cut_.load();
    if ((cut >> 2) != seq_.load()) return CutReason::kNone;
    return static_cast<CutReason>(cut & 3);
  }

 private:
  // How long the watchdog keeps polling after the last call before it
  // sleeps until the next one; under load Begin never has to wake it.
  static constexpr int kIdlePollsBeforeSleep = 1000;
  static constexpr auto kPollPeriod = std::chrono::milliseconds(1);

  int64_t RssBytes() {
    if (statm_fd_ < 0) return 0;
    char buf[128];
    ssize_t n = ::pread(statm_fd_, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    long long size = 0, resident = 0;
    if (std::sscanf(buf, "%lld %lld", &size, &resident) != 2) return 0;
    return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
  }

  void CutOff(uint64_t seq, CutReason reason) {
    cut_.store((seq << 2) | static_cast<uint64_t>(reason));
    JS_RequestInterruptCallback(cx_);
  }

  void Run() {
    uint64_t watched = 0;
    CutReason reason = CutReason::kNone;
    int64_t rss_base = 0;
    int idle_polls = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      uint64_t seq = seq_.load();
      if (seq % 2 == 0) {
        if (++idle_polls > kIdlePollsBeforeSleep) {
          sleeping_.store(true);
          cv_.wait(lock, [&] { return stop_ || seq_.load() % 2 == 1; });
          sleeping_.store(false);
          idle_polls = 0;
          continue;
        }
      } else {
        idle_polls = 0;
        const int64_t limit_ns = g_time_limit_ms.load() * 1000000;
        if (seq != watched) {
          // The baseline is taken at the first look, at most one period
          // after the call began; Begin stays free of system calls.
          watched = seq;
          reason = CutReason::kNone;
          rss_base = RssBytes();
        } else if (reason != CutReason::kNone) {
          // Already cut off; the first reason stays. Ask again in case the
          // engine was inside a long native step.
          JS_RequestInterruptCallback(cx_);
        } else if (nowNs() - wall_start_ns_.load(std::memory_order_relaxed) >=
                   limit_ns * kWallLimitFactor) {
          // A script that keeps the collector busy still ends here.
          reason = CutReason::kTimeout;
          CutOff(seq, reason);
        } else if (gc_since_ns_.load() != 0) {
          // The collector is running; neither its time nor its scratch
          // memory counts against the call.
        } else if (nowNs() - start_ns_.load(std::memory_order_relaxed) >=
                   limit_ns) {
          reason = CutReason::kTimeout;
          CutOff(seq, reason);
        } else if (RssBytes() - rss_base > kCallMemoryLimit) {
          reason = CutReason::kMemory;
          CutOff(seq, reason);
        }
      }
      cv_.wait_for(lock, kPollPeriod, [&] { return stop_; });
    }
  }

  JSContext* const cx_;
  int statm_fd_ = -1;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> wall_start_ns_{0};
  std::atomic<int64_t> start_ns_{0};     // moved on by collector pauses
  std::atomic<int64_t> gc_since_ns_{0};  // 0 unless the collector runs
  int gc_depth_ = 0;                     // script thread only
  std::atomic<uint64_t> cut_{0};         // (seq << 2) | CutReason
  std::atomic<bool> sleeping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The queue of promise jobs (reactions to settled promises, async function
// steps). The engine has no queue of its own and crashes on the first
// `.then` or `await` without one. A call's jobs run at its end, before it
// returns, still under its bounds; none outlives the call, so no job of one
// table runs during another table's call.
class PromiseJobs : public JS::JobQueue {
 public:
  explicit PromiseJobs(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override {
    return JS::CurrentGlobalOrNull(cx);
  }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job,
                         JS::HandleObject, JS::HandleObject) override {
    if (!jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext* cx) override {
    if (!Drain(cx)) JS_ClearPendingException(cx);
  }
  bool empty() const override { return jobs_.empty(); }

  // Runs the jobs in order, including those that they queue, until none is
  // left. False with the failure pending when a job fails (in practice only
  // a cut-off or out of memory: a reaction catches its handler's throw);
  // the rest is dropped then.
  bool Drain(JSContext* cx) {
    JS::RootedObject job(cx);
    JS::RootedValue ignored(cx);
    for (size_t i = 0; i < jobs_.length(); ++i) {
      job = jobs_[i];
      JSAutoRealm realm(cx, job);
      if (!JS::Call(cx, JS::UndefinedHandleValue, job,
                    JS::HandleValueArray::empty(), &ignored)) {
        jobs_.clear();
        return false;
      }
    }
    jobs_.clear();
    return true;
  }
  void Clear() { jobs_.clear(); }

 private:
  // Only a debugger saves the queue, and none is attached here.
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::MakeUnique<SavedJobQueue>();
  }

  JS::PersistentRootedVector<JSObject*> jobs_;
};

bool interruptCallback(JSContext* cx);
void gcSliceCallback(JSContext* cx, JS::GCProgress progress,
                     const JS::GCDescription& desc);
void nurseryCallback(JSContext*, JS::GCNurseryProgress progress, JS::GCReason);

// Stack available to scripts on the calling thread, leaving room below for
// the engine's natives and the collector so that deep recursion ends in a
// catchable "too much recursion" and never in a crash.
size_t nativeStackQuota() {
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

const JSClass kGlobalClass = {"global",
                              JSCLASS_GLOBAL_FLAGS,
                              &JS::DefaultGlobalClassOps,
                              nullptr,
                              nullptr,
                              nullptr};

// Pinned atoms for every property name the runtime uses and for the card
// texts: pinned strings never move or die, so they need no rooting, and
// using them saves an atomisation per property on every call.
// clang-format off
#define ZELMO_SCRIPT_NAMES(X)                                               \
  X(suit) X(value) X(activeSuit) X(penaltyCards) X(skipNext) X(chosenSuit) \
  X(hand) X(playerCount) X(handCounts) X(direction) X(length)              \
  X(instantWin) X(extraTurn) X(reverseDir) X(choicePrompt)                 \
  X(choiceOptions) X(discardIndex) X(playerHands) X(discardPile)           \
  X(playedPile) X(deck) X(currentPlayerIndex) X(canPlay) X(onPlayed)       \
  X(onChoice)
// clang-format on

struct Names {
#define ZELMO_DECLARE_NAME(n) jsid n;
  ZELMO_SCRIPT_NAMES(ZELMO_DECLARE_NAME)
#undef ZELMO_DECLARE_NAME
  JSString* suits[kSuits.size()];
  JSString* values[kValues.size()];

  bool Init(JSContext* cx) {
#define ZELMO_PIN_NAME(n)                                \
  if (JSString* atom = JS_AtomizeAndPinString(cx, #n)) { \
    n = JS::PropertyKey::fromPinnedString(atom);         \
  } else {                                               \
    return false;                                        \
  }
    ZELMO_SCRIPT_NAMES(ZELMO_PIN_NAME)
#undef ZELMO_PIN_NAME
    for (size_t i = 0; i < kSuits.size(); ++i) {
      suits[i] =
          JS_AtomizeAndPinStringN(cx, kSuits[i].data(), kSuits[i].size());
      if (!suits[i]) return false;
    }
    for (size_t i = 0; i < kValues.size(); ++i) {
      values[i] =
          JS_AtomizeAndPinStringN(cx, kValues[i].data(), kValues[i].size());
      if (!values[i]) return false;
    }
    return true;
  }
};

// The names of this thread's engine; set while the engine lives.
thread_local const Names* g_names = nullptr;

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

}  // namespace spidermonkey

using namespace spidermonkey;

// One interpreter instance: a realm with its own global.
// Touched only on its engine's thread, except for destruction (see
// ~ScriptRuntime).
struct ScriptRuntime::Impl {
  Impl(spidermonkey::Engine* e, std::string src);
  ~Impl();

  Status Enter();  // checks thread and engine; drains dropped runtimes
  std::pair<bool, Status> CanPlay(const std::vector<Card>& cards,
                                  const Card& topCard,
                                  const GameScriptState& state);
  // Calls onPlayed or onChoice; makeFirst builds the first argument.
  template <typename MakeFirst>
  std::pair<OnPlayedResult, Status> CallEffects(jsid Names::*id,
                                                const char* name, bool required,
                                                const GameScriptState& state,
                                                MakeFirst makeFirst);
  // Drops every engine handle; used when the engine goes away first.
  void Detach() {
    global.reset();
    engine = nullptr;
  }

  // Null once the engine is gone; read and written on its thread, or
  // under link->mu once link->closed.
  spidermonkey::Engine* engine;
  std::shared_ptr<EngineLink> link;
  std::string source;
  JS::PersistentRooted<JSObject*> global;
};

namespace spidermonkey {

// The engine of one thread: its context and everything bound to it.
// Created, used and destroyed on that thread; other threads reach only
// link().
class Engine {
 public:
  // Null and an error text when the engine cannot be started.
  static std::unique_ptr<Engine> Start(std::string* error);

  ~Engine() {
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
    anchor_.reset();
    if (g_names == &names_) g_names = nullptr;
    JS_DestroyContext(cx_);
  }

  JSContext* cx() const { return cx_; }
  std::thread::id thread() const { return link_->thread; }
  const std::shared_ptr<EngineLink>& link() const { return link_; }
  // Where the next realm goes: realms share zones in groups (see
  // kRealmsPerZone).
  void PlaceRealm(JS::RealmCreationOptions& options) {
    if (anchor_ && realms_in_zone_ < kRealmsPerZone) {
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
  void CollectDroppedRealms() {
    if (dropped_since_gc_ < std::max(kMinDroppedBeforeGC, live_.size())) return;
    dropped_since_gc_ = 0;
    JS_GC(cx_);
  }

  // Releases the runtimes dropped on other threads.
  void DrainGraveyard() {
    std::vector<std::unique_ptr<ScriptRuntime::Impl>> dead;
    {
      std::lock_guard<std::mutex> lock(link_->mu);
      if (link_->graveyard.empty()) return;
      dead.swap(link_->graveyard);
    }
    dead.clear();
  }

  // The compiled form of source, from a small cache of recent texts: a new
  // table mostly runs the text its predecessor (or the standard rules) ran.
  // Null with a pending exception when the text does not compile.
  RefPtr<JS::Stencil> StencilFor(JSContext* cx,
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

 private:
  explicit Engine(JSContext* cx)
      : cx_(cx),
        link_(std::make_shared<EngineLink>(std::this_thread::get_id())) {}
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
};

// The process-wide start-up (JS_Init) and shutdown (JS_ShutDown), each at
// most once per process. The shutdown waits for exit and is skipped while
// an engine is alive: its thread may still be using it.
enum class ProcessState { kNotStarted, kRunning, kFailed, kShutDown };

std::mutex g_process_mu;  // guards the two below
ProcessState g_process = ProcessState::kNotStarted;
int g_live_engines = 0;

void shutDownProcess() {
  std::lock_guard<std::mutex> lock(g_process_mu);
  if (g_process == ProcessState::kRunning && g_live_engines == 0) {
    JS_ShutDown();
  }
  g_process = ProcessState::kShutDown;
}

// Counts an engine in; starts the process-wide engine first if needed.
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
  if (!JS_Init()) {
    g_process = ProcessState::kFailed;
    *error = "script engine could not be started";
    return false;
  }
  g_process = ProcessState::kRunning;
  std::atexit(shutDownProcess);
  ++g_live_engines;
  return true;
}

void leaveProcess() {
  std::lock_guard<std::mutex> lock(g_process_mu);
  --g_live_engines;
}

Engine* engineOf(JSContext* cx) {
  return static_cast<Engine*>(JS_GetContextPrivate(cx));
}

bool Engine::Init() {
  JS_SetContextPrivate(cx_, this);
  if (!JS::InitSelfHostedCode(cx_)) return false;
  JS_SetNativeStackQuota(cx_, nativeStackQuota());
  if (!names_.Init(cx_)) return false;
  g_names = &names_;
  JS_SetGCParameter(cx_, JSGC_MAX_BYTES, kGcMaxBytes);
  if (!JS_AddInterruptCallback(cx_, interruptCallback)) return false;
  JS::SetGCSliceCallback(cx_, gcSliceCallback);
  JS::SetGCNurseryCollectionCallback(cx_, nurseryCallback);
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
  watchdog_ = std::make_unique<Watchdog>(cx_);
  return true;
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

}  // namespace spidermonkey

struct ScriptEngine::Impl {
  std::unique_ptr<spidermonkey::Engine> engine;  // null if it did not start
  std::string error;                             // why it did not start
  bool entered = false;  // counted in the process-wide engine
  const std::thread::id thread = std::this_thread::get_id();
};

namespace spidermonkey {

bool interruptCallback(JSContext* cx) {
  // Runs on the engine's thread, inside a call.
  Engine* e = engineOf(cx);
  return !e || !e->has_watchdog() || e->watchdog().Cut() == CutReason::kNone;
}

// Collector pauses, major slices and minor collections alike, stop the
// clock of the running call.
void gcSliceCallback(JSContext* cx, JS::GCProgress progress,
                     const JS::GCDescription&) {
  Engine* e = engineOf(cx);
  if (!e || !e->has_watchdog()) return;
  if (progress == JS::GC_SLICE_BEGIN) e->watchdog().GcBegin();
  if (progress == JS::GC_SLICE_END) e->watchdog().GcEnd();
}

void nurseryCallback(JSContext* cx, JS::GCNurseryProgress progress,
                     JS::GCReason) {
  Engine* e = engineOf(cx);
  if (!e || !e->has_watchdog()) return;
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START) {
    e->watchdog().GcBegin();
  } else {
    e->watchdog().GcEnd();
  }
}

}  // namespace spidermonkey
namespace {

// Text of a string value, UTF-8, cut after kMaxTextBytes at a character
// boundary: no text the engine reads has a use for more, and a script must
// not make it copy a gigabyte.
bool stringToUtf8(JSContext* cx, JS::HandleString str, std::string* out) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  out->resize(std::min(JS::GetDeflatedUTF8StringLength(linear), kMaxTextBytes));
  size_t n = JS::DeflateStringToUTF8Buffer(
      linear, mozilla::Span<char>(out->data(), out->size()));
  out->resize(n);
  return true;
}

// ECMAScript ToString.
bool toUtf8(JSContext* cx, JS::HandleValue v, std::string* out) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  return str && stringToUtf8(cx, str, out);
}

// ToNumber, truncated toward zero; NaN gives 0, the ends of int64 clamp.
bool toInt64(JSContext* cx, JS::HandleValue v, int64_t* out) {
  double d = 0;
  if (!JS::ToNumber(cx, v, &d)) return false;
  if (std::isnan(d)) {
    *out = 0;
  } else if (d >= 9223372036854775808.0) {
    *out = std::numeric_limits<int64_t>::max();
  } else if (d <= -9223372036854775808.0) {
    *out = std::numeric_limits<int64_t>::min();
  } else {
    *out = static_cast<int64_t>(d);
  }
  return true;
}

bool isAbsent(JS::HandleValue v) { return v.isUndefined() || v.isNull(); }

bool isCallable(JS::HandleValue v) {
  return v.isObject() && JS::IsCallable(&v.toObject());
}

// An ordinary property read; *present is false for undefined and null.
bool objGet(JSContext* cx, JS::HandleObject obj, jsid key,
            JS::MutableHandleValue out, bool* present) {
  JS::RootedId id(cx, key);
  if (!JS_GetPropertyById(cx, obj, id, out)) return false;
  *present = !isAbsent(out);
  return true;
}

// A global by name: top-level let/const/class bindings first (they shadow
// properties of the global object), then the global object itself.
bool getGlobal(JSContext* cx, JS::HandleObject global, jsid name,
               JS::MutableHandleValue out) {
  JS::RootedId id(cx, name);
  JS::RootedObject lexical(cx, JS_GlobalLexicalEnvironment(global));
  bool found = false;
  if (lexical && !JS_HasOwnPropertyById(cx, lexical, id, &found)) return false;
  if (!found) return JS_GetPropertyById(cx, global, id, out);
  if (!JS_GetPropertyById(cx, lexical, id, out)) return false;
  if (out.isMagic()) out.setUndefined();  // binding not initialised
  return true;
}

bool stringVal(JSContext* cx, std::string_view s, JS::MutableHandleValue out) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (!str) return false;
  out.setString(str);
  return true;
}

// A card text as the pinned atom when it is one of the known names.
template <size_t N>
bool cardTextVal(JSContext* cx, std::string_view s,
                 const std::array<std::string_view, N>& known,
                 JSString* const (&atoms)[N], JS::MutableHandleValue out) {
  for (size_t i = 0; i < N; ++i) {
    if (known[i] == s) {
      out.setString(atoms[i]);
      return true;
    }
  }
  return stringVal(cx, s, out);
}

bool suitVal(JSContext* cx, std::string_view s, JS::MutableHandleValue out) {
  return cardTextVal(cx, s, kSuits, g_names->suits, out);
}

bool defineValue(JSContext* cx, JS::HandleObject obj, jsid key,
                 JS::HandleValue v) {
  JS::RootedId id(cx, key);
  return JS_DefinePropertyById(cx, obj, id, v, JSPROP_ENUMERATE);
}

bool cardVal(JSContext* cx, const Card& c, JS::MutableHandleValue out) {
  const Names& n = *g_names;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  JS::RootedValue v(cx);
  if (!obj || !suitVal(cx, c.Suit, &v) || !defineValue(cx, obj, n.suit, v) ||
      !cardTextVal(cx, c.Value, kValues, n.values, &v) ||
      !defineValue(cx, obj, n.value, v)) {
    return false;
  }
  out.setObject(*obj);
  return true;
}

bool cardsVal(JSContext* cx, const std::vector<Card>& cards,
              JS::MutableHandleValue out) {
  JS::RootedValueVector items(cx);
  if (!items.resize(cards.size())) return false;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (!cardVal(cx, cards[i], items[i])) return false;
  }
  JSObject* array = JS::NewArrayObject(cx, items);
  if (!array) return false;
  out.setObject(*array);
  return true;
}

bool numbersVal(JSContext* cx, const std::vector<int64_t>& numbers,
                JS::MutableHandleValue out) {
  JS::RootedValueVector items(cx);
  if (!items.resize(numbers.size())) return false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    items[i].setNumber(static_cast<double>(numbers[i]));
  }
  JSObject* array = JS::NewArrayObject(cx, items);
  if (!array) return false;
  out.setObject(*array);
  return true;
}

bool stateVal(JSContext* cx, const GameScriptState& s,
              JS::MutableHandleValue out) {
  const Names& n = *g_names;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedValue v(cx);
  if (!suitVal(cx, s.ActiveSuit, &v) ||
      !defineValue(cx, obj, n.activeSuit, v)) {
    return false;
  }
  v.setNumber(static_cast<double>(s.PenaltyCards));
  if (!defineValue(cx, obj, n.penaltyCards, v)) return false;
  v.setBoolean(s.SkipNext);
  if (!defineValue(cx, obj, n.skipNext, v)) return false;
  if (!suitVal(cx, s.ChosenSuit, &v) ||
      !defineValue(cx, obj, n.chosenSuit, v)) {
    return false;
  }
  if (!cardsVal(cx, s.Hand, &v) || !defineValue(cx, obj, n.hand, v)) {
    return false;
  }
  v.setNumber(static_cast<double>(s.PlayerCount));
  if (!defineValue(cx, obj, n.playerCount, v)) return false;
  if (!numbersVal(cx, s.HandCounts, &v) ||
      !defineValue(cx, obj, n.handCounts, v)) {
    return false;
  }
  v.setNumber(static_cast<double>(s.Direction));
  if (!defineValue(cx, obj, n.direction, v)) return false;
  out.setObject(*obj);
  return true;
}

// Each parser returns false only when the script threw or was cut off while
// being read; a malformed value is reported through *valid.

bool parseCard(JSContext* cx, JS::HandleValue v, Card* out, bool* valid) {
  *valid = false;
  if (isAbsent(v)) return true;
  JS::RootedObject obj(cx);
  if (!JS_ValueToObject(cx, v, &obj)) return false;
  JS::RootedValue suit(cx), value(cx);
  bool has_suit = false, has_value = false;
  if (!objGet(cx, obj, g_names->suit, &suit, &has_suit) ||
      !objGet(cx, obj, g_names->value, &value, &has_value)) {
    return false;
  }
  if (!has_suit || !has_value) return true;
  std::string suit_text, value_text;
  if (!toUtf8(cx, suit, &suit_text) || !toUtf8(cx, value, &value_text)) {
    return false;
  }
  if (!isValidSuit(suit_text) || !isValidValue(value_text)) return true;
  out->Suit = std::move(suit_text);
  out->Value = std::move(value_text);
  *valid = true;
  return true;
}

// Reads the length of a list-like value; *n < 0 means not a list.
bool listLength(JSContext* cx, JS::HandleValue v, JS::MutableHandleObject obj,
                int64_t* n) {
  *n = -1;
  if (isAbsent(v)) return true;
  if (!JS_ValueToObject(cx, v, obj)) return false;
  JS::RootedValue length(cx);
  bool present = false;
  if (!objGet(cx, obj, g_names->length, &length, &present)) return false;
  if (!present) return true;
  int64_t len = 0;
  if (!toInt64(cx, length, &len)) return false;
  if (len <= kMaxListLength) *n = len;
  return true;
}

bool parseCards(JSContext* cx, JS::HandleValue v, std::vector<Card>* out,
                bool* valid) {
  *valid = false;
  JS::RootedObject obj(cx);
  int64_t n = 0;
  if (!listLength(cx, v, &obj, &n)) return false;
  if (n < 0) return true;
  std::vector<Card> cards(static_cast<size_t>(n));
  JS::RootedValue item(cx);
  for (int64_t i = 0; i < n; ++i) {
    bool ok = false;
    if (!JS_GetElement(cx, obj, static_cast<uint32_t>(i), &item) ||
        !parseCard(cx, item, &cards[i], &ok)) {
      return false;
    }
    if (!ok) return true;
  }
  *out = std::move(cards);
  *valid = true;
  return true;
}

bool parseHands(JSContext* cx, JS::HandleValue v,
                std::vector<std::vector<Card>>* out, bool* valid) {
  *valid = false;
  JS::RootedObject obj(cx);
  int64_t n = 0;
  if (!listLength(cx, v, &obj, &n)) return false;
  if (n < 0) return true;
  std::vector<std::vector<Card>> hands(static_cast<size_t>(n));
  JS::RootedValue item(cx);
  for (int64_t i = 0; i < n; ++i) {
    bool ok = false;
    if (!JS_GetElement(cx, obj, static_cast<uint32_t>(i), &item) ||
        !parseCards(cx, item, &hands[i], &ok)) {
      return false;
    }
    if (!ok) return true;
  }
  *out = std::move(hands);
  *valid = true;
  return true;
}

// Reads the effects object in a fixed order; false when the script threw
// or was cut off meanwhile.
bool parseResult(JSContext* cx, JS::HandleValue v, OnPlayedResult* out) {
  const Names& n = *g_names;
  if (isAbsent(v)) return true;
  JS::RootedObject obj(cx);
  if (!JS_ValueToObject(cx, v, &obj)) return false;
  if (!obj) return true;

  JS::RootedValue p(cx);
  bool present = false;
  if (!objGet(cx, obj, n.penaltyCards, &p, &present)) return false;
  if (present && !toInt64(cx, p, &out->PenaltyCards)) return false;

  if (!objGet(cx, obj, n.skipNext, &p, &present)) return false;
  if (present) out->SkipNext = JS::ToBoolean(p);

  if (!objGet(cx, obj, n.activeSuit, &p, &present)) return false;
  if (present) {
    std::string suit;
    if (!toUtf8(cx, p, &suit)) return false;
    if (!suit.empty() && suit != "undefined") out->ActiveSuit = suit;
  }

  if (!objGet(cx, obj, n.instantWin, &p, &present)) return false;
  if (present) out->InstantWin = JS::ToBoolean(p);

  if (!objGet(cx, obj, n.extraTurn, &p, &present)) return false;
  if (present) out->ExtraTurn = JS::ToBoolean(p);

  if (!objGet(cx, obj, n.reverseDir, &p, &present)) return false;
  if (present) {
    out->ReverseDir = JS::ToBoolean(p);
    out->SetReverseDir = true;
  }

  if (!objGet(cx, obj, n.choicePrompt, &p, &present)) return false;
  if (present && !toUtf8(cx, p, &out->ChoicePrompt)) return false;

  if (!objGet(cx, obj, n.choiceOptions, &p, &present)) return false;
  if (present) {
    JS::RootedObject options(cx);
    if (!JS_ValueToObject(cx, p, &options)) return false;
    JS::RootedValue item(cx);
    // The walk ignores length; an object that answers every index is cut
    // off after kMaxChoiceOptions entries.
    for (uint32_t i = 0; i < kMaxChoiceOptions; ++i) {
      if (!JS_GetElement(cx, options, i, &item)) return false;
      if (isAbsent(item)) break;
      std::string text;
      if (!toUtf8(cx, item, &text)) return false;
      out->ChoiceOptions.push_back(std::move(text));
    }
  }

  if (!objGet(cx, obj, n.discardIndex, &p, &present)) return false;
  if (present) {
    if (!toInt64(cx, p, &out->DiscardIdx)) return false;
    out->SetDiscardIdx = true;
  }

  bool valid = false;
  if (!objGet(cx, obj, n.playerHands, &p, &present)) return false;
  if (present) {
    std::vector<std::vector<Card>> hands;
    if (!parseHands(cx, p, &hands, &valid)) return false;
    if (valid) {
      out->PlayerHands = std::move(hands);
      out->SetPlayerHands = true;
    }
  }

  for (jsid key : {n.discardPile, n.playedPile}) {
    if (!objGet(cx, obj, key, &p, &present)) return false;
    if (!present) continue;
    std::vector<Card> pile;
    if (!parseCards(cx, p, &pile, &valid)) return false;
    if (valid) {
      out->DiscardPile = std::move(pile);
      out->SetDiscardPile = true;
    }
  }

  if (!objGet(cx, obj, n.deck, &p, &present)) return false;
  if (present) {
    std::vector<Card> deck;
    if (!parseCards(cx, p, &deck, &valid)) return false;
    if (valid) {
      out->Deck = std::move(deck);
      out->SetDeck = true;
    }
  }

  if (!objGet(cx, obj, n.currentPlayerIndex, &p, &present)) return false;
  if (present) {
    if (!toInt64(cx, p, &out->CurrentPlayer)) return false;
    out->SetCurrentPlayer = true;
  }
  return true;
}

OnPlayedResult defaultsOf(const GameScriptState& state) {
  OnPlayedResult r;
  r.PenaltyCards = state.PenaltyCards;
  r.SkipNext = state.SkipNext;
  r.ActiveSuit = state.ActiveSuit;
  return r;
}

// One entry into the engine: watched by the watchdog from construction to
// destruction, and the place where a failed JSAPI call becomes an error.
class CallScope {
 public:
  explicit CallScope(Engine& engine) : engine_(engine), cx_(engine.cx()) {
    engine_.watchdog().Begin();
  }
  ~CallScope() {
    // Jobs left by a failed call must not run in a later one.
    engine_.jobs().Clear();
    engine_.watchdog().End();
    // A cut-off call may leave a lot of garbage; reclaim it now and give
    // the memory back rather than wait for the next trigger. It lies in the
    // zone of the call's realm, and collecting that zone alone keeps the
    // pause short with many tables.
    if (collect_) {
      JS::PrepareZoneForGC(cx_, js::GetContextZone(cx_));
      JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The error of a JSAPI call that just returned false. Clears the pending
  // exception. withLine adds the line of an error object's origin.
  Error Failure(bool withLine = false) {
    switch (engine_.watchdog().Cut()) {
      case CutReason::kTimeout:
        JS_ClearPendingException(cx_);
        collect_ = true;
        return Error("script timed out after " +
                     std::to_string(g_time_limit_ms.load()) + " ms");
      case CutReason::kMemory:
        JS_ClearPendingException(cx_);
        collect_ = true;
        return Error(kOutOfMemory);
      case CutReason::kNone:
        break;
    }
    if (!JS_IsExceptionPending(cx_)) return Error("script terminated");
    if (JS_IsThrowingOutOfMemory(cx_)) {
      JS_ClearPendingException(cx_);
      collect_ = true;
      return Error(kOutOfMemory);
    }
    JS::RootedValue exc(cx_);
    if (!JS_GetPendingException(cx_, &exc)) {
      JS_ClearPendingException(cx_);
      return Error("script terminated");
    }
    JS_ClearPendingException(cx_);

    std::string text;
    uint32_t line = 0;
    if (withLine && exc.isObject()) {
      JS::RootedObject obj(cx_, &exc.toObject());
      if (JSErrorReport* report = JS_ErrorFromException(cx_, obj)) {
        line = report->lineno;
      }
    }
    // The string form may itself run script (a thrown object's toString).
    // A symbol has none under ToString; it is shown as Symbol(description).
    if (exc.isSymbol()) {
      JS::RootedSymbol sym(cx_, exc.toSymbol());
      JS::RootedString desc(cx_, JS::GetSymbolDescription(sym));
      std::string inner;
      if (desc && !stringToUtf8(cx_, desc, &inner))
        JS_ClearPendingException(cx_);
      text = "Symbol(" + inner + ")";
    } else if (!toUtf8(cx_, exc, &text)) {
      if (engine_.watchdog().Cut() != CutReason::kNone) {
        return Failure(false);
      }
      JS_ClearPendingException(cx_);
      text = "uncaught exception";
    }
    if (line > 0) text += " at line " + std::to_string(line);
    return Error(text);
  }

 private:
  Engine& engine_;
  JSContext* const cx_;
  bool collect_ = false;
};

}  // namespace

ScriptRuntime::Impl::Impl(Engine* e, std::string src)
    : engine(e), link(e->link()), source(std::move(src)) {
  e->Register(this);
}

ScriptRuntime::Impl::~Impl() {
  if (engine) engine->Unregister(this);
}

Status ScriptRuntime::Impl::Enter() {
  if (std::this_thread::get_id() != link->thread) {
    return Error("script runtime used from another thread");
  }
  if (!engine) return Error("script engine has shut down");
  engine->DrainGraveyard();
  return Status();
}

std::pair<bool, Status> ScriptRuntime::Impl::CanPlay(
    const std::vector<Card>& cards, const Card& topCard,
    const GameScriptState& state) {
  if (Status st = Enter(); !st.ok()) return {false, st};
  Engine& e = *engine;
  JSContext* cx = e.cx();
  JSAutoRealm realm(cx, global);
  CallScope scope(e);

  JS::RootedValue fn(cx);
  if (!getGlobal(cx, global, g_names->canPlay, &fn)) {
    return {false, scope.Failure()};
  }
  if (!isCallable(fn)) return {false, Error("canPlay not found")};
  JS::RootedValueArray<3> args(cx);
  if (!cardsVal(cx, cards, args[0]) || !cardVal(cx, topCard, args[1]) ||
      !stateVal(cx, state, args[2])) {
    return {false, scope.Failure()};
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &result) ||
      !e.jobs().Drain(cx)) {
    return {false, scope.Failure()};
  }
  return {JS::ToBoolean(result), Status()};
}

template <typename MakeFirst>
std::pair<OnPlayedResult, Status> ScriptRuntime::Impl::CallEffects(
    jsid Names::*id, const char* name, bool required,
    const GameScriptState& state, MakeFirst makeFirst) {
  OnPlayedResult defaults = defaultsOf(state);
  if (Status st = Enter(); !st.ok()) return {defaults, st};
  Engine& e = *engine;
  JSContext* cx = e.cx();
  JSAutoRealm realm(cx, global);
  CallScope scope(e);

  JS::RootedValue fn(cx);
  if (!getGlobal(cx, global, g_names->*id, &fn)) {
    return {defaults, scope.Failure()};
  }
  if (!isCallable(fn)) {
    if (!required) return {defaults, Status()};
    return {defaults, Error(std::string(name) + " not found")};
  }
  JS::RootedValueArray<2> args(cx);
  if (!makeFirst(cx, args[0]) || !stateVal(cx, state, args[1])) {
    return {defaults, scope.Failure()};
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &result)) {
    return {defaults, scope.Failure()};
  }
  // The result is read when the call returns, as a host reads a callback's
  // value before its jobs run.
  OnPlayedResult out = defaults;
  if (!parseResult(cx, result, &out) || !e.jobs().Drain(cx)) {
    return {defaults, scope.Failure()};
  }
  return {std::move(out), Status()};
}

ScriptRuntime::ScriptRuntime(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

ScriptRuntime::~ScriptRuntime() {
  if (std::this_thread::get_id() == impl_->link->thread) return;
  // Not the engine's thread: the engine releases it later on its own, or,
  // once the engine is gone, it holds no engine handle and is plain memory.
  std::shared_ptr<EngineLink> link = impl_->link;
  std::lock_guard<std::mutex> lock(link->mu);
  if (!link->closed) link->graveyard.push_back(std::move(impl_));
  impl_.reset();
}

const std::string& ScriptRuntime::Source() const { return impl_->source; }

std::pair<bool, Status> ScriptRuntime::CanPlay(const std::vector<Card>& cards,
                                               const Card& topCard,
                                               const GameScriptState& state) {
  return impl_->CanPlay(cards, topCard, state);
}

std::pair<OnPlayedResult, Status> ScriptRuntime::OnPlayed(
    const std::vector<Card>& cards, const GameScriptState& state) {
  return impl_->CallEffects(&Names::onPlayed, "onPlayed", true, state,
                            [&](JSContext* cx, JS::MutableHandleValue out) {
                              return cardsVal(cx, cards, out);
                            });
}

std::pair<OnPlayedResult, Status> ScriptRuntime::OnChoice(
    const std::string& choice, const GameScriptState& state) {
  return impl_->CallEffects(&Names::onChoice, "onChoice", false, state,
                            [&](JSContext* cx, JS::MutableHandleValue out) {
                              return stringVal(cx, choice, out);
                            });
}

Result<std::unique_ptr<ScriptRuntime>> NewScriptRuntime(std::string source) {
  ScriptEngine* current = ScriptEngine::Current();
  if (!current) return Error("no script engine on this thread");
  ScriptEngine::Impl* started = current->impl();
  if (!started->engine) return Error(started->error);
  Engine* e = started->engine.get();
  e->DrainGraveyard();
  e->CollectDroppedRealms();
  JSContext* cx = e->cx();
  auto impl = std::make_unique<ScriptRuntime::Impl>(e, std::move(source));

  JS::RealmOptions options;
  e->PlaceRealm(options.creationOptions());
  JS::RootedObject global(cx,
                          JS_NewGlobalObject(cx, &kGlobalClass, nullptr,
                                             JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx);
    return Error::Wrap("script compile error", Error(kOutOfMemory));
  }
  e->RealmPlaced(global);
  JSAutoRealm realm(cx, global);
  CallScope scope(*e);

  JS::CompileOptions compile(cx);
  compile.setFileAndLine("", 1);
  // Whole-script bytecode in the stencil, so that runtimes built from the
  // same text share it instead of each compiling functions on first call.
  compile.setForceFullParse();
  RefPtr<JS::Stencil> stencil = e->StencilFor(cx, compile, impl->source);
  JS::RootedValue ignored(cx);
  if (!stencil) {
    return Error::Wrap("script compile error", scope.Failure(true));
  }
  JS::InstantiateOptions instantiate(compile);
  JS::RootedScript script(
      cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
  if (!script || !JS_ExecuteScript(cx, script, &ignored) ||
      !e->jobs().Drain(cx)) {
    return Error::Wrap("script compile error", scope.Failure(true));
  }
  const std::pair<jsid, const char*> required[] = {
      {g_names->canPlay, "canPlay"}, {g_names->onPlayed, "onPlayed"}};
  for (auto [id, name] : required) {
    JS::RootedValue fn(cx);
    if (!getGlobal(cx, global, id, &fn)) {
      return Error::Wrap("script compile error", scope.Failure(true));
    }
    if (!isCallable(fn)) {
      return Error(std::string("script is missing required function \"") +
                   name + "\"");
    }
  }
  impl->global.init(cx, global);
  return std::unique_ptr<ScriptRuntime>(new ScriptRuntime(std::move(impl)));
}

namespace {
thread_local ScriptEngine* t_current_engine = nullptr;
}  // namespace

ScriptEngine::ScriptEngine() {
  if (t_current_engine) return;  // inert: this thread has its engine
  impl_ = std::make_unique<Impl>();
  if (enterProcess(&impl_->error)) {
    impl_->entered = true;
    impl_->engine = Engine::Start(&impl_->error);
  }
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

void SetScriptTimeLimitForTesting(std::chrono::milliseconds limit) {
  g_time_limit_ms.store(limit.count());
}

}  // namespace zelmo
