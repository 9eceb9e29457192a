/*
 * Polls from a separate thread to bound each call by processor time, wall time and, if enabled,
 * resident memory growth. The engine's thread marks calls with an odd sequence number, and the
 * poller takes its baselines when it first sees a new one. Passing a limit records the number and
 * a reason in cut_, then fires the interrupt, so Cut can match the reason to its call.
 */
#include "script/js/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "script/script_testing.h"

namespace zelmo {
namespace spidermonkey {
namespace {

std::atomic<int64_t> g_time_limit_ms{kCallTimeLimit.count()};

}  // namespace

int64_t CallTimeLimitMs() { return g_time_limit_ms.load(); }

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Watchdog::Watchdog(std::function<void()> interrupt, int64_t rssLimit)
    : interrupt_(std::move(interrupt)), rss_limit_(rssLimit) {
  if (rss_limit_ > 0) {
    statm_fd_ = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  }
  if (pthread_getcpuclockid(pthread_self(), &engine_clock_) != 0) {
    engine_clock_ = CLOCK_MONOTONIC;  // wall time if the clock is missing
  }
  // Started last, because Run reads the descriptor and clock set above.
  thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
  {
    // Held so the poller cannot miss stop_ between testing it and waiting; released before the
    // join because Run needs mu_ to finish.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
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
  // The file counts pages: 2560 resident pages of 4096 bytes give 10485760.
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

void Watchdog::CutOff(uint64_t seq, CutReason reason) {
  uint64_t cut = cut_.load();
  if ((cut >> 2) == seq) return;
  // Both threads may get here; the exchange lets one reason win. Call 5 cut for memory stores 22:
  // 22 >> 2 is 5, 22 & 3 is 2.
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
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    uint64_t seq = seq_.load();
    if (seq % 2 == 0) {
      if (++idle_polls > kIdlePollsBeforeSleep) {
        // Set before seq_ is tested, while Begin raises seq_ before reading sleeping_, so one side
        // always notices the other and no wake-up is lost.
        sleeping_.store(true);
        cv_.wait(lock, [&] { return stop_ || seq_.load() % 2 == 1; });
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
      } else if (nowNs() - wall_start_ns_.load(std::memory_order_relaxed) >=
                 limit_ns * kWallLimitFactor) {
        // A script that keeps the collector busy still ends here.
        CutOff(seq, CutReason::kTimeout);
      } else if (gc_since_ns_.load() != 0) {
        // The collector is running; its time does not count.
      } else if (engineCpuNs() - cpu_base - gc_cpu_ns_.load() >= limit_ns) {
        // With a 100 ms limit, 130 ms used less 40 ms of collection leaves 90, so the call
        // continues.
        CutOff(seq, CutReason::kTimeout);
      } else if (rss_limit_ > 0 && RssBytes() - rss_base > rss_limit_) {
        CutOff(seq, CutReason::kMemory);
      }
    }
    // Waiting releases mu_, letting the destructor set stop_ and end the wait early.
    cv_.wait_for(lock, kPollPeriod, [&] { return stop_; });
  }
}

}  // namespace spidermonkey

std::chrono::milliseconds SetScriptTimeLimitForTesting(
    std::chrono::milliseconds limit) {
  // Returns the previous limit so a test can restore it; Run rereads the limit at each poll of a
  // running call.
  return std::chrono::milliseconds(
      spidermonkey::g_time_limit_ms.exchange(limit.count()));
}

}  // namespace zelmo
