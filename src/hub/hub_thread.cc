#include "hub/hub_thread.h"

#include <utility>

#include "script/script_engine.h"

namespace zelmo::hub {

void InlineRunner::Post(uint64_t, std::function<void()> task) { task(); }

void InlineRunner::PostAfter(std::chrono::milliseconds,
                             std::function<void()> task) {
  delayed_.push_back(std::move(task));
}

void InlineRunner::RunDelayed() {
  std::vector<std::function<void()>> due = std::exchange(delayed_, {});
  for (auto& task : due) task();
}

RulesThread::RulesThread() : thread_([this] { Loop(); }) {}

RulesThread::~RulesThread() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.Signal();
  thread_.join();
}

void RulesThread::Enqueue(uint64_t lane, std::function<void()> task) {
  std::deque<std::function<void()>>& q = lanes_[lane];
  if (q.empty()) ready_.push_back(lane);
  q.push_back(std::move(task));
}

void RulesThread::Post(uint64_t lane, std::function<void()> task) {
  bool wake;
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    Enqueue(lane, std::move(task));
    wake = waiting_;
  }
  if (wake) cv_.Signal();
}

void RulesThread::PostAfter(std::chrono::milliseconds delay,
                            std::function<void()> task) {
  bool wake;
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    timers_.push(Timer{Clock::now() + delay, timer_seq_++, std::move(task)});
    // The sleeping loop may wait for a later deadline; it re-reads them.
    wake = waiting_;
  }
  if (wake) cv_.Signal();
}

void RulesThread::TakeDueTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().due <= now) {
    // top() is const; the task is moved out just before the pop.
    Enqueue(kTimerLane, std::move(const_cast<Timer&>(timers_.top()).task));
    timers_.pop();
  }
}

bool RulesThread::NextTask(std::function<void()>* task) {
  MutexLock lock(&mu_);
  for (;;) {
    if (!timers_.empty()) TakeDueTimers(Clock::now());
    if (!ready_.empty()) break;
    if (stopping_) {
      // Delayed tasks die here, on this thread, with what they hold.
      while (!timers_.empty()) timers_.pop();
      return false;
    }
    waiting_ = true;
    if (timers_.empty()) {
      cv_.Wait(&mu_);
    } else {
      (void)cv_.WaitUntil(&mu_, timers_.top().due);
    }
    waiting_ = false;
  }
  const uint64_t lane = ready_.front();
  ready_.pop_front();
  auto it = lanes_.find(lane);
  *task = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    lanes_.erase(it);
  } else {
    ready_.push_back(lane);  // its next task waits for the other lanes
  }
  return true;
}

void RulesThread::Loop() {
  ScriptEngine engine;  // this thread's scripts; outlives every task
  std::function<void()> task;
  while (NextTask(&task)) {
    task();
    task = nullptr;  // what it holds dies here, before the next wait
  }
}

}  // namespace zelmo::hub
