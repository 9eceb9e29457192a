/*
 * Turns each client message into tasks on shard runners, posted in the lane of its connection.
 * Route numbers the message on the calling thread, picks a shard from the placement or the table
 * id, and PostMessage wraps the handler call so that the shard's outbox knows the ticket. Tasks go
 * through Post, which times them and lets InLane either run them or queue them behind a parked
 * connection. Messages without a possible table, and closes, hop from shard to shard, each hop
 * posting the next.
 */
#include "hub/router.h"

#include <utility>

#include "common/ids.h"
#include "common/settings.h"
#include "hub/hub_internal.h"

namespace zelmo::hub {
namespace {

// The work sits in the deleter: tasks copy the pointer, and dropping the last copy runs done. An
// empty done gives a null pointer, so there is nothing to call.
SharedDone Hold(DoneFn done) {
  if (!done) return nullptr;
  // Runs done when the last task holding it ends, whichever thread that is.
  return SharedDone(new DoneFn(std::move(done)), [](DoneFn* d) {
    (*d)();
    delete d;
  });
}

}  // namespace

Router::Router(const std::vector<ShardRunner*>& runners,
               MessageHandler& handler, WaitingCounts& waiting,
               AddressTables& addresses)
    : placement_(static_cast<int>(runners.size()),
                 PlacementPolicyFrom(settings::Text("ZELMO_PLACEMENT"))),
      orders_(static_cast<int>(runners.size())),
      handler_(handler),
      waiting_(waiting),
      addresses_(addresses) {
  // Runner i, shard i and the placement's load i belong together. At least one runner is needed,
  // since shardOf divides by the count.
  for (size_t i = 0; i < runners.size(); ++i) {
    shards_.push_back(std::make_unique<Shard>(static_cast<int>(i), runners[i]));
  }
}

int Router::shardOf(std::string_view gameID) const {
  if (gameID.size() != 8) return -1;
  uint32_t v = 0;
  for (char c : gameID) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return -1;  // ids are lower-case; anything else names no table
    }
    // Eight digits of four bits fill the 32 bits exactly, so nothing is shifted out. With 4
    // shards, "0000001f" gives 31, and 31 % 4 is shard 3.
    v = (v << 4) | d;
  }
  return static_cast<int>(v % shards_.size());
}

void Router::Route(const ConnPtr& conn, wsMessage m, DoneFn doneFn) {
  SharedDone done = Hold(std::move(doneFn));
  std::shared_ptr<ConnOrder> order = orders_.of(conn->id());
  MessageTicket ticket{order, order->Stamp(), conn};
  if (m.Type == "create") {
    // Placed and minted here, so the message goes straight to its shard.
    Placement::Placed placed = placement_.Place();
    Shard& s = shard(placed.shard);
    std::string id = generateIDOn(CurrentInstanceSlot(), s.index, shardCount());
    // The count can only be moved, but std::function needs a closure it can copy, hence the shared
    // pointer.
    CreateSlots slots{waiting_.of(conn->id()), &addresses_,
                      std::make_shared<PlacedTable>(std::move(placed.count))};
    PostMessage(
        s, std::move(ticket),
        [this, &s, conn, id = std::move(id), slots = std::move(slots), done] {
          s.role.OnShard();
          handler_.OnCreate(s, s.out, conn, id, slots);
        });
    return;
  }
  const int i = shardOf(m.GameID);
  if (i < 0) {
    passThrough(0, std::move(ticket), std::move(m), done);
    return;
  }
  Shard& s = shard(i);
  PostMessage(s, std::move(ticket), [this, &s, conn, m = std::move(m), done] {
    s.role.OnShard();
    handler_.OnMessage(s, s.out, conn, m, done);
  });
}

void Router::passThrough(int from, MessageTicket ticket, wsMessage m,
                         const SharedDone& done) {
  Shard& s = shard(from);
  // A copy, because the ticket is moved into the task while conn is still in use.
  const ConnPtr conn = ticket.sender;
  if (s.index + 1 == shardCount()) {
    PostMessage(s, std::move(ticket), [this, &s, conn, m = std::move(m), done] {
      s.role.OnShard();
      handler_.OnMessage(s, s.out, conn, m, done);
    });
    return;
  }
  // Only a plain Post: the ticket travels along and reaches an outbox on the last shard alone.
  // Each hop is posted from inside the previous one, so it queues behind what the connection
  // already has on the next shard.
  Post(s, conn, [this, &s, ticket = std::move(ticket), m = std::move(m), done] {
    passThrough(s.index + 1, ticket, m, done);
  });
}

void Router::Close(const ConnPtr& conn) {
  waiting_.forget(conn->id());
  orders_.forget(conn->id());
  closeFrom(0, conn);
}

void Router::closeFrom(int from, const ConnPtr& conn) {
  Shard& s = shard(from);
  // From shard to shard like a message that names no table, so the close
  // comes behind such a message still on its way (which would otherwise
  // reach a later shard after its close and leave an order there).
  Post(s, conn, [this, &s, conn] {
    s.role.OnShard();
    handler_.OnClose(s, s.out, conn);
    s.out.Forget(conn->id());
    if (s.index + 1 < shardCount()) closeFrom(s.index + 1, conn);
  });
}

void Router::Post(Shard& s, const ConnPtr& conn, std::function<void()> work) {
  s.runner->Post(LaneOf(conn),
                 [this, &s, conn, work = std::move(work)]() mutable {
                   s.role.OnShard();
                   // Also covers the work InLane runs directly, so handling time counts towards
                   // the shard's load.
                   Placement::BusyScope busy(placement_.load(s.index));
                   InLane(s, conn, std::move(work));
                 });
}

void Router::PostMessage(Shard& s, MessageTicket ticket,
                         std::function<void()> handle) {
  const ConnPtr conn = ticket.sender;
  Post(s, conn, [&s, ticket = std::move(ticket), handle = std::move(handle)] {
    s.role.OnShard();
    s.out.BeginMessage(ticket);
    handle();
    s.out.EndMessage();
  });
}

void Router::InLane(Shard& s, const ConnPtr& conn, std::function<void()> work) {
  auto it = s.parked.find(conn->id());
  // The entry itself marks the connection as parked, even while its queue is empty.
  if (it != s.parked.end()) {
    it->second.push_back(std::move(work));
    return;
  }
  work();
}

void Router::Park(Shard& s, const ConnPtr& conn) {
  // Parking twice keeps the work already queued, as try_emplace leaves an existing entry alone.
  s.parked.try_emplace(conn->id());
}

void Router::Resume(Shard& s, const ConnPtr& conn) {
  auto it = s.parked.find(conn->id());
  if (it == s.parked.end()) return;
  std::deque<std::function<void()>> waiting = std::move(it->second);
  // Erased before any work runs, so an entry found afterwards can only mean that the work parked
  // the connection again. If A of A, B, C does so, B and C go back in front in that order.
  s.parked.erase(it);
  while (!waiting.empty()) {
    std::function<void()> work = std::move(waiting.front());
    waiting.pop_front();
    work();
    auto again = s.parked.find(conn->id());
    if (again != s.parked.end()) {
      // Parked anew: the rest goes first when it resumes (nothing else of
      // this connection was posted in between: this task holds the shard).
      for (auto w = waiting.rbegin(); w != waiting.rend(); ++w)
        again->second.push_front(std::move(*w));
      return;
    }
  }
}

}  // namespace zelmo::hub
