#pragma once
// Who is told of the script calls tables make (the program counts and
// times them), so that the engine knows nothing of where they are counted.
//
// Thread-safety: SetScriptCallObserver is called once at start, before
// any table exists; the observer is called on every table's thread, so it
// must be thread-safe. A ScopedScriptCallObserver belongs to its thread.

#include <chrono>

#include "common/error.h"

namespace zelmo {

enum class ScriptCall { kCanPlay, kOnPlayed, kOnChoice };

class ScriptCallObserver {
 public:
  virtual ~ScriptCallObserver() = default;
  // One call of hook ended with outcome after took.
  virtual void OnScriptCall(ScriptCall hook, const Status& outcome,
                            std::chrono::steady_clock::duration took) = 0;
};

// observer must outlive every table; null: nobody is told.
void SetScriptCallObserver(ScriptCallObserver* observer);
// The innermost ScopedScriptCallObserver of this thread, else the one set.
ScriptCallObserver* CurrentScriptCallObserver();

// While alive, the script calls of this thread are told to observer in
// place of the one that was current; it may tell outer() in turn. A
// play-test looks at the outcomes of its own games this way. Nests.
class ScopedScriptCallObserver {
 public:
  explicit ScopedScriptCallObserver(ScriptCallObserver* observer);
  ~ScopedScriptCallObserver();
  ScopedScriptCallObserver(const ScopedScriptCallObserver&) = delete;
  ScopedScriptCallObserver& operator=(const ScopedScriptCallObserver&) = delete;

  // The observer current when this scope began; may be null.
  ScriptCallObserver* outer() const { return outer_; }

 private:
  ScriptCallObserver* const outer_;
  ScriptCallObserver* const previous_;  // this thread's, possibly null
};

}  // namespace zelmo
