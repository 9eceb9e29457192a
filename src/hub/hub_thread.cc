#include "hub/hub_thread.h"

#include <utility>

#include "script/script_engine.h"

namespace zelmo::hub {

HubThread::HubThread() : thread_([this] { Loop(); }) {}

HubThread::~HubThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void HubThread::Post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // The loop waits only on an empty queue; otherwise it is busy and sees
    // the task when it takes the next batch.
    wake = queue_.empty();
    queue_.push_back(std::move(task));
  }
  if (wake) cv_.notify_one();
}

void HubThread::Loop() {
  ScriptEngine engine;  // this thread's scripts; outlives every task
  std::deque<std::function<void()>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      // The whole backlog per wake-up: one lock round and no wake-up per
      // task while the I/O threads keep posting.
      batch.swap(queue_);
    }
    for (auto& task : batch) task();
    // Tasks (and what they hold) die here, on this thread.
    batch.clear();
  }
}

}  // namespace zelmo::hub
