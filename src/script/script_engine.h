#pragma once
// The JavaScript engine of one thread. SpiderMonkey binds a context to the
// thread that makes it, so every thread that runs scripts owns one
// ScriptEngine for as long as it runs them, and every ScriptRuntime belongs
// to the engine of the thread that made it.
//
// An engine makes its context when its thread first makes a runtime;
// process-wide start-up happens once, with the first engine started in the
// process; the process-wide shutdown runs at exit (std::atexit) if no
// engine is alive then, and is otherwise left to the operating system.
// Once shut down, the process cannot start the engine again: later engines
// are inert and NewScriptRuntime on their thread fails with "script engine
// has shut down".
//
// Runtimes that outlive their engine: the engine's destructor releases
// every engine handle they hold first, so they stay safe to destroy on any
// thread (plain memory from then on) and every call on them fails with
// "script engine has shut down".

#include <memory>

namespace zelmo {

// Thread-safety: constructed, used and destroyed on one thread; Current
// may be called on any thread and answers for the calling one.
class ScriptEngine {
 public:
  // Binds a new engine to this thread. A thread has at most one: a second
  // engine constructed while the first lives is inert (Current stays the
  // first, and the second's destructor does nothing). A failed start
  // leaves an engine on which NewScriptRuntime fails with "script engine
  // could not be started".
  ScriptEngine();
  // On its own thread. Destroyed on another thread, the engine's state is
  // left to the operating system rather than touched from there.
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // This thread's engine, or nullptr.
  static ScriptEngine* Current();

  struct Impl;  // defined next to the JavaScript engine
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;  // null for an inert engine
};

}  // namespace zelmo
