#pragma once
// Worker threads that each own a ScriptEngine, for script work that must
// not run on a rules thread (validating a "set_rule" script, play-tests).
// A task may make and use runtimes on the worker's engine; they must not
// outlive the task unless handed to a thread that only destroys them.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace zelmo {

// Thread-safety: TryPost may be called from any thread; the queue and the
// stop flag are guarded by mu_. Tasks run in the order posted, each on one
// worker; with more than one thread, tasks run concurrently.
class EnginePool {
 public:
  // threads < 1 counts as 1. Thread i is named role + "-" + i ("worker-0",
  // "playtest-1").
  EnginePool(int threads, size_t maxQueued, std::string role = "worker");
  // Takes the queued tasks out and runs the cancel path of each (see
  // TryPost) on this thread, then lets the running tasks finish and joins.
  ~EnginePool();
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  // False when maxQueued tasks already wait, or the pool is stopping; the
  // task is then destroyed at once and the caller answers "server busy".
  bool TryPost(std::function<void()> task);
  // As above; cancel runs instead of task if the pool drops it unrun. A
  // task that must always answer someone does so in one or the other.
  bool TryPost(std::function<void()> task, std::function<void()> cancel);

  // Tasks waiting for a worker.
  size_t Waiting() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return queue_.size();
  }

 private:
  struct Queued {
    std::function<void()> task;
    std::function<void()> cancel;  // may be empty
  };
  void Loop(int index);
  // The next task, or nullopt once the pool stops.
  bool Next(Queued* out);

  const size_t max_queued_;
  const std::string role_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // last: start after the fields above
};

}  // namespace zelmo
