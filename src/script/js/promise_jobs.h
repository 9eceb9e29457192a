#pragma once
// The engine's promise job queue.

#include <js/GCVector.h>
#include <js/Promise.h>
#include <js/RootingAPI.h>
#include <jsapi.h>

namespace zelmo::spidermonkey {

// The queue of promise jobs (reactions to settled promises, async function
// steps) of one engine.
// Thread-safety: used only on its engine's thread. The engine has no queue of
// its own and crashes on the first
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
  bool Drain(JSContext* cx);
  void Clear() { jobs_.clear(); }

 private:
  // Only a debugger saves the queue, and none is attached here.
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::MakeUnique<SavedJobQueue>();
  }

  JS::PersistentRootedVector<JSObject*> jobs_;
};

}  // namespace zelmo::spidermonkey
