#pragma once
// The order of a connection's answers across shards. Each message of a
// connection gets the next number of its connection when it is routed (on
// the connection's I/O thread, in reading order); the frames that answer
// message n (those sent to its sender while it is handled) leave only once
// every frame of messages 0..n-1 has left, whichever shard handled them and
// whenever their run was written. So a client sees, as with one thread for
// every table, each message's answers before the next message's.
//
// Frames that no message of the connection caused (another player's move,
// presence, a bot's move) are not numbered; each comes in behind what its
// own shard released to the connection before it, so a table's updates
// never arrive out of their order, and otherwise goes out at once.
//
// Bound: what waits here is the answers of messages handled ahead of an
// earlier one of the same connection: at most the connection's messages in
// flight (ServerOptions::max_messages_in_flight) plus those whose run is
// being written.
//
// Thread-safety: any thread; the queue is guarded by mu_. Each shard must
// release its frames to a connection in the order it produced them (an
// Outbox and the store's writer thread do), and sends happen under mu_ so
// that two releasing threads cannot swap frames (WsConnection::Send only
// queues).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "net/http_server.h"

namespace zelmo::hub {

using ConnPtr = std::shared_ptr<net::WsConnection>;

// Sends frame on conn now, counting a receiver dropped for not reading.
Status SendNow(net::WsConnection& conn, std::string frame);

class ConnOrder {
 public:
  // shards: how many shards can release frames to the connection.
  explicit ConnOrder(int shards);

  // The number of the connection's next message (its I/O thread only).
  uint64_t Stamp() { return stamped_.fetch_add(1, std::memory_order_relaxed); }

  // One frame of the release, in its shard's order. Returns the send's
  // outcome when it went out now, nullopt when it waits here.
  // A frame answering message seq:
  std::optional<Status> Answer(uint64_t seq, const ConnPtr& conn,
                               std::string frame, bool logFailure)
      EXCLUDES(mu_);
  // A frame from shard that answers no message of this connection:
  std::optional<Status> Other(int shard, const ConnPtr& conn, std::string frame,
                              bool logFailure) EXCLUDES(mu_);
  // Message seq, handled on shard, has been answered in full.
  void Done(int shard, uint64_t seq) EXCLUDES(mu_);

 private:
  struct Held {
    ConnPtr conn;
    std::string frame;
    bool logFailure;
  };
  struct Waiting {
    std::vector<Held> frames;
    bool done = false;
  };
  static constexpr int64_t kNone = -1;

  // Sends what waits from next_ on, as far as the messages are done.
  void Drain() REQUIRES(mu_);
  static void SendHeld(Held& h);

  std::atomic<uint64_t> stamped_{0};
  Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;  // the first message not yet done
  std::map<uint64_t, Waiting> waiting_ GUARDED_BY(mu_);
  // Per shard, the last message of this connection it reported done.
  std::vector<int64_t> lastDone_ GUARDED_BY(mu_);
};

// Which message of which connection a shard is handling: the frames sent to
// sender answer it.
struct MessageTicket {
  std::shared_ptr<ConnOrder> order;
  uint64_t seq = 0;
  ConnPtr sender;
  explicit operator bool() const { return order != nullptr; }
};

// The connections' orders, made at their first message and dropped at
// their close. Thread-safety: any thread; striped over mutexes.
class ConnOrders {
 public:
  explicit ConnOrders(int shards) : shards_(shards) {}
  // The order of connection connID, made on first use.
  std::shared_ptr<ConnOrder> of(uint64_t connID);
  void forget(uint64_t connID);

 private:
  struct Stripe {
    Mutex mu;
    std::map<uint64_t, std::shared_ptr<ConnOrder>> orders GUARDED_BY(mu);
  };
  const int shards_;
  Stripe stripes_[16];
};

}  // namespace zelmo::hub
