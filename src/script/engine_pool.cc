/*
 * Runs posted tasks on a fixed set of threads, each with its own script engine. TryPost puts a
 * task on a bounded queue and wakes one worker; each worker's Loop takes tasks through Next until
 * the destructor sets the stop flag.
 */
#include "script/engine_pool.h"

#include <utility>

#include "common/thread_name.h"
#include "script/script_engine.h"

namespace zelmo {

EnginePool::EnginePool(int threads, size_t maxQueued, std::string role)
    : max_queued_(maxQueued), role_(std::move(role)) {
  if (threads < 1) threads = 1;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] { Loop(i); });
  }
}

EnginePool::~EnginePool() {
  std::deque<Queued> dropped;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Emptied under the lock but cancelled outside it, so a cancel function may call back into the
    // pool without deadlock.
    dropped.swap(queue_);
  }
  cv_.SignalAll();
  for (Queued& q : dropped) {
    if (q.cancel) q.cancel();
  }
  dropped.clear();
  for (std::thread& t : threads_) t.join();
}

bool EnginePool::TryPost(std::function<void()> task) {
  return TryPost(std::move(task), nullptr);
}

bool EnginePool::TryPost(std::function<void()> task,
                         std::function<void()> cancel) {
  {
    MutexLock lock(&mu_);
    // Running tasks have left the queue and do not count: one thread with maxQueued 2 can hold
    // three tasks.
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back({std::move(task), std::move(cancel)});
  }
  cv_.Signal();
  return true;
}

bool EnginePool::Next(Queued* out) {
  MutexLock lock(&mu_);
  while (!stopping_ && queue_.empty()) cv_.Wait(&mu_);
  if (stopping_) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void EnginePool::Loop(int index) {
  SetCurrentThreadName(role_ + "-" + std::to_string(index));
  // Declared first so that it outlives every task and what tasks leave.
  ScriptEngine engine;
  Queued next;
  while (Next(&next)) {
    next.task();
    // Destroys the finished task's captures now, not when the next task arrives.
    next = Queued{};
  }
}

}  // namespace zelmo
