/*
 * Calls queued promise jobs one by one, each in its own realm, and empties the queue on success or
 * failure.
 */
#include "script/js/promise_jobs.h"

#include <js/CallAndConstruct.h>
#include <js/Realm.h>

namespace zelmo::spidermonkey {

bool PromiseJobs::Drain(JSContext* cx) {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  // A running job may append to jobs_, so length() is reread each turn.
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
}  // namespace zelmo::spidermonkey
