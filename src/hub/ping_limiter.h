#pragma once
// The bound on version 2 heartbeats: each connection's "ping"s are
// answered at most kPingsPerSecond times per second (a window that starts
// at the first ping answered in it); more are dropped unanswered, so a
// client that floods pings costs a map look-up each and no writes.
//
// Thread-safety: any thread (the I/O threads answer pings).

#include <cstdint>

#include "common/clock.h"
#include "hub/conn_stripes.h"

namespace zelmo::hub {

inline constexpr int kPingsPerSecond = 4;

class PingLimiter {
 public:
  explicit PingLimiter(const Clock& clock) : clock_(clock) {}

  // Whether connection connID's ping now is answered.
  bool Allow(uint64_t connID) {
    const Clock::time_point now = clock_.Now();
    return windows_.With(connID, [now](Window& w) {
      if (w.count == 0 || now - w.start >= std::chrono::seconds(1)) {
        w.start = now;
        w.count = 0;
      }
      if (w.count >= kPingsPerSecond) return false;
      ++w.count;
      return true;
    });
  }
  // The connection closed.
  void Forget(uint64_t connID) { windows_.Forget(connID); }

 private:
  struct Window {
    Clock::time_point start;
    int count = 0;
  };
  const Clock& clock_;
  ConnStripes<Window> windows_;
};

}  // namespace zelmo::hub
