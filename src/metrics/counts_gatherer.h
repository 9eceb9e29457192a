#pragma once
// One gathering of the table counts at a time for any number of askers.
// Counting posts a task to every rules thread, so a flood of health probes
// or scrapes must not post one round per request: an asker that comes while
// a round is out joins it. A round that has not come back within `wait` (a
// rules thread held by a slow script) no longer takes askers; the next asker
// starts a new one. So at most one round is posted per `wait`, however many
// requests come, and a stuck round keeps only the askers of its own `wait`.
//
// Thread-safety: Gather from any thread; the count function's answer may
// come on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "metrics/health.h"

namespace zelmo::metrics {

class CountsGatherer : public std::enable_shared_from_this<CountsGatherer> {
 public:
  using Clock = std::chrono::steady_clock;
  // Calls its argument once with the waiting, playing and ended tables.
  using CountFn = std::function<void(
      std::function<void(int64_t waiting, int64_t playing, int64_t ended)>)>;
  using Waiter = std::function<void(HealthCounts)>;

  CountsGatherer(CountFn count, Clock::duration wait)
      : count_(std::move(count)), wait_(wait) {}

  // Runs waiter with the table counts of the round it joins or starts, when
  // that round comes back (perhaps never: the caller keeps its own deadline
  // and answers from Last()).
  void Gather(Clock::time_point now, Waiter waiter);
  // The counts of the last round that came back (zeros before any).
  HealthCounts Last();
  // Rounds started so far.
  int64_t rounds();

 private:
  struct Round {
    Clock::time_point started;
    std::vector<Waiter> waiters;
  };

  const CountFn count_;
  const Clock::duration wait_;
  Mutex mu_;
  std::shared_ptr<Round> open_ GUARDED_BY(mu_);
  HealthCounts last_ GUARDED_BY(mu_);
  int64_t rounds_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelmo::metrics
