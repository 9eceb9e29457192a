#pragma once
// The handling of each client message on its table's shard ("create",
// "join", "start", "draw", "play", "choice", "set_rule", and the seats'
// "rejoin", "add_bot", "leave" and "remove_bot" through Seats), and the
// broadcasts that follow a change. Each handling writes its frames and changed
// tables to the Outbox it is given.
//
// Thread-safety: every handling runs on shard s (REQUIRES(s.role)).
// "set_rule" scripts are compiled and validated on a worker engine
// (OffloadFn), never on a rules thread; the result is posted back to the
// table's shard, which re-checks the winner before storing it. Meanwhile
// the sender is parked on the shard (Router::Park): what it sends later
// there, its close included, is handled after the answer.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "hub/hub_limits.h"
#include "hub/router.h"
#include "hub/seats.h"
#include "hub/shard.h"
#include "hub/wire.h"

namespace zelmo::hub {

// Runs a task on a worker thread with a script engine of its own; false
// when the workers cannot take more now.
using OffloadFn = std::function<bool(std::function<void()>)>;

class TableHandlers : public MessageHandler, public TableBroadcast {
 public:
  // An empty offload validates "set_rule" scripts on the table's shard.
  // clock: what the winner's rule changes per minute are counted by.
  TableHandlers(Router& router, Seats& seats, OffloadFn offload,
                HubLimits limits, const Clock& clock)
      : router_(router),
        seats_(seats),
        offload_(std::move(offload)),
        limits_(limits),
        clock_(clock) {}

  void OnMessage(Shard& s, Outbox& out, const ConnPtr& conn, const wsMessage& m,
                 const SharedDone& done) override REQUIRES(s.role);
  void OnCreate(Shard& s, Outbox& out, const ConnPtr& conn, std::string id,
                CreateSlots slots) override REQUIRES(s.role);
  void OnClose(Shard& s, Outbox& out, const ConnPtr& conn) override
      REQUIRES(s.role);

  // The update of table gameID to every registration at it (and, through
  // Seats, its watchers); a registration whose send fails goes.
  void broadcast(Shard& s, Outbox& out, const std::string& gameID,
                 Table& t) override REQUIRES(s.role);

 private:
  void Dispatch(Shard& s, Outbox& out, const ConnPtr& conn, const wsMessage& m,
                const SharedDone& done) REQUIRES(s.role);
  void handleCreate(Shard& s, Outbox& out, const ConnPtr& conn, std::string id,
                    CreateSlots slots) REQUIRES(s.role);
  void handleJoin(Shard& s, Outbox& out, const ConnPtr& conn,
                  const wsMessage& m) REQUIRES(s.role);
  void handleStart(Shard& s, Outbox& out, const ConnPtr& conn,
                   const wsMessage& m) REQUIRES(s.role);
  // "draw", "play" and "choice": move, made by a registered seat (a move
  // from anyone else is ignored), then the update to the table.
  using MoveFn = Status (*)(Game& g, const wsMessage& m);
  void HandleMove(Shard& s, Outbox& out, const ConnPtr& conn,
                  const wsMessage& m, MoveFn move) REQUIRES(s.role);
  void handleSetRule(Shard& s, Outbox& out, const ConnPtr& conn,
                     const wsMessage& m, const SharedDone& done)
      REQUIRES(s.role);
  // The second half of "set_rule", back on the shard after validation.
  void finishSetRule(Shard& s, Outbox& out, const ConnPtr& conn,
                     const wsMessage& m, const Status& valid) REQUIRES(s.role);
  // The winner's name when the sender may propose a rule at t.
  std::optional<std::string> proposer(const Table& t, const ConnPtr& conn,
                                      const std::string& playerID);
  // Refuses a "set_rule" from a sender who may not propose now.
  void RefuseProposer(Outbox& out, const ConnPtr& conn, const wsMessage& m,
                      const Table& t) const;
  // Whether t holds its most house rules (the sender is told so).
  bool RulesFull(Outbox& out, const ConnPtr& conn, const wsMessage& m,
                 const Table& t) const;
  void broadcastRules(Shard& s, Outbox& out, const std::string& gameID,
                      Table& t) REQUIRES(s.role);
  // Removes the registrations at indexes dead (ascending) of table gameID.
  void dropRegistrations(Shard& s, Outbox& out, const std::string& gameID,
                         Table& t, const std::vector<size_t>& dead)
      REQUIRES(s.role);

  Router& router_;
  Seats& seats_;
  const OffloadFn offload_;
  const HubLimits limits_;
  const Clock& clock_;
};

}  // namespace zelmo::hub
