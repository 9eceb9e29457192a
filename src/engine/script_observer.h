#pragma once
// Who is told of the script calls tables make (the program counts and
// times them), so that the engine knows nothing of where they are counted.
//
// Thread-safety: SetScriptCallObserver is called once at start, before
// any table exists; the observer is called on every table's thread, so it
// must be thread-safe.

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
ScriptCallObserver* CurrentScriptCallObserver();

}  // namespace zelmo
