#pragma once
// The one thread on which zelmo handles messages. The JavaScript engine
// binds its context to the thread that made the first runtime, so every
// table, every script call and every table's destruction must happen on
// this thread; I/O threads only hand work over with Post.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelmo::hub {

// Thread-safety: Post may be called from any thread; the queue is guarded
// by mu_. Tasks run one at a time, in the order posted; the loop takes the
// whole queue per wake-up.
class HubThread {
 public:
  HubThread();
  // Runs the tasks already queued, then joins the thread.
  ~HubThread();
  HubThread(const HubThread&) = delete;
  HubThread& operator=(const HubThread&) = delete;

  // Never blocks on the task itself. Tasks posted during destruction are
  // dropped.
  void Post(std::function<void()> task);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace zelmo::hub
