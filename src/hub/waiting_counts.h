#pragma once
// How many waiting tables each connection has created and not yet started,
// so that one connection cannot fill the server with empty tables. A
// connection's count is shared by its tables on every shard.
//
// Thread-safety: any thread; the map is striped over mutexes, and each
// count is atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/mutex.h"

namespace zelmo::hub {

using WaitingCount = std::shared_ptr<std::atomic<int>>;

class WaitingCounts {
 public:
  // The count of connection connID, made on first use.
  WaitingCount of(uint64_t connID) {
    Stripe& st = stripes_[connID % stripes_.size()];
    MutexLock lock(&st.mu);
    WaitingCount& c = st.counts[connID];
    if (!c) c = std::make_shared<std::atomic<int>>(0);
    return c;
  }
  // The connection closed; its tables keep their counts.
  void forget(uint64_t connID) {
    Stripe& st = stripes_[connID % stripes_.size()];
    MutexLock lock(&st.mu);
    st.counts.erase(connID);
  }

 private:
  struct Stripe {
    Mutex mu;
    std::unordered_map<uint64_t, WaitingCount> counts GUARDED_BY(mu);
  };
  std::array<Stripe, 16> stripes_;
};

}  // namespace zelmo::hub
