/*
 * Releases a connection's frames in message order although several shards produce them. Frames of
 * message next_ are sent directly; later ones are stored under their number until Done moves next_
 * up to them and Drain sends them. Each number stamped needs its Done, even without answers, or
 * later messages' frames stay stored.
 */
#include "hub/conn_order.h"

#include <utility>

#include "common/log.h"
#include "metrics/server_metrics.h"

namespace zelmo::hub {

Status SendNow(net::WsConnection& conn, std::string frame) {
  Status s = conn.Send(std::move(frame));
  // The drop is recognised by its error text alone, so rewording that text would end the count.
  if (!s.ok() && s.message().find("receiver too slow") != std::string::npos) {
    metrics::ServerMetrics::Get().CountDroppedReceiver();
  }
  return s;
}

ConnOrder::ConnOrder(int shards)
    : lastDone_(static_cast<size_t>(shards), kNone) {}

void ConnOrder::SendHeld(Held& h) {
  Status s = SendNow(*h.conn, std::move(h.frame));
  // The registration goes when the session reports its close.
  if (!s.ok() && h.logFailure) LogLine("ws write: " + s.message());
}

std::optional<Status> ConnOrder::Answer(uint64_t seq, const ConnPtr& conn,
                                        std::string frame, bool logFailure) {
  MutexLock lock(&mu_);
  if (seq == next_) return SendNow(*conn, std::move(frame));
  waiting_[seq].frames.push_back({conn, std::move(frame), logFailure});
  return std::nullopt;
}

std::optional<Status> ConnOrder::Other(int shard, const ConnPtr& conn,
                                       std::string frame, bool logFailure) {
  MutexLock lock(&mu_);
  const int64_t last = lastDone_[static_cast<size_t>(shard)];
  // Behind that shard's last answered message while it still waits.
  if (last != kNone && static_cast<uint64_t>(last) >= next_) {
    waiting_[static_cast<uint64_t>(last)].frames.push_back(
        {conn, std::move(frame), logFailure});
    return std::nullopt;
  }
  return SendNow(*conn, std::move(frame));
}

void ConnOrder::Done(int shard, uint64_t seq) {
  MutexLock lock(&mu_);
  lastDone_[static_cast<size_t>(shard)] = static_cast<int64_t>(seq);
  if (seq != next_) {
    // Makes the entry even when the message had no frames, so that Drain can step over it.
    waiting_[seq].done = true;
    return;
  }
  ++next_;
  Drain();
}

void ConnOrder::Drain() {
  // Done(2), with 3 done and 4 unfinished, sends the stored frames of both and stops at next_ 4.
  for (auto it = waiting_.find(next_); it != waiting_.end();
       it = waiting_.find(next_)) {
    Waiting w = std::move(it->second);
    waiting_.erase(it);
    for (Held& h : w.frames) SendHeld(h);
    // Not done yet: its later answers go out at once, being next.
    if (!w.done) return;
    ++next_;
  }
}

std::shared_ptr<ConnOrder> ConnOrders::of(uint64_t connID) {
  Stripe& st = stripes_[connID % std::size(stripes_)];
  MutexLock lock(&st.mu);
  std::shared_ptr<ConnOrder>& o = st.orders[connID];
  if (!o) o = std::make_shared<ConnOrder>(shards_);
  return o;
}

void ConnOrders::forget(uint64_t connID) {
  Stripe& st = stripes_[connID % std::size(stripes_)];
  MutexLock lock(&st.mu);
  // Drops only the map's share: a ticket still holding the order keeps it alive.
  st.orders.erase(connID);
}

}  // namespace zelmo::hub
