// The public runtime: ScriptRuntime's calls and NewScriptRuntime, each an
// entry into the engine of its thread watched from start to end.

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Realm.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "script/js/convert.h"
#include "script/js/engine.h"
#include "script/js/runtime_impl.h"
#include "script/script_engine.h"
#include "script/script_runtime.h"

namespace zelmo {

using namespace spidermonkey;

namespace {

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
                     std::to_string(CallTimeLimitMs()) + " ms");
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

}  // namespace zelmo
