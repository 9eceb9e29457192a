#pragma once
// A lane executor: one thread that runs the tasks posted to it one at a
// time, in lanes, with delayed tasks and run hooks.
//
// Fairness: tasks are posted into lanes (in zelmo, one lane per
// connection); the thread takes one task from each lane with work in turn,
// so a lane with a long backlog delays another lane by at most one of its
// tasks. Tasks of one lane run in the order posted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace zelmo {

// Where lane-ordered work runs. LaneExecutor is the real one; tests run
// tasks inline or collect them.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Never blocks on the task itself; may be called from any thread,
  // including from a task of this runner.
  virtual void Post(uint64_t lane, std::function<void()> task) = 0;
  // Runs the task in lane kTimerLane once delay has passed.
  virtual void PostAfter(std::chrono::milliseconds delay,
                         std::function<void()> task) = 0;
};

// Runs each task at once on the posting thread; delayed tasks wait for
// RunDelayed. For tests and single-threaded tools. Not thread-safe.
class InlineRunner : public TaskRunner {
 public:
  void Post(uint64_t lane, std::function<void()> task) override;
  void PostAfter(std::chrono::milliseconds delay,
                 std::function<void()> task) override;
  // Runs the delayed tasks posted so far, in the order posted.
  void RunDelayed();

 private:
  std::vector<std::function<void()>> delayed_;
};

// The lane of delayed tasks and of work that belongs to no connection.
inline constexpr uint64_t kTimerLane = 0;

// What an executor's thread serves besides its tasks.
// Thread-safety: Wake from any thread; the rest on the executor's thread.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Runs one ready handler without waiting; false when none was ready.
  virtual bool PollOne() = 0;
  // Waits until a handler is ready, a Wake, or until (when set), and runs
  // at most one handler.
  virtual void WaitOne(
      std::optional<std::chrono::steady_clock::time_point> until) = 0;
  // Makes a WaitOne under way (or the next one) return.
  virtual void Wake() = 0;
};

// Thread-safety: Post and PostAfter may be called from any thread; the
// queues are guarded by mu_. The destructor must not run on this thread.
class LaneExecutor : public TaskRunner {
 public:
  // What lives on the thread for its whole life (a script engine, say):
  // made there before the first task, destroyed there after the last.
  using ThreadScope = std::function<std::shared_ptr<void>()>;

  // name: the thread's name (SetCurrentThreadName). events, when given,
  // is served on the thread until the executor stops; it must outlive it.
  explicit LaneExecutor(std::string name, ThreadScope scope = {},
                        std::shared_ptr<EventSource> events = nullptr);
  // Runs every task already queued (delayed ones are dropped), destroys the
  // thread's scope on the thread, then joins it.
  ~LaneExecutor() override;
  LaneExecutor(const LaneExecutor&) = delete;
  LaneExecutor& operator=(const LaneExecutor&) = delete;

  // A run: the tasks taken one after another without waiting, at most
  // kMaxRun of them. begin is called on this thread before a run's first
  // task and end after its last, before the thread waits again (the store
  // writes a run's changes at its end). Set before the first Post (and,
  // with events, before the first event that needs them).
  static constexpr int kMaxRun = 64;
  void SetRunHooks(std::function<void()> begin, std::function<void()> end);

  // Waits until no task is ready and the last run has ended (its end hook
  // included); delayed tasks not yet due, and events, do not count.
  void WaitIdle() EXCLUDES(mu_);

  // Tasks posted during destruction are dropped.
  void Post(uint64_t lane, std::function<void()> task) override;
  void Post(std::function<void()> task) { Post(kTimerLane, std::move(task)); }
  void PostAfter(std::chrono::milliseconds delay,
                 std::function<void()> task) override;

  // Tasks ready and waiting for the thread (delayed ones once due); any
  // thread, without the lock.
  size_t Backlog() const { return backlog_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    uint64_t seq;  // posting order among timers due at the same time
    std::function<void()> task;
    bool operator>(const Timer& o) const {
      return due != o.due ? due > o.due : seq > o.seq;
    }
  };

  void Loop();
  // Loop with an EventSource: tasks and handlers take turns within runs.
  void EventLoop();
  // Runs task now when called from a handler of this executor's events
  // and lane has nothing queued; false when it must be queued.
  bool RunInline(uint64_t lane, std::function<void()>& task) EXCLUDES(mu_);
  // Waits for the next task in turn (unless wait is false); false once
  // stopping and drained, or when nothing is ready and wait is false.
  bool NextTask(std::function<void()>* task, bool wait) EXCLUDES(mu_);
  // Moves the timers that are due into kTimerLane.
  void TakeDueTimers(Clock::time_point now) REQUIRES(mu_);
  void Enqueue(uint64_t lane, std::function<void()> task) REQUIRES(mu_);
  // Wakes the sleeping loop: its events source, or its condition variable.
  void WakeLoop();
  void SweepEmptyLanes() REQUIRES(mu_);
  static constexpr size_t kSweepEmptyLanes = 4096;

  Mutex mu_;
  CondVar cv_;
  std::unordered_map<uint64_t, std::deque<std::function<void()>>> lanes_
      GUARDED_BY(mu_);
  size_t empty_lanes_ GUARDED_BY(mu_) = 0;      // lanes_ entries with no task
  std::deque<uint64_t> ready_ GUARDED_BY(mu_);  // lanes with work, in turn
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_
      GUARDED_BY(mu_);
  uint64_t timer_seq_ GUARDED_BY(mu_) = 0;
  bool waiting_ GUARDED_BY(mu_) = false;  // the loop sleeps on cv_
  CondVar idle_cv_;                       // waiting_ became true
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> backlog_{0};           // the tasks in lanes_
  std::function<void()> runBegin_, runEnd_;  // constant once tasks arrive
  // The hooks are set: the event loop, which runs before any task has
  // arrived, calls them only from then on.
  std::atomic<bool> hooksSet_{false};
  const std::string name_;
  const ThreadScope scope_;
  const std::shared_ptr<EventSource> events_;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace zelmo
