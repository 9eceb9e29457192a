/*
 * Keeps the registry of live sessions, the count of connections per client address and the first
 * failure reported to the server. The registry holds weak pointers, so it keeps no session alive;
 * the closing methods copy strong pointers out under mu_ and call the sessions after releasing it.
 * Address counts have a lock of their own, and an AddressSlot gives its place back when destroyed
 * or overwritten.
 */
#include "net/shared_state.h"

#include <vector>

namespace zelmo::net {

uint64_t NextConnectionId() {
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
  // A repeated call erases nothing and wakes nobody.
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
  live.clear();  // a session unregisters when its last owner lets go
  MutexLock lock(&mu_);
  while (!sessions_.empty()) {
    // The map is checked once more after a time-out, since the last session may have left just
    // then.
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
    if (state_) state_->ReleaseAddress(addr_);
    // Emptying the source keeps its destructor from giving the same place back twice.
    state_ = std::exchange(o.state_, nullptr);
    addr_ = o.addr_;
  }
  return *this;
}

AddressSlot::~AddressSlot() {
  if (state_) state_->ReleaseAddress(addr_);
}

std::optional<AddressSlot> SharedState::TakeAddressSlot(
    const boost::asio::ip::address& addr) {
  const size_t bound = options.max_conns_per_addr;
  // 0 means no bound: the slot carries no state, so its destructor releases nothing.
  if (bound == 0) return AddressSlot();
  MutexLock lock(&addr_mu_);
  // A new address starts at 0, and bound is at least 1 here, so a refusal never leaves a zero
  // entry behind.
  size_t& n = per_addr_[addr];
  if (n >= bound) return std::nullopt;
  ++n;
  return AddressSlot(this, addr);
}

void SharedState::ReleaseAddress(const boost::asio::ip::address& addr) {
  MutexLock lock(&addr_mu_);
  auto it = per_addr_.find(addr);
  if (it != per_addr_.end() && --it->second == 0) per_addr_.erase(it);
}

void SharedState::ReportFailure(Status failure) {
  MutexLock lock(&mu_);
  if (!failure_) failure_ = std::move(failure);
  cv_.SignalAll();
}

Status SharedState::WaitFailure() {
  MutexLock lock(&mu_);
  while (!failure_) cv_.Wait(&mu_);
  return *failure_;
}

}  // namespace zelmo::net
