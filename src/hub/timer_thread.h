#pragma once
// A thread that runs tasks when they fall due. The tasks it runs should be
// short: in zelmo each only hands the real work to the hub thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zelmo::hub {

// Thread-safety: After may be called from any thread; the schedule is
// guarded by mu_. Tasks run one at a time on the timer's own thread, in
// order of their due time (ties in the order scheduled).
class TimerThread {
 public:
  TimerThread();
  // Drops the tasks not yet due and joins the thread.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  // Keyed by due time and a sequence number, so equal times keep order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>>
      due_;                // guarded by mu_
  uint64_t next_ = 0;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // last: starts after the fields above exist
};

}  // namespace zelmo::hub
