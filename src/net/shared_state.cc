/*
 * Keeps the books that all sessions of a server share: which sessions are live, how many
 * connections each address has open, and how many bytes are held for them. Sessions enter and
 * leave the registry under mu_, and ShutdownAll waits on cv_ until it is empty. AddressSlot and
 * ByteLease are the owning handles for places and bytes; their destructors give back what they
 * took, so the SharedState must still exist then. Connection counts have a lock of their own,
 * while byte counters are atomics.
 */
#include "net/shared_state.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.h"
#include "metrics/server_metrics.h"

namespace zelmo::net {

uint64_t NextConnectionId() {
  // Counting starts at 1, so 0 can stand for a session without a number.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

uint64_t SharedState::Register(std::weak_ptr<Closable> session) {
  uint64_t id = NextConnectionId();
  MutexLock lock(&mu_);
  sessions_.emplace(id, std::move(session));
  return id;
}

void SharedState::Unregister(uint64_t id) {
  MutexLock lock(&mu_);
  // A repeated call erases nothing and signals nothing; waiters are woken only when the last
  // session goes.
  if (sessions_.erase(id) != 0 && sessions_.empty()) cv_.SignalAll();
}

bool SharedState::ShutdownAll(uint16_t code, std::string reason,
                              std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Closable>> live;
  {
    MutexLock lock(&mu_);
    // Set before the snapshot: a session that registers later sees it.
    shutdown_.emplace(code, reason);
    for (auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->ShutdownSoon(code, reason);
  live.clear();  // no references of ours while we wait
  MutexLock lock(&mu_);
  while (!sessions_.empty()) {
    // The last session may unregister just as the deadline passes, so the registry is looked at
    // once more before reporting failure.
    if (!cv_.WaitUntil(&mu_, deadline)) return sessions_.empty();
  }
  return true;
}

std::optional<std::pair<uint16_t, std::string>> SharedState::ShutdownClose() {
  MutexLock lock(&mu_);
  return shutdown_;
}

void SharedState::CloseAll() {
  std::vector<std::shared_ptr<Closable>> live;
  {
    MutexLock lock(&mu_);
    for (auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  // Outside the lock: a session may unregister while we close it.
  for (auto& s : live) s->CloseSoon();
}

AddressSlot& AddressSlot::operator=(AddressSlot&& o) noexcept {
  if (this != &o) {
    // The place held so far is given back before the new one is taken over. Without use_ no place
    // was counted, so there is nothing to release.
    if (state_ && use_) state_->ReleaseAddress(addr_);
    state_ = std::exchange(o.state_, nullptr);
    addr_ = o.addr_;
    use_ = std::move(o.use_);
  }
  return *this;
}

AddressSlot::~AddressSlot() {
  if (state_ && use_) state_->ReleaseAddress(addr_);
}

ByteLease AddressSlot::Lease(Flow flow) const {
  return state_ ? ByteLease(state_, use_, flow) : ByteLease();
}

ByteLease& ByteLease::operator=(ByteLease&& o) noexcept {
  if (this != &o) {
    Shrink(held_);
    state_ = std::exchange(o.state_, nullptr);
    use_ = std::move(o.use_);
    flow_ = o.flow_;
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

namespace {

// Adds n to counter unless that passes bound (0: none).
bool TakeWithin(std::atomic<size_t>& counter, size_t n, size_t bound) {
  // Adding first and checking afterwards keeps two threads from both taking the last room. With
  // bound 100 and 90 held, a request for 20 sees 110, takes the 20 back and fails. Relaxed order
  // is enough because the counter guards no other data.
  const size_t now = counter.fetch_add(n, std::memory_order_relaxed) + n;
  if (bound != 0 && now > bound) {
    counter.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

bool ByteLease::Grow(size_t n) {
  if (n == 0) return true;
  if (state_ == nullptr) {
    held_ += n;
    return true;
  }
  const ServerOptions& o = state_->options;
  const bool in = flow_ == Flow::kIn;
  const int f = static_cast<int>(flow_);
  if (!TakeWithin(state_->held_[f], n, in ? o.max_in_bytes : o.max_out_bytes))
    return false;
  if (use_ &&
      !TakeWithin(use_->bytes[f], n,
                  in ? o.max_in_bytes_per_addr : o.max_out_bytes_per_addr)) {
    // The process's counter was already raised, so it is lowered again: a refused growth leaves
    // both counters as they were.
    state_->held_[f].fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  held_ += n;
  return true;
}

void ByteLease::Shrink(size_t n) {
  // Cut to what is held, so that shrinking by too much cannot make the unsigned counters wrap.
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  if (state_ == nullptr) return;
  const int f = static_cast<int>(flow_);
  state_->held_[f].fetch_sub(n, std::memory_order_relaxed);
  if (use_) use_->bytes[f].fetch_sub(n, std::memory_order_relaxed);
}

std::optional<AddressSlot> SharedState::TakeAddressSlot(
    const boost::asio::ip::address& addr) {
  const size_t bound = options.max_conns_per_addr;
  MutexLock lock(&addr_mu_);
  std::shared_ptr<AddressUse>& use = per_addr_[addr];
  if (!use) use = std::make_shared<AddressUse>();
  // A refusal leaves no empty entry behind: conns has reached a bound of at least 1, so the entry
  // existed before.
  if (bound != 0 && use->conns >= bound) return std::nullopt;
  ++use->conns;
  return AddressSlot(this, addr, use);
}

void SharedState::ReleaseAddress(const boost::asio::ip::address& addr) {
  MutexLock lock(&addr_mu_);
  auto it = per_addr_.find(addr);
  // Removing the entry at zero keeps the map as small as the set of connected addresses. A lease
  // still out keeps its AddressUse alive through its own pointer.
  if (it != per_addr_.end() && --it->second->conns == 0) per_addr_.erase(it);
}

void SharedState::NoteRefusal(const boost::asio::ip::address& addr) {
  metrics::ServerMetrics::Get().CountRefusedConnection();
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    MutexLock lock(&refusal_mu_);
    // Of five refusals within one second, the first is logged and four are counted; the first
    // refusal after that second logs "4 more refused".
    if (refusal_logged_ && now - *refusal_logged_ < std::chrono::seconds(1)) {
      ++refusals_left_out_;
      return;
    }
    line = "refused connection from " + addr.to_string() +
           ": too many connections (at most " +
           std::to_string(options.max_conns_per_addr) + " per address)";
    if (refusals_left_out_ != 0)
      line += "; " + std::to_string(refusals_left_out_) +
              " more refused since the last such line";
    refusal_logged_ = now;
    refusals_left_out_ = 0;
  }
  LogLine(line);
}

void SharedState::ReportFailure(Status failure) {
  MutexLock lock(&mu_);
  // The first failure is kept, as later ones are often only its consequences.
  if (!failure_) failure_ = std::move(failure);
  cv_.SignalAll();
}

Status SharedState::WaitFailure() {
  MutexLock lock(&mu_);
  while (!failure_) cv_.Wait(&mu_);
  return *failure_;
}

}  // namespace zelmo::net
