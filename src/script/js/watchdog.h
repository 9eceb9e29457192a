#pragma once
// The watchdog that bounds every script call of one engine. It knows no
// engine types: it stops a call through the interrupt callback it is given,
// and the engine asks it, from its interrupt handler, whether and why the
// running call is being cut off.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zelmo::spidermonkey {

constexpr auto kCallTimeLimit = std::chrono::milliseconds(100);
// Collector pauses do not count against the time limit, but no call lasts
// longer than this many times it in wall time.
constexpr int kWallLimitFactor = 10;
constexpr int64_t kCallMemoryLimit = int64_t{64} << 20;

// The time limit in force, in milliseconds; only tests change it.
int64_t CallTimeLimitMs();

enum class CutReason : uint64_t { kNone = 0, kTimeout = 1, kMemory = 2 };

int64_t nowNs();

// Watches the call that is running on its engine's thread, if any, and asks
// the engine to stop it (through interrupt, called on the watchdog's thread)
// when it runs too long or grows the process too much.
// Thread-safety: Begin/End/Gc*/Cut are called on the engine's thread; the
// rest is the watchdog thread's own. Shared fields are atomics; mu_ only
// pairs with cv_.
class Watchdog {
 public:
  // interrupt asks the engine to call back into Cut soon; it must be safe
  // to call from any thread.
  explicit Watchdog(std::function<void()> interrupt);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Begin() {
    int64_t now = nowNs();
    wall_start_ns_.store(now, std::memory_order_relaxed);
    start_ns_.store(now, std::memory_order_relaxed);
    seq_.fetch_add(1);  // odd: a call is running
    if (sleeping_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_one();
    }
  }
  void End() { seq_.fetch_add(1); }

  // Collector pauses are not the script's time: the clock of the running
  // call stops from the start of a collection to its end. A minor
  // collection may run inside a major slice; the outer one counts.
  void GcBegin() {
    if (gc_depth_++ == 0) gc_since_ns_.store(nowNs());
  }
  void GcEnd() {
    if (gc_depth_ == 0 || --gc_depth_ > 0) return;
    int64_t since = gc_since_ns_.exchange(0);
    if (since != 0) start_ns_.fetch_add(nowNs() - since);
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

  int64_t RssBytes();
  void CutOff(uint64_t seq, CutReason reason);
  void Run();

  const std::function<void()> interrupt_;
  int statm_fd_ = -1;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> wall_start_ns_{0};
  std::atomic<int64_t> start_ns_{0};     // moved on by collector pauses
  std::atomic<int64_t> gc_since_ns_{0};  // 0 unless the collector runs
  int gc_depth_ = 0;                     // script thread only
  std::atomic<uint64_t> cut_{0};         // (seq << 2) | CutReason
  std::atomic<bool> sleeping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zelmo::spidermonkey
