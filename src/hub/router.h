#pragma once
// The router: which shard holds a table, and the posting of each client
// message to that shard, in the lane of its connection, behind that
// connection's earlier messages there.
//  - A table's shard is derived from its id (shardOf), so routing needs no
//    directory; "create" picks the least-loaded shard (placement.h), mints
//    an id for it here and goes there.
//  - A message that names no possible table passes through every shard in
//    turn, in its connection's lane, before it is handled on the last one:
//    by then every earlier message of that connection has been handled,
//    which clients use as a barrier.
//  - A close posts the drop of the connection's registrations to every
//    shard, behind that connection's earlier messages there.
//  - Each message is numbered in its connection's order (conn_order.h) as
//    it is routed, and its shard's Outbox is told which message it handles,
//    so that its answers leave after those of the connection's earlier
//    messages, whatever shard handled them.
//  - A handling that waits for an answer from elsewhere parks its
//    connection on its shard (Park): what the connection sent since waits
//    there, in order, and is handled once Resume is called. Handling stays
//    parallel across connections and shards.
//
// Thread-safety: Route and Close may be called from any thread; the
// handler runs on the shard's runner, holding the shard's role.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "hub/address_tables.h"
#include "hub/conn_order.h"
#include "hub/placement.h"
#include "hub/shard.h"
#include "hub/waiting_counts.h"
#include "hub/wire.h"

namespace zelmo::hub {

// Called once when one routed message has been handled (any thread).
using DoneFn = std::function<void()>;
// Shared by every task of one message; runs done when the last one ends.
using SharedDone = std::shared_ptr<DoneFn>;

// The creator's bounds a "create" draws on: its connection's waiting
// count, and the tables of its address (one count for every shard).
struct CreateSlots {
  WaitingCount waiting;
  AddressTables* addresses = nullptr;
  // The table's count on its shard; the table keeps it (Table::placed).
  std::shared_ptr<PlacedTable> placed;
};

// The handling of routed messages on their shard (TableHandlers).
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // m names a table of s, or no possible table (s is then the last shard).
  virtual void OnMessage(Shard& s, Outbox& out, const ConnPtr& conn,
                         const wsMessage& m, const SharedDone& done)
      REQUIRES(s.role) = 0;
  // "create", with the minted id of a table on s and the slots its
  // creator's bounds gave it (or why its address has none).
  virtual void OnCreate(Shard& s, Outbox& out, const ConnPtr& conn,
                        std::string id, CreateSlots slots) REQUIRES(s.role) = 0;
  // conn closed; it can receive nothing any more.
  virtual void OnClose(Shard& s, Outbox& out, const ConnPtr& conn)
      REQUIRES(s.role) = 0;
};

class Router {
 public:
  // One shard per runner; the runners must outlive the router's tasks.
  // Tables are placed by ZELMO_PLACEMENT.
  Router(const std::vector<ShardRunner*>& runners, MessageHandler& handler,
         WaitingCounts& waiting, AddressTables& addresses);

  int shardCount() const { return static_cast<int>(shards_.size()); }
  Shard& shard(int i) { return *shards_[static_cast<size_t>(i)]; }
  Placement& placement() { return placement_; }
  // The shard of a table id: its value modulo the shard count, taken from
  // the low bits so that a prefix fixed per instance does not matter; -1
  // for text that is not 8 hexadecimal digits (no table has such an id).
  int shardOf(std::string_view gameID) const;

  // Posts m to its shard; done runs once it has been handled.
  void Route(const ConnPtr& conn, wsMessage m, DoneFn done);
  // Posts the close of conn to every shard.
  void Close(const ConnPtr& conn);

  // Holds conn's later work on s back until Resume.
  void Park(Shard& s, const ConnPtr& conn) REQUIRES(s.role);
  // Handles, in order, what conn sent to s while parked, until some of it
  // parks the connection again.
  void Resume(Shard& s, const ConnPtr& conn) REQUIRES(s.role);

 private:
  // Posts work in conn's lane on s; it runs in turn, or waits behind the
  // connection's parked work there.
  void Post(Shard& s, const ConnPtr& conn, std::function<void()> work);
  // Posts the handling of ticket's message on s: handle runs with the
  // shard's outbox told which message it answers.
  void PostMessage(Shard& s, MessageTicket ticket,
                   std::function<void()> handle);
  void InLane(Shard& s, const ConnPtr& conn, std::function<void()> work)
      REQUIRES(s.role);
  // The close of conn on shard from, then on the next one.
  void closeFrom(int from, const ConnPtr& conn);
  // Posts m through shards from..K-1 in conn's lane, then handles it on
  // the last one.
  void passThrough(int from, MessageTicket ticket, wsMessage m,
                   const SharedDone& done);

  // Before the shards: their tables give their counts back to it.
  Placement placement_;
  std::vector<std::unique_ptr<Shard>> shards_;
  ConnOrders orders_;
  MessageHandler& handler_;
  WaitingCounts& waiting_;
  AddressTables& addresses_;
};

}  // namespace zelmo::hub
