#pragma once
// A runtime's own state, shared by the engine (which registers, detaches
// and releases runtimes) and the public runtime.

#include <js/RootingAPI.h>
#include <jsapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "script/js/convert.h"
#include "script/js/engine.h"
#include "script/script_runtime.h"

namespace zelmo {

using spidermonkey::Engine;
using spidermonkey::EngineLink;
using spidermonkey::Names;

// One interpreter instance: a realm with its own global.
// Touched only on its engine's thread, except for destruction (see
// ~ScriptRuntime).
struct ScriptRuntime::Impl {
  Impl(Engine* e, std::string src);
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
  // Whether the realm keeps more than KeepMemoryBudget() between calls (or
  // kKeepWhenFull while the process keeps more than its total); measured
  // exactly (after a collection of its zone) only when the cheap estimate
  // says it may. Brings its share of ProcessKeptBytes() up to date. Engine's
  // thread, outside any call.
  bool KeepsTooMuch();
  // After a call: when the runtime keeps too much, replaces *impl by a
  // fresh runtime of the same script, gives the memory back, and returns
  // the call's error; otherwise returns st.
  static Status Settle(std::unique_ptr<Impl>& impl, Status st);

  // Drops every engine handle; used when the engine goes away first.
  void Detach() {
    global.reset();
    engine = nullptr;
  }

  // Null once the engine is gone; read and written on its thread, or
  // under link->mu once link->closed.
  Engine* engine;
  std::shared_ptr<EngineLink> link;
  std::string source;
  // Null after a failed replacement; every call then fails.
  JS::PersistentRooted<JSObject*> global;
  // Only scripts other than the standard rules have a zone of their own,
  // and only those can be measured and are bounded between calls.
  bool own_zone = false;
  // Bytes the runtime's calls allocated and have not freed on its thread:
  // more than it keeps (frees elsewhere are missed), reset when measured.
  int64_t malloc_kept = 0;
  // What this runtime adds to ProcessKeptBytes().
  int64_t counted_kept = 0;
  // The bucket of call time (see ScriptDeadline's neighbours in
  // script_runtime.h): what is left, and when it was last filled.
  int64_t share_ns = std::chrono::nanoseconds(kShareBurst).count();
  int64_t share_at_ns = 0;
  int64_t last_call_ns = 0;  // wall time of the last call
};

// Builds a runtime of source on e: a realm, its global, the script's top
// level run under the call bounds.
Result<std::unique_ptr<ScriptRuntime::Impl>> BuildRuntime(Engine* e,
                                                          std::string source);

}  // namespace zelmo
