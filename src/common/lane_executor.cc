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

namespace {

// The executor whose event handler runs on this thread, if any.
thread_local LaneExecutor* t_in_handler_of = nullptr;

}  // namespace

LaneExecutor::LaneExecutor(std::string name, ThreadScope scope,
                           std::shared_ptr<EventSource> events)
    : name_(std::move(name)),
      scope_(std::move(scope)),
      events_(std::move(events)),
      thread_([this] { events_ ? EventLoop() : Loop(); }) {}

LaneExecutor::~LaneExecutor() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.Signal();
  if (events_) events_->Wake();
  thread_.join();
}

void LaneExecutor::WakeLoop() {
  if (events_) {
    events_->Wake();
  } else {
    cv_.Signal();
  }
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

bool LaneExecutor::RunInline(uint64_t lane, std::function<void()>& task) {
  if (t_in_handler_of != this) return false;
  {
    MutexLock lock(&mu_);
    if (stopping_) return true;  // dropped, as a queued one would be
    auto it = lanes_.find(lane);
    if (it != lanes_.end() && !it->second.empty()) return false;
  }
  // What the task posts goes through the queues: it is not an event.
  t_in_handler_of = nullptr;
  task();
  t_in_handler_of = this;
  return true;
}

void LaneExecutor::Post(uint64_t lane, std::function<void()> task) {
  if (RunInline(lane, task)) return;
  bool wake;
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    Enqueue(lane, std::move(task));
    wake = waiting_;
  }
  if (wake) WakeLoop();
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
  if (wake) WakeLoop();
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
  hooksSet_.store(true, std::memory_order_release);
  // A loop asleep in its events read the flag before: it wakes (at the
  // front of the source's queue) and reads it again before any handler
  // that comes later.
  if (events_) events_->Wake();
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

void LaneExecutor::EventLoop() {
  SetCurrentThreadName(name_);
  std::shared_ptr<void> scope = scope_ ? scope_() : nullptr;
  std::function<void()> task;
  for (;;) {
    const bool hooks = hooksSet_.load(std::memory_order_acquire);
    // One run: the ready tasks, then the ready handlers (each at most
    // kMaxRun), so neither side waits long behind the other.
    if (hooks && runBegin_) runBegin_();
    int tasks = 0;
    while (tasks < kMaxRun && NextTask(&task, false)) {
      task();
      task = nullptr;
      ++tasks;
    }
    int handlers = 0;
    t_in_handler_of = this;
    // Hooks set meanwhile: the next handler waits for a run that has them.
    while (handlers < kMaxRun &&
           (hooks || !hooksSet_.load(std::memory_order_acquire)) &&
           events_->PollOne())
      ++handlers;
    t_in_handler_of = nullptr;
    if (hooks && runEnd_) runEnd_();
    const bool busy = tasks != 0 || handlers != 0;
    std::optional<Clock::time_point> until;
    {
      MutexLock lock(&mu_);
      if (!timers_.empty()) TakeDueTimers(Clock::now());
      if (stopping_ && ready_.empty()) {
        // Events still coming in do not hold the stop back.
        while (!timers_.empty()) timers_.pop();
        break;
      }
      if (busy || !ready_.empty()) continue;
      waiting_ = true;
      idle_cv_.SignalAll();
      if (!timers_.empty()) until = timers_.top().due;
    }
    // Asleep until an event, a Post (which wakes the source) or the next
    // timer; a handler that runs here is in a run of its own.
    const bool sleepHooks = hooksSet_.load(std::memory_order_acquire);
    if (sleepHooks && runBegin_) runBegin_();
    t_in_handler_of = this;
    events_->WaitOne(until);
    t_in_handler_of = nullptr;
    {
      MutexLock lock(&mu_);
      waiting_ = false;
    }
    if (sleepHooks && runEnd_) runEnd_();
  }
}

}  // namespace zelmo
