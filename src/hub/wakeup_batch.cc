/*
 * Sends frames at once or holds them in the batch open on the calling thread. A thread-local
 * pointer ties the free functions to that batch: the constructor sets it and the destructor clears
 * it. In between, Deliver and TouchTable fill the batch, and Release or TakeFrames empties it.
 */
#include "hub/wakeup_batch.h"

#include <cassert>

#include "common/log.h"
#include "metrics/server_metrics.h"

namespace zelmo::hub {
namespace {

thread_local WakeupBatch* t_open = nullptr;

Status SendNow(net::WsConnection& conn, std::string frame) {
  Status s = conn.Send(std::move(frame));
  // The drop is recognised by its message text, so rewording that error would stop the count.
  if (!s.ok() && s.message().find("receiver too slow") != std::string::npos) {
    metrics::ServerMetrics::Get().CountDroppedReceiver();
  }
  return s;
}

}  // namespace

WakeupBatch::WakeupBatch() {
  assert(t_open == nullptr);
  t_open = this;
}

WakeupBatch::~WakeupBatch() {
  t_open = nullptr;
  Release();
}

void WakeupBatch::Release() { TakeFrames().Send(); }

WakeupBatch::Frames WakeupBatch::TakeFrames() {
  Frames out;
  out.held_.swap(frames_.held_);
  // The ids go with the hand-over, so touched() has to be read before it.
  touched_.clear();
  return out;
}

void WakeupBatch::Frames::Send() {
  std::vector<Held> held;
  held.swap(held_);
  net::SendBatch burst;  // one wake-up of the I/O threads for all
  for (Held& h : held) {
    Status s = SendNow(*h.conn, std::move(h.frame));
    // The registration goes when the session reports its close.
    if (!s.ok() && h.logFailure) LogLine("ws write: " + s.message());
  }
}

std::optional<Status> Deliver(const std::shared_ptr<net::WsConnection>& conn,
                              std::string frame, bool logFailure) {
  if (t_open == nullptr) return SendNow(*conn, std::move(frame));
  t_open->frames_.Add(conn, std::move(frame), logFailure);
  return std::nullopt;
}

void TouchTable(const std::string& id) {
  if (t_open != nullptr) t_open->touched_.insert(id);
}

}  // namespace zelmo::hub
