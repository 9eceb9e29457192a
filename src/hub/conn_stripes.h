#pragma once
// A value per connection id, in a map striped over mutexes so that the
// I/O threads rarely wait for each other.
//
// Thread-safety: any thread; With holds the stripe's mutex while it runs.

#include <array>
#include <cstdint>
#include <unordered_map>

#include "common/mutex.h"

namespace zelmo::hub {

template <typename T>
class ConnStripes {
 public:
  // Runs f on connection connID's value (made on first use) and returns
  // what f returns.
  template <typename F>
  auto With(uint64_t connID, F f) {
    Stripe& st = stripes_[connID % stripes_.size()];
    MutexLock lock(&st.mu);
    return f(st.values[connID]);
  }
  // The connection closed: its value goes.
  void Forget(uint64_t connID) {
    Stripe& st = stripes_[connID % stripes_.size()];
    MutexLock lock(&st.mu);
    st.values.erase(connID);
  }

 private:
  struct Stripe {
    Mutex mu;
    std::unordered_map<uint64_t, T> values GUARDED_BY(mu);
  };
  std::array<Stripe, 16> stripes_;
};

}  // namespace zelmo::hub
