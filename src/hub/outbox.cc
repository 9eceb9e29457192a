#include "hub/outbox.h"

#include <utility>

#include "common/log.h"
#include "hub/wire.h"
#include "metrics/server_metrics.h"

namespace zelmo::hub {
namespace {

Status SendNow(net::WsConnection& conn, std::string frame) {
  Status s = conn.Send(std::move(frame));
  if (!s.ok() && s.message().find("receiver too slow") != std::string::npos) {
    metrics::ServerMetrics::Get().CountDroppedReceiver();
  }
  return s;
}

}  // namespace

void Frames::Send() {
  std::vector<Held> held;
  held.swap(held_);
  net::SendBatch burst;  // one wake-up of the I/O threads for all
  for (Held& h : held) {
    Status s = SendNow(*h.conn, std::move(h.frame));
    // The registration goes when the session reports its close.
    if (!s.ok() && h.logFailure) LogLine("ws write: " + s.message());
  }
}

std::optional<Status> Outbox::Send(const ConnPtr& conn, std::string frame,
                                   bool logFailure) {
  if (!holding_) return SendNow(*conn, std::move(frame));
  run_.frames.Add(conn, std::move(frame), logFailure);
  return std::nullopt;
}

Outbox::Run Outbox::TakeRun() {
  holding_ = false;
  return std::exchange(run_, {});
}

void SendError(Outbox& out, const ConnPtr& conn, std::string_view messageType,
               std::string_view msg) {
  metrics::ServerMetrics::Get().CountRefusedMove(messageType);
  (void)out.Send(conn, EncodeError(msg), false);
}

}  // namespace zelmo::hub
