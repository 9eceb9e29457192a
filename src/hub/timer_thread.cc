/*
 * Runs delayed tasks on one worker thread from a map sorted by due time. After inserts a task and
 * wakes the worker, which sleeps until the first entry is due.
 */
#include "hub/timer_thread.h"

namespace zelmo::hub {

TimerThread::TimerThread() : thread_([this] { Loop(); }) {}

TimerThread::~TimerThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void TimerThread::After(std::chrono::milliseconds delay,
                        std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    due_.emplace(std::pair{Clock::now() + delay, next_++}, std::move(task));
  }
  cv_.notify_one();
}

void TimerThread::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first.first > Clock::now()) {
      // A new task or a stop may end this wait early, so the schedule is looked at afresh.
      cv_.wait_until(lock, first->first.first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    due_.erase(first);
    // Unlocked so that a task can itself call After without deadlock.
    lock.unlock();
    task();
    task = nullptr;  // what it holds dies outside the lock
    lock.lock();
  }
}

}  // namespace zelmo::hub
