#pragma once
// HTTP requests whose answers are still to come (rule generations run for
// seconds), so that a shutdown can answer them all at once instead of
// waiting for the remote service.
//
// Thread-safety: any thread. The shared state is guarded by State::mu;
// each request's slot by its own Slot::mu, taken after State::mu when both
// are needed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "net/http_server.h"

namespace zelmo {

class PendingReplies {
 public:
  PendingReplies();

  // A responder that answers through respond exactly once: when it is
  // called, or at AnswerAll, whichever comes first; the later one is
  // dropped. After AnswerAll, a new request is answered at once.
  net::Responder Track(net::Responder respond);

  // Answers every pending request with r; returns how many there were.
  size_t AnswerAll(const net::HttpResponse& r);

 private:
  struct Slot {
    Mutex mu;
    net::Responder respond GUARDED_BY(mu);  // empty once answered
  };
  struct State {
    Mutex mu;
    uint64_t next GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<Slot>> open GUARDED_BY(mu);
    std::optional<net::HttpResponse> closedWith GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelmo
