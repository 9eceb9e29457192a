/*
 * Shares one counting round among the callers that arrive while it is out: Gather queues each
 * waiter, and only the caller that opened the round runs count_, whose answer stores the totals
 * and runs the waiters.
 */
#include "metrics/counts_gatherer.h"

#include <utility>

namespace zelmo::metrics {

void CountsGatherer::Gather(Clock::time_point now, Waiter waiter) {
  std::shared_ptr<Round> start;
  {
    MutexLock lock(&mu_);
    if (open_ == nullptr || now - open_->started >= wait_) {
      open_ = std::make_shared<Round>();
      open_->started = now;
      start = open_;
      ++rounds_;
    }
    open_->waiters.push_back(std::move(waiter));
  }
  if (start == nullptr) return;
  // Called without mu_, because the answer takes it and may come within this very call.
  count_([self = shared_from_this(), start](int64_t waiting, int64_t playing,
                                            int64_t ended) {
    HealthCounts c;
    c.waiting = waiting;
    c.playing = playing;
    c.ended = ended;
    std::vector<Waiter> waiters;
    {
      MutexLock lock(&self->mu_);
      self->last_ = c;
      // A newer round may have taken the slot and must keep it.
      if (self->open_ == start) self->open_.reset();
      waiters = std::move(start->waiters);
    }
    for (Waiter& w : waiters) w(c);
  });
}

HealthCounts CountsGatherer::Last() {
  MutexLock lock(&mu_);
  return last_;
}

int64_t CountsGatherer::rounds() {
  MutexLock lock(&mu_);
  return rounds_;
}

}  // namespace zelmo::metrics
