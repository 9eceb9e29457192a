// The public runtime: ScriptRuntime's calls and NewScriptRuntime, each an
// entry into the engine of its thread watched from start to end.

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/MemoryMetrics.h>
#include <js/Realm.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "script/js/call_memory.h"
#include "script/js/convert.h"
#include "script/js/engine.h"
#include "script/js/prelude.h"
#include "script/js/runtime_impl.h"
#include "script/script_engine.h"
#include "script/script_runtime.h"

namespace zelmo {

using namespace spidermonkey;

namespace {

OnPlayedResult DefaultsOf(const GameScriptState& state) {
  OnPlayedResult r;
  r.PenaltyCards = state.PenaltyCards;
  r.SkipNext = state.SkipNext;
  r.ActiveSuit = state.ActiveSuit;
  return r;
}

Error Fault(ScriptFault fault, std::string text) {
  return Error(std::move(text), static_cast<int>(fault));
}
Error Threw(std::string text) {
  return Fault(ScriptFault::kThrew, std::move(text));
}
Error OverMemory() { return Fault(ScriptFault::kOverMemory, kOutOfMemory); }

void CutCallForMemory(void* watchdog) {
  static_cast<Watchdog*>(watchdog)->CutForMemory();
}

// One entry into the engine: watched by the watchdog and accounted by
// CallMemory from construction to destruction, and the place where a
// failed JSAPI call becomes an error.
class CallScope {
 public:
  // account, when given, gains what the call allocated and did not free;
  // owner, when given, is charged the wall time the call took.
  explicit CallScope(Engine& engine, int64_t* account = nullptr,
                     ScriptRuntime::Impl* owner = nullptr)
      : engine_(engine),
        cx_(engine.cx()),
        account_(account),
        owner_(owner),
        start_ns_(nowNs()) {
    engine_.BeginCallHeap();
    engine_.watchdog().Begin();
    CallMemory::Begin(CallMemoryBudget(), CutCallForMemory,
                      &engine_.watchdog());
  }
  ~CallScope() {
    // Jobs left by a failed call must not run in a later one.
    engine_.jobs().Clear();
    int64_t allocated = CallMemory::End();
    if (account_) *account_ += allocated;
    engine_.watchdog().End();
    // A cut-off call may leave a lot of garbage; reclaim it now and give
    // the memory back rather than wait for the next trigger. It lies in the
    // zone of the call's realm, and collecting that zone alone keeps the
    // pause short with many tables.
    if (collect_) {
      JS::PrepareZoneForGC(cx_, js::GetContextZone(cx_));
      JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
    }
    if (owner_) {
      const int64_t now = nowNs();
      owner_->share_ns -= now - start_ns_;
      owner_->last_call_ns = now - start_ns_;
      engine_.NoteCall(owner_, now - start_ns_, now);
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
        return TimedOut(std::to_string(CallTimeLimitMs()), "");
      case CutReason::kDeadline:
        JS_ClearPendingException(cx_);
        collect_ = true;
        return TimedOut(std::to_string(TaskLengthMs()),
                        " (its task's time is up)");
      case CutReason::kMemory:
        JS_ClearPendingException(cx_);
        collect_ = true;
        return OverMemory();
      case CutReason::kNone:
        break;
    }
    if (!JS_IsExceptionPending(cx_)) return Threw("script terminated");
    if (JS_IsThrowingOutOfMemory(cx_)) {
      JS_ClearPendingException(cx_);
      collect_ = true;
      return OverMemory();
    }
    JS::RootedValue exc(cx_);
    if (!JS_GetPendingException(cx_, &exc)) {
      JS_ClearPendingException(cx_);
      return Threw("script terminated");
    }
    JS_ClearPendingException(cx_);

    std::string text;
    uint32_t line = 0;
    if (withLine && exc.isObject()) {
      JS::RootedObject obj(cx_, &exc.toObject());
      // An error of the prelude's bounds has no line of the script's own.
      JSErrorReport* report = JS_ErrorFromException(cx_, obj);
      if (report && !(report->filename &&
                      std::string_view(report->filename) == kPreludeFile)) {
        line = report->lineno;
      }
    }
    // The string form may itself run script (a thrown object's toString).
    // A symbol has none under ToString; it is shown as Symbol(description).
    if (exc.isSymbol()) {
      JS::RootedSymbol sym(cx_, exc.toSymbol());
      JS::RootedString desc(cx_, JS::GetSymbolDescription(sym));
      std::string inner;
      if (desc && !stringToUtf8(cx_, desc, kMaxErrorChars, &inner))
        JS_ClearPendingException(cx_);
      text = "Symbol(" + inner + ")";
    } else if (!toUtf8(cx_, exc, kMaxErrorChars, &text)) {
      if (engine_.watchdog().Cut() != CutReason::kNone) {
        return Failure(false);
      }
      JS_ClearPendingException(cx_);
      text = "uncaught exception";
    }
    if (line > 0) text += " at line " + std::to_string(line);
    return Threw(text);
  }

 private:
  // limitMs: the bound that cut the call off. A call that held the thread
  // far longer (inside a built-in that never looked at the interrupt)
  // says how long.
  Error TimedOut(const std::string& limitMs, const char* why) {
    std::string text = "script timed out after " + limitMs + " ms" + why;
    const int64_t heldMs = engine_.watchdog().ElapsedNs() / 1000000;
    // Well past the bound only: a busy machine answers the interrupt a
    // little late, and that is no built-in holding the thread.
    if (*why == '\0' && heldMs > 10 * CallTimeLimitMs()) {
      text += " (held " + std::to_string(heldMs) + " ms)";
    }
    return Fault(ScriptFault::kTimedOut, std::move(text));
  }

  Engine& engine_;
  JSContext* const cx_;
  int64_t* const account_;
  ScriptRuntime::Impl* const owner_;
  const int64_t start_ns_;
  bool collect_ = false;
};

size_t MallocSizeOf(const void* p) {
  return p ? malloc_usable_size(const_cast<void*>(p)) : 0;
}

}  // namespace

ScriptRuntime::Impl::Impl(Engine* e, std::string src)
    : engine(e), link(e->link()), source(std::move(src)) {
  e->Register(this);
}

ScriptRuntime::Impl::~Impl() {
  AddProcessKept(-counted_kept);
  if (engine) {
    engine->ForgetCalls(this);
    engine->Unregister(this);
  }
}

Status ScriptRuntime::Impl::Enter() {
  if (std::this_thread::get_id() != link->thread) {
    return Fault(ScriptFault::kNoEngine,
                 "script runtime used from another thread");
  }
  if (!engine)
    return Fault(ScriptFault::kNoEngine, "script engine has shut down");
  if (!global) return OverMemory();
  engine->DrainGraveyard();
  const int64_t now = nowNs();
  if (const int64_t d = TaskDeadlineNs(); d > 0 && now >= d) {
    return Fault(ScriptFault::kTimedOut, "script timed out after " +
                                             std::to_string(TaskLengthMs()) +
                                             " ms (its task's time is up)");
  }
  if (ThreadOfOneTask()) return Status();
  const int64_t burst = std::chrono::nanoseconds(kShareBurst).count();
  if (share_at_ns != 0) {
    share_ns = std::min(
        burst, share_ns + (now - share_at_ns) * TimeSharePercent() / 100);
  }
  share_at_ns = now;
  if (share_ns <= 0) {
    return Fault(ScriptFault::kThrottled,
                 "script throttled: over its share of the rules thread");
  }
  if (last_call_ns >= kSlowCallNs && engine->SlowCallsContended(this, now)) {
    return Fault(ScriptFault::kThrottled,
                 "script throttled: its thread is busy with slow scripts");
  }
  return Status();
}

bool ScriptRuntime::Impl::KeepsTooMuch() {
  if (!own_zone || !engine || !global) return false;
  auto gcHeap = [&] {
    return static_cast<int64_t>(js::GetGCHeapUsageForObjectZone(global));
  };
  auto recount = [&](int64_t kept) {
    AddProcessKept(kept - counted_kept);
    counted_kept = kept;
  };
  recount(gcHeap() + malloc_kept);
  int64_t budget = KeepMemoryBudget();
  if (ProcessKeptBytes() > ProcessKeepBudget()) {
    budget = std::min(budget, kKeepWhenFull);
  }
  if (counted_kept <= budget) return false;
  // The estimate may count garbage: collect the zone and measure it.
  JSContext* cx = engine->cx();
  JS::PrepareZoneForGC(cx, JS::GetObjectZone(global));
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  JS::TabSizes sizes;
  JS::RootedObject g(cx, global);
  if (!JS::AddSizeOfTab(cx, g, MallocSizeOf, nullptr, &sizes)) {
    JS_ClearPendingException(cx);
    return false;
  }
  const int64_t total = static_cast<int64_t>(sizes.objects_ + sizes.strings_ +
                                             sizes.private_ + sizes.other_);
  malloc_kept = std::max<int64_t>(0, total - gcHeap());
  recount(total);
  return total > budget;
}

Status ScriptRuntime::Impl::Settle(std::unique_ptr<Impl>& impl, Status st) {
  if (std::this_thread::get_id() != impl->link->thread) return st;
  if (!impl->KeepsTooMuch()) return st;
  Engine* e = impl->engine;
  JSContext* cx = e->cx();
  std::string source = impl->source;
  const int64_t share = impl->share_ns, shareAt = impl->share_at_ns;
  const int64_t lastCall = impl->last_call_ns;
  JS::Zone* zone = JS::GetObjectZone(impl->global);
  // The old realm goes first, and its memory goes back to the system,
  // before the fresh one is built.
  impl.reset();
  JS::PrepareZoneForGC(cx, zone);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  malloc_trim(0);
  // A refused allocation while building must not leave the table without
  // a runtime: it falls back like a failed build.
  Result<std::unique_ptr<Impl>> fresh = OverMemory();
  try {
    fresh = BuildRuntime(e, source);
  } catch (const std::bad_alloc&) {
  }
  if (fresh.ok()) {
    impl = std::move(fresh).value();
  } else {
    // Kept so that Source() still answers; every call fails.
    impl = std::make_unique<Impl>(e, std::move(source));
  }
  impl->share_ns = share;
  impl->share_at_ns = shareAt;
  impl->last_call_ns = lastCall;
  return OverMemory();
}

std::pair<bool, Status> ScriptRuntime::Impl::CanPlay(
    const std::vector<Card>& cards, const Card& topCard,
    const GameScriptState& state) {
  if (Status st = Enter(); !st.ok()) return {false, st};
  Engine& e = *engine;
  JSContext* cx = e.cx();
  JSAutoRealm realm(cx, global);
  CallScope scope(e, &malloc_kept, this);

  JS::RootedValue fn(cx);
  if (!getGlobal(cx, global, g_names->canPlay, &fn)) {
    return {false, scope.Failure()};
  }
  if (!isCallable(fn)) return {false, Threw("canPlay not found")};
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
  OnPlayedResult defaults = DefaultsOf(state);
  if (Status st = Enter(); !st.ok()) return {defaults, st};
  Engine& e = *engine;
  JSContext* cx = e.cx();
  JSAutoRealm realm(cx, global);
  CallScope scope(e, &malloc_kept, this);

  JS::RootedValue fn(cx);
  if (!getGlobal(cx, global, g_names->*id, &fn)) {
    return {defaults, scope.Failure()};
  }
  if (!isCallable(fn)) {
    if (!required) return {defaults, Status()};
    return {defaults, Threw(std::string(name) + " not found")};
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

namespace {

// An effects call that fails on settling answers with the defaults.
std::pair<OnPlayedResult, Status> SettleEffects(
    std::unique_ptr<ScriptRuntime::Impl>& impl,
    std::pair<OnPlayedResult, Status> out, const GameScriptState& state) {
  // A failed call has answered with the defaults already.
  Status st = ScriptRuntime::Impl::Settle(impl, std::move(out.second));
  if (!st.ok()) return {DefaultsOf(state), std::move(st)};
  return {std::move(out.first), std::move(st)};
}

}  // namespace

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

namespace {

// A real shortage of memory in the server's own code during a call (the
// budget never refuses it) ends that call, not the process.
template <typename T, typename F>
std::pair<T, Status> OrOutOfMemory(T fallback, F call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return {std::move(fallback), OverMemory()};
  }
}

}  // namespace

std::pair<bool, Status> ScriptRuntime::CanPlay(const std::vector<Card>& cards,
                                               const Card& topCard,
                                               const GameScriptState& state) {
  return OrOutOfMemory(false, [&]() -> std::pair<bool, Status> {
    auto [allowed, st] = impl_->CanPlay(cards, topCard, state);
    st = Impl::Settle(impl_, std::move(st));
    return {allowed && st.ok(), st};
  });
}

std::pair<OnPlayedResult, Status> ScriptRuntime::OnPlayed(
    const std::vector<Card>& cards, const GameScriptState& state) {
  return OrOutOfMemory(DefaultsOf(state), [&] {
    auto out =
        impl_->CallEffects(&Names::onPlayed, "onPlayed", true, state,
                           [&](JSContext* cx, JS::MutableHandleValue out) {
                             return cardsVal(cx, cards, out);
                           });
    return SettleEffects(impl_, std::move(out), state);
  });
}

std::pair<OnPlayedResult, Status> ScriptRuntime::OnChoice(
    const std::string& choice, const GameScriptState& state) {
  return OrOutOfMemory(DefaultsOf(state), [&] {
    auto out =
        impl_->CallEffects(&Names::onChoice, "onChoice", false, state,
                           [&](JSContext* cx, JS::MutableHandleValue out) {
                             return stringVal(cx, choice, out);
                           });
    return SettleEffects(impl_, std::move(out), state);
  });
}

Result<std::unique_ptr<ScriptRuntime::Impl>> BuildRuntime(Engine* e,
                                                          std::string source) {
  e->DrainGraveyard();
  e->CollectDroppedRealms();
  JSContext* cx = e->cx();
  auto impl = std::make_unique<ScriptRuntime::Impl>(e, std::move(source));
  impl->own_zone = impl->source != StandardRulesScript;

  JS::RealmOptions options;
  e->PlaceRealm(options.creationOptions(), impl->own_zone);
  JS::RootedObject global(cx,
                          JS_NewGlobalObject(cx, &kGlobalClass, nullptr,
                                             JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx);
    return Error::Wrap("script compile error", OverMemory());
  }
  if (!impl->own_zone) e->RealmPlaced(global);
  {
    JSAutoRealm realm(cx, global);
    CallScope scope(*e, &impl->malloc_kept);
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("", 1);
    // Whole-script bytecode in the stencil, so that runtimes built from the
    // same text share it instead of each compiling functions on first call.
    compile.setForceFullParse();
    // Compiling is bounded by the size of the text, not by the call's
    // memory budget; so is the prelude, a fixed text.
    CallMemory::Pause();
    if (impl->own_zone && !RunPrelude(cx, e->prelude())) {
      CallMemory::Resume();
      return Error::Wrap("script compile error", scope.Failure(true));
    }
    RefPtr<JS::Stencil> stencil = e->StencilFor(cx, compile, impl->source);
    JS::RootedScript script(cx);
    if (stencil) {
      JS::InstantiateOptions instantiate(compile);
      script = JS::InstantiateGlobalStencil(cx, instantiate, stencil);
    }
    CallMemory::Resume();
    JS::RootedValue ignored(cx);
    if (!stencil) {
      return Error::Wrap("script compile error", scope.Failure(true));
    }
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
        return Fault(ScriptFault::kRefused,
                     std::string("script is missing required function \"") +
                         name + "\"");
      }
    }
  }
  impl->global.init(cx, global);
  if (impl->KeepsTooMuch()) {
    return Error::Wrap("script compile error", OverMemory());
  }
  return impl;
}

Result<std::unique_ptr<ScriptRuntime>> NewScriptRuntime(std::string source) {
  ScriptEngine* current = ScriptEngine::Current();
  if (!current) {
    return Fault(ScriptFault::kNoEngine, "no script engine on this thread");
  }
  std::string why;
  Engine* e = current->impl()->Get(&why);
  if (!e) return Fault(ScriptFault::kNoEngine, why);
  if (source.size() > kMaxScriptBytes) {
    return Fault(ScriptFault::kRefused, "script too large");
  }
  if (source != StandardRulesScript &&
      ProcessKeptBytes() > ProcessKeepBudget()) {
    return Fault(ScriptFault::kOverMemory,
                 "script refused: the server's script memory is full, try "
                 "again later");
  }
  if (HasHugeBigIntLiteral(source)) {
    return Error::Wrap("script compile error",
                       Fault(ScriptFault::kRefused,
                             "BigInt literal of more than " +
                                 std::to_string(kMaxBigIntChars) + " digits"));
  }
  Result<std::unique_ptr<ScriptRuntime::Impl>> impl =
      Error::Wrap("script compile error", OverMemory());
  try {
    impl = BuildRuntime(e, std::move(source));
  } catch (const std::bad_alloc&) {
  }
  if (!impl.ok()) return impl.error();
  return std::unique_ptr<ScriptRuntime>(
      new ScriptRuntime(std::move(impl).value()));
}

}  // namespace zelmo
