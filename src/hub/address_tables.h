#pragma once
// How many tables each client address has alive, and how many it made in
// the last minute, so that one address cannot fill the server with tables
// by create/start (or create/add_bot/start) loops that the per-connection
// waiting bound does not see. A table holds its address's ticket for its
// whole life; the slot goes back when the table is destroyed, whichever
// way (idle removal, shutdown).
//
// Thread-safety: any thread; one mutex over the map, taken once per
// "create" and once per table's end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace zelmo::hub {

struct AddressTablesLimits {
  int64_t alive = 0;      // tables alive per address; 0: no bound
  int64_t perMinute = 0;  // tables made per address per minute; 0: no bound
};

class AddressTables;

// Held by a table: gives its address's slot back when destroyed.
class AddressTicket {
 public:
  AddressTicket() = default;
  AddressTicket(AddressTicket&& o) noexcept
      : owner_(o.owner_), addr_(std::move(o.addr_)) {
    o.owner_ = nullptr;
  }
  AddressTicket& operator=(AddressTicket&& o) noexcept;
  AddressTicket(const AddressTicket&) = delete;
  AddressTicket& operator=(const AddressTicket&) = delete;
  ~AddressTicket();

 private:
  friend class AddressTables;
  AddressTicket(AddressTables* owner, std::string addr)
      : owner_(owner), addr_(std::move(addr)) {}
  AddressTables* owner_ = nullptr;
  std::string addr_;
};

// Why a table was refused, if it was.
enum class AddressRefusal { kNone, kTooManyAlive, kTooManyPerMinute };

class AddressTables {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AddressTables(AddressTablesLimits limits) : limits_(limits) {}
  // Outlives every ticket it gave (the hub's tables go first).
  ~AddressTables() = default;

  const AddressTablesLimits& limits() const { return limits_; }

  // A slot for one more table of addr, or the reason there is none. An
  // empty address (a connection the net layer knows no address of) is not
  // bounded.
  AddressRefusal Take(const std::string& addr, Clock::time_point now,
                      AddressTicket* ticket) {
    if (addr.empty()) return AddressRefusal::kNone;
    MutexLock lock(&mu_);
    Use& u = uses_[addr];
    while (!u.made.empty() && now - u.made.front() >= std::chrono::minutes(1))
      u.made.pop_front();
    if (limits_.alive > 0 && u.alive >= limits_.alive)
      return AddressRefusal::kTooManyAlive;
    if (limits_.perMinute > 0 &&
        static_cast<int64_t>(u.made.size()) >= limits_.perMinute)
      return AddressRefusal::kTooManyPerMinute;
    ++u.alive;
    if (limits_.perMinute > 0) u.made.push_back(now);
    *ticket = AddressTicket(this, addr);
    return AddressRefusal::kNone;
  }

  int64_t AliveOf(const std::string& addr) {
    MutexLock lock(&mu_);
    auto it = uses_.find(addr);
    return it == uses_.end() ? 0 : it->second.alive;
  }

 private:
  friend class AddressTicket;
  void Give(const std::string& addr) {
    MutexLock lock(&mu_);
    auto it = uses_.find(addr);
    if (it == uses_.end()) return;
    --it->second.alive;
    const Clock::time_point now = Clock::now();
    auto& made = it->second.made;
    while (!made.empty() && now - made.front() >= std::chrono::minutes(1))
      made.pop_front();
    // An address with nothing alive and nothing recent is forgotten, so
    // the map stays as small as the addresses in use.
    if (it->second.alive <= 0 && it->second.made.empty()) uses_.erase(it);
  }

  struct Use {
    int64_t alive = 0;
    std::deque<Clock::time_point> made;  // within the last minute
  };
  const AddressTablesLimits limits_;
  Mutex mu_;
  std::unordered_map<std::string, Use> uses_ GUARDED_BY(mu_);
};

inline AddressTicket& AddressTicket::operator=(AddressTicket&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->Give(addr_);
    owner_ = o.owner_;
    addr_ = std::move(o.addr_);
    o.owner_ = nullptr;
  }
  return *this;
}

inline AddressTicket::~AddressTicket() {
  if (owner_) owner_->Give(addr_);
}

}  // namespace zelmo::hub
