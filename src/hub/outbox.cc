/*
 * Routes each outgoing frame directly to its connection or through that connection's order, at
 * once or after a hold. Between BeginMessage and EndMessage, frames to the sender carry the
 * message's sequence number as answers; frames to others with a known order go through it without
 * one. While holding, frames and message ends queue together in run_, and Frames::Send later
 * replays them in that sequence.
 */
#include "hub/outbox.h"

#include <utility>

#include "common/log.h"
#include "hub/seats.h"
#include "hub/wire.h"
#include "metrics/server_metrics.h"

namespace zelmo::hub {

void Frames::Send(int shard) {
  std::vector<Held> held;
  // Emptying held_ first means that a second Send repeats nothing.
  held.swap(held_);
  net::SendBatch burst;  // one wake-up of the I/O threads for all
  for (Held& h : held) {
    // An end mark has a null conn, so it must be handled before any connection is used.
    if (h.done) {
      h.order->Done(shard, *h.seq);
      continue;
    }
    std::optional<Status> s;
    if (!h.order) {
      s = SendNow(*h.conn, std::move(h.frame));
    } else if (h.seq) {
      s = h.order->Answer(*h.seq, h.conn, std::move(h.frame), h.logFailure);
    } else {
      s = h.order->Other(shard, h.conn, std::move(h.frame), h.logFailure);
    }
    // The registration goes when the session reports its close.
    if (s && !s->ok() && h.logFailure) LogLine("ws write: " + s->message());
  }
}

std::optional<Status> Outbox::Send(const ConnPtr& conn, std::string frame,
                                   bool logFailure) {
  std::shared_ptr<ConnOrder> order;
  std::optional<uint64_t> seq;
  if (current_ && current_.sender.get() == conn.get()) {
    order = current_.order;
    seq = current_.seq;
  } else if (auto it = orders_.find(conn->id()); it != orders_.end()) {
    order = it->second;
  }
  if (holding_) {
    run_.frames.Add(conn, std::move(frame), logFailure, std::move(order), seq);
    return std::nullopt;
  }
  if (!order) return SendNow(*conn, std::move(frame));
  if (seq) return order->Answer(*seq, conn, std::move(frame), logFailure);
  return order->Other(shard_, conn, std::move(frame), logFailure);
}

void Outbox::BeginMessage(MessageTicket ticket) {
  // Must precede the move below, which empties ticket. An order already known for the connection
  // stays.
  if (ticket) orders_.try_emplace(ticket.sender->id(), ticket.order);
  current_ = std::move(ticket);
}

void Outbox::EndMessage() {
  MessageTicket t = std::move(current_);
  current_ = {};
  if (!t) return;
  // The end is queued behind the held answers, so it cannot overtake them.
  if (holding_) {
    run_.frames.AddDone(std::move(t.order), t.seq);
  } else {
    t.order->Done(shard_, t.seq);
  }
}

Outbox::Run Outbox::TakeRun() {
  holding_ = false;
  return std::exchange(run_, {});
}

void SendError(Outbox& out, const ConnPtr& conn, std::string_view messageType,
               std::string_view gameID, ErrorCode code, std::string_view msg) {
  metrics::ServerMetrics::Get().CountRefusedMove(messageType);
  (void)out.Send(conn,
                 Seats::isV2(*conn)
                     ? EncodeCodedError(ErrorCodeName(code), gameID, msg)
                     : EncodeError(msg),
                 false);
}

}  // namespace zelmo::hub
