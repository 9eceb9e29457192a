#include "common/lane_executor.h"

#include <utility>

#include "common/thread_name.h"

namespace zelmo {

void InlineRunner::Post(uint64_t, std::function<void()> task) { task(); }

void InlineRunner::PostAfter(std::chrono::milliseconds,
                             std::function<void()> task) {
  delayed_.push_back(std::move(task));
}

void InlineRunner::RunDelayed() {
  std::vector<std::function<void()>> due = std::exchange(delayed_, {});
  for (auto& task : due) task();
}

LaneExecutor::LaneExecutor(std::string name, ThreadScope scope)
    : name_(std::move(name)),
      scope_(std::move(scope)),
      thread_([this] { Loop(); }) {}

LaneExecutor::~LaneExecutor() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.Signal();
  thread_.join();
}

void LaneExecutor::Enqueue(uint64_t lane, std::function<void()> task) {
  auto [it, made] = lanes_.try_emplace(lane);
  if (it->second.empty()) {
    ready_.push_back(lane);
    if (!made) --empty_lanes_;
  }
  it->second.push_back(std::move(task));
  backlog_.fetch_add(1, std::memory_order_relaxed);
}

void LaneExecutor::SweepEmptyLanes() {
  std::erase_if(lanes_, [](const auto& kv) { return kv.second.empty(); });
  empty_lanes_ = 0;
}

void LaneExecutor::Post(uint64_t lane, std::function<void()> task) {
  bool wake;
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    Enqueue(lane, std::move(task));
    wake = waiting_;
  }
  if (wake) cv_.Signal();
}

void LaneExecutor::PostAfter(std::chrono::milliseconds delay,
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

void LaneExecutor::TakeDueTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().due <= now) {
    // top() is const; the task is moved out just before the pop.
    Enqueue(kTimerLane, std::move(const_cast<Timer&>(timers_.top()).task));
    timers_.pop();
  }
}

void LaneExecutor::SetRunHooks(std::function<void()> begin,
                               std::function<void()> end) {
  runBegin_ = std::move(begin);
  runEnd_ = std::move(end);
}

void LaneExecutor::WaitIdle() {
  MutexLock lock(&mu_);
  while (!(waiting_ && ready_.empty()) && !stopping_) idle_cv_.Wait(&mu_);
}

bool LaneExecutor::NextTask(std::function<void()>* task, bool wait) {
  MutexLock lock(&mu_);
  for (;;) {
    if (!timers_.empty()) TakeDueTimers(Clock::now());
    if (!ready_.empty()) break;
    if (!wait) return false;
    if (stopping_) {
      // Delayed tasks die here, on this thread, with what they hold.
      while (!timers_.empty()) timers_.pop();
      return false;
    }
    waiting_ = true;
    idle_cv_.SignalAll();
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
  backlog_.fetch_sub(1, std::memory_order_relaxed);
  if (it->second.empty()) {
    // Empty lanes stay (with their buffers) for the next message of the
    // same connection; they are swept once there are many of them.
    if (++empty_lanes_ > kSweepEmptyLanes) SweepEmptyLanes();
  } else {
    ready_.push_back(lane);  // its next task waits for the other lanes
  }
  return true;
}

void LaneExecutor::Loop() {
  SetCurrentThreadName(name_);
  // Outlives every task; dies on this thread after the last.
  std::shared_ptr<void> scope = scope_ ? scope_() : nullptr;
  std::function<void()> task;
  while (NextTask(&task, true)) {
    if (runBegin_) runBegin_();
    int run = 0;
    do {
      task();
      task = nullptr;  // what it holds dies here, before the next wait
    } while (++run < kMaxRun && NextTask(&task, false));
    if (runEnd_) runEnd_();
  }
}

}  // namespace zelmo
