#pragma once
// The watchdog that bounds every script call of one engine. It knows no
// engine types: it stops a call through the interrupt callback it is given,
// and the engine asks it, from its interrupt handler, whether and why the
// running call is being cut off.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace zelmo::spidermonkey {

constexpr auto kCallTimeLimit = std::chrono::milliseconds(100);
// Collector pauses do not count against the time limit, but no call lasts
// longer than this many times it in wall time.
constexpr int kWallLimitFactor = 10;

// The time limit in force, in milliseconds; only tests change it.
int64_t CallTimeLimitMs();

enum class CutReason : uint64_t {
  kNone = 0,
  kTimeout = 1,
  kMemory = 2,
  kDeadline = 3,  // the task's deadline (ScriptDeadline) passed
};

int64_t nowNs();

// The deadline of the task running on this thread, in nowNs() time (0:
// none), and its length in ms as it was set.
int64_t TaskDeadlineNs();
int64_t TaskLengthMs();
// Whether the thread runs one task's scripts only (ScriptThreadOfOneTask).
bool ThreadOfOneTask();

// Watches the call that is running on its engine's thread, if any, and asks
// the engine to stop it (through interrupt, called on the watchdog's thread)
// when it runs too long: longer than the time limit in processor time of
// the engine's thread (so a busy machine does not cut calls short), or ten
// times it in wall time; the engine's thread cuts a call off itself when it
// allocates too much (CutForMemory).
// Thread-safety: Begin/End/Gc*/Cut are called on the engine's thread; the
// rest is the watchdog thread's own. Shared fields are atomics; the stop
// flag and the sleep's condition live in Sleep (watchdog.cc), under its
// mutex. (The annotated mutex stays out of this header: the engine's headers
// define the same annotation macros differently.)
class Watchdog {
 public:
  // Made on the engine's thread. interrupt asks the engine to call back
  // into Cut soon; it must be safe to call from any thread. rssLimit > 0
  // also cuts off a call during which the process grows by more than that
  // many bytes: the fallback where allocations are not counted (see
  // call_memory.h).
  Watchdog(std::function<void()> interrupt, int64_t rssLimit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Begin() {
    wall_start_ns_.store(nowNs(), std::memory_order_relaxed);
    deadline_ns_.store(TaskDeadlineNs(), std::memory_order_relaxed);
    gc_cpu_ns_.store(0, std::memory_order_relaxed);
    seq_.fetch_add(1);  // odd: a call is running
    if (sleeping_.load()) Wake();
  }
  void End() { seq_.fetch_add(1); }

  // Collector pauses are not the script's time: the processor time of a
  // collection is taken off the call's. A minor collection may run inside
  // a major slice; the outer one counts.
  void GcBegin() {
    if (gc_depth_++ > 0) return;
    gc_since_ns_.store(nowNs());
    gc_cpu_since_ns_ = threadCpuNs();
  }
  void GcEnd() {
    if (gc_depth_ == 0 || --gc_depth_ > 0) return;
    gc_cpu_ns_.fetch_add(threadCpuNs() - gc_cpu_since_ns_);
    gc_since_ns_.store(0);
  }

  // Cuts the running call off for its memory, unless it is cut off
  // already; engine's thread, inside a call, allocation-free.
  void CutForMemory() { CutOff(seq_.load(), CutReason::kMemory); }

  // Asks for a look at the call's collected heap at the next interrupt;
  // engine's thread (after a minor collection, which may have moved a
  // nursery's worth of objects into the heap at once).
  void RequestHeapCheck() {
    heap_check_.store(true, std::memory_order_relaxed);
    interrupt_();
  }

  // Whether the watchdog asked, since the last time, for a look at the
  // call's collected heap (Engine::CheckCallHeap); engine's thread.
  bool TakeHeapCheck() {
    return heap_check_.exchange(false, std::memory_order_relaxed);
  }

  // Wall time since the running call began; engine's thread.
  int64_t ElapsedNs() const {
    return nowNs() - wall_start_ns_.load(std::memory_order_relaxed);
  }

  // Why the running call is being cut off, if it is.
  CutReason Cut() const {
    uint64_t cut = cut_.load();
    if ((cut >> 2) != seq_.load()) return CutReason::kNone;
    return static_cast<CutReason>(cut & 3);
  }

 private:
  // How long the watchdog keeps polling after the last call before it
  // sleeps until the next one; under load Begin never has to wake it.
  static constexpr int kIdlePollsBeforeSleep = 1000;
  static constexpr auto kPollPeriod = std::chrono::milliseconds(1);

  // Processor time of the engine's thread, read on that thread.
  static int64_t threadCpuNs();
  // The same, read from the watchdog's thread.
  int64_t engineCpuNs() const;
  int64_t RssBytes() const;

  // The first reason of a call stays.
  void CutOff(uint64_t seq, CutReason reason);
  void Run();
  void Wake();

  const std::function<void()> interrupt_;
  const int64_t rss_limit_;
  int statm_fd_ = -1;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> wall_start_ns_{0};
  std::atomic<int64_t> deadline_ns_{0};  // 0: no task deadline
  std::atomic<int64_t> gc_since_ns_{0};  // 0 unless the collector runs
  std::atomic<int64_t> gc_cpu_ns_{0};    // collector time of the call
  int64_t gc_cpu_since_ns_ = 0;          // engine's thread only
  int gc_depth_ = 0;                     // engine's thread only
  clockid_t engine_clock_;               // the engine thread's CPU clock
  std::atomic<uint64_t> cut_{0};         // (seq << 2) | CutReason
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> heap_check_{false};
  struct Sleep;
  const std::unique_ptr<Sleep> sleep_;
  std::thread thread_;
};

}  // namespace zelmo::spidermonkey
