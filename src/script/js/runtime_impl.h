#pragma once
// A runtime's own state, shared by the engine (which registers, detaches
// and releases runtimes) and the public runtime.

#include <js/RootingAPI.h>
#include <jsapi.h>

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
  JS::PersistentRooted<JSObject*> global;
};

}  // namespace zelmo
