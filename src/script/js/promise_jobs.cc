#include "script/js/promise_jobs.h"

#include <js/CallAndConstruct.h>
#include <js/Realm.h>

namespace zelmo::spidermonkey {

bool PromiseJobs::Drain(JSContext* cx) {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  // Jobs already run are let go in batches: a chain of jobs that each
  // queue the next would otherwise keep every one of them alive.
  constexpr size_t kReleaseEvery = 1024;
  for (size_t i = 0; i < jobs_.length(); ++i) {
    if (i == kReleaseEvery) {
      jobs_.erase(jobs_.begin(), jobs_.begin() + i);
      i = 0;
    }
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
