/*
 * Bounds script calls from a second thread: Run polls the call counter and, when a call reaches a
 * time limit or outgrows its memory limit, records the reason through CutOff and interrupts the
 * engine. An odd seq_ means a call is running, an even one that the engine is idle. Deadlines and
 * the one-task mark are thread-local and set by scope objects, while the call time limit is shared
 * by the whole process.
 */
#include "script/js/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/mutex.h"
#include "common/thread_name.h"
#include "script/script_runtime.h"
#include "script/script_testing.h"

namespace zelmo {
namespace spidermonkey {
namespace {

std::atomic<int64_t> g_time_limit_ms{kCallTimeLimit.count()};

// Zero stands for no deadline. The watchdog's thread has its own copy, so Run goes by deadline_ns_
// instead.
thread_local int64_t t_deadline_ns = 0;
thread_local int64_t t_deadline_length_ms = 0;
thread_local bool t_one_task = false;

}  // namespace

// Where the watchdog thread sleeps between polls, and between calls.
struct Watchdog::Sleep {
  Mutex mu;
  CondVar cv;
  bool stop GUARDED_BY(mu) = false;
};

int64_t TaskDeadlineNs() { return t_deadline_ns; }
int64_t TaskLengthMs() { return t_deadline_length_ms; }
bool ThreadOfOneTask() { return t_one_task; }

int64_t CallTimeLimitMs() { return g_time_limit_ms.load(); }

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Must run on the engine's thread, since pthread_self picks the clock that engineCpuNs later reads
// from the watchdog's thread. The thread starts last, once the descriptor and clock that Run uses
// are set.
Watchdog::Watchdog(std::function<void()> interrupt, int64_t rssLimit)
    : interrupt_(std::move(interrupt)),
      rss_limit_(rssLimit),
      sleep_(std::make_unique<Sleep>()) {
  if (rss_limit_ > 0) {
    statm_fd_ = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  }
  if (pthread_getcpuclockid(pthread_self(), &engine_clock_) != 0) {
    engine_clock_ = CLOCK_MONOTONIC;  // wall time if the clock is missing
  }
  thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
  {
    // Run holds this lock from testing stop until it waits, so the signal cannot fall in between
    // and be lost.
    MutexLock lock(&sleep_->mu);
    sleep_->stop = true;
  }
  sleep_->cv.Signal();
  thread_.join();
  // Closed only after the join, because Run may read it until its last poll.
  if (statm_fd_ >= 0) ::close(statm_fd_);
}

int64_t Watchdog::RssBytes() const {
  if (statm_fd_ < 0) return 0;
  char buf[128];
  ssize_t n = ::pread(statm_fd_, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  long long size = 0, resident = 0;
  if (std::sscanf(buf, "%lld %lld", &size, &resident) != 2) return 0;
  // The file counts pages: 2560 resident pages of 4096 bytes give 10485760 bytes.
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

int64_t Watchdog::threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t Watchdog::engineCpuNs() const {
  timespec ts{};
  clock_gettime(engine_clock_, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void Watchdog::Wake() {
  MutexLock lock(&sleep_->mu);
  sleep_->cv.Signal();
}

// cut_ packs the call's number above two bits of reason, so a cut is tied to its call: for call 5
// it holds 20 plus the reason, and shifting right by two gives 5 again. The first reason recorded
// for a call stands; if two threads race, only the one whose exchange succeeds interrupts.
void Watchdog::CutOff(uint64_t seq, CutReason reason) {
  uint64_t cut = cut_.load();
  if ((cut >> 2) == seq) return;
  if (cut_.compare_exchange_strong(
          cut, (seq << 2) | static_cast<uint64_t>(reason))) {
    interrupt_();
  }
}

void Watchdog::Run() {
  uint64_t watched = 0;
  int64_t cpu_base = 0;
  int64_t rss_base = 0;
  int idle_polls = 0;
  SetCurrentThreadName("watchdog");
  Sleep& z = *sleep_;
  MutexLock lock(&z.mu);
  while (!z.stop) {
    uint64_t seq = seq_.load();
    if (seq % 2 == 0) {
      if (++idle_polls > kIdlePollsBeforeSleep) {
        // Raised before seq_ is read again, so a call that began meanwhile is noticed by the
        // loop's condition instead of being slept through.
        sleeping_.store(true);
        while (!z.stop && seq_.load() % 2 == 0) z.cv.Wait(&z.mu);
        sleeping_.store(false);
        idle_polls = 0;
        continue;
      }
    } else {
      idle_polls = 0;
      const int64_t limit_ns = CallTimeLimitMs() * 1000000;
      if (seq != watched) {
        // The baseline is taken at the first look, at most one period
        // after the call began; Begin stays free of system calls.
        watched = seq;
        cpu_base = engineCpuNs();
        rss_base = RssBytes();
      } else if (Cut() != CutReason::kNone) {
        // Already cut off; ask again in case the engine was inside a long
        // native step.
        interrupt_();
      } else if (const int64_t d = deadline_ns_.load(); d > 0 && nowNs() >= d) {
        // Tested before the other limits, so a call past both its deadline and its time limit
        // reports the deadline.
        CutOff(seq, CutReason::kDeadline);
      } else if (nowNs() - wall_start_ns_.load(std::memory_order_relaxed) >=
                 limit_ns * kWallLimitFactor) {
        // A script that keeps the collector busy still ends here.
        CutOff(seq, CutReason::kTimeout);
      } else if (gc_since_ns_.load() != 0) {
        // The collector is running; its time does not count.
      } else if (engineCpuNs() - cpu_base - gc_cpu_ns_.load() >= limit_ns) {
        // Collector time is taken off: with a limit of 100 ms, a baseline of 40 and 30 spent
        // collecting, the cut comes when the clock reads 170.
        CutOff(seq, CutReason::kTimeout);
      } else if (rss_limit_ > 0 && RssBytes() - rss_base > rss_limit_) {
        // Growth since the baseline counts, not the total; a failed later reading is 0 and cuts
        // nothing off.
        CutOff(seq, CutReason::kMemory);
      } else {
        // A call past its first period gets its collected heap looked at
        // once a period, from the interrupt on its own thread.
        heap_check_.store(true, std::memory_order_relaxed);
        interrupt_();
      }
    }
    if (!z.stop) {
      (void)z.cv.WaitUntil(&z.mu,
                           std::chrono::steady_clock::now() + kPollPeriod);
    }
  }
}

}  // namespace spidermonkey

ScriptDeadline::ScriptDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_ns_(spidermonkey::t_deadline_ns),
      previous_length_ms_(spidermonkey::t_deadline_length_ms) {
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         deadline.time_since_epoch())
                         .count();
  // A nested deadline can only tighten: inside one at 5 s, 8 s is ignored and 3 s takes effect.
  if (previous_ns_ != 0 && previous_ns_ <= at) return;
  spidermonkey::t_deadline_ns = at;
  spidermonkey::t_deadline_length_ms =
      std::max<int64_t>(0, (at - spidermonkey::nowNs()) / 1000000);
}

ScriptThreadOfOneTask::ScriptThreadOfOneTask()
    : previous_(spidermonkey::t_one_task) {
  spidermonkey::t_one_task = true;
}

ScriptThreadOfOneTask::~ScriptThreadOfOneTask() {
  spidermonkey::t_one_task = previous_;
}

// Restores what the constructor saved, so nested scopes must end in reverse order on the thread
// that made them.
ScriptDeadline::~ScriptDeadline() {
  spidermonkey::t_deadline_ns = previous_ns_;
  spidermonkey::t_deadline_length_ms = previous_length_ms_;
}

// Returns the old limit so that a caller can put it back. Run reads the limit at each poll of a
// call, so a change also reaches one already running.
std::chrono::milliseconds SetScriptTimeLimitForTesting(
    std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      spidermonkey::g_time_limit_ms.exchange(limit.count()));
}

}  // namespace zelmo
