#pragma once
// How many waiting tables each connection has created and not yet started,
// so that one connection cannot fill the server with empty tables. A
// connection's count is shared by its tables on every shard.
//
// Thread-safety: any thread; the map is striped over mutexes, and each
// count is atomic.

#include <atomic>
#include <cstdint>
#include <memory>

#include "hub/conn_stripes.h"

namespace zelmo::hub {

using WaitingCount = std::shared_ptr<std::atomic<int>>;

class WaitingCounts {
 public:
  // The count of connection connID, made on first use.
  WaitingCount of(uint64_t connID) {
    return counts_.With(connID, [](WaitingCount& c) {
      if (!c) c = std::make_shared<std::atomic<int>>(0);
      return c;
    });
  }
  // The connection closed; its tables keep their counts.
  void forget(uint64_t connID) { counts_.Forget(connID); }

 private:
  ConnStripes<WaitingCount> counts_;
};

}  // namespace zelmo::hub
