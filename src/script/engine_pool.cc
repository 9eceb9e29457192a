/*
 * Runs posted tasks on a fixed set of threads through one bounded queue. TryPost adds at the back
 * and wakes a worker; Loop takes from the front and runs the task outside the lock. Destruction
 * empties the queue, then joins.
 */
#include "script/engine_pool.h"

#include <utility>

#include "script/script_engine.h"

namespace zelmo {

EnginePool::EnginePool(int threads, size_t maxQueued) : max_queued_(maxQueued) {
  if (threads < 1) threads = 1;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

EnginePool::~EnginePool() {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // Cancels run without mu_ held, so one may call TryPost, which now returns false, without a
  // deadlock.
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
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back({std::move(task), std::move(cancel)});
  }
  cv_.notify_one();
  return true;
}

void EnginePool::Loop() {
  // Declared first so that it outlives every task and what tasks leave.
  ScriptEngine engine;
  for (;;) {
    // Fresh each round, so a finished task's captures die before the next wait, while engine still
    // exists.
    Queued next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next.task();
  }
}

}  // namespace zelmo
