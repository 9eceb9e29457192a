#pragma once
// What every session of one server shares: the options, the route tables,
// the io_context and the registry of live sessions used to close them all
// when the server stops.
//
// Thread-safety: options, routes and ioc are set up before the server
// starts and constant afterwards; `stopped` is atomic; the registry and the
// failure are guarded by mu.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "net/http_server.h"
#include "net/static_files.h"
#include "net/trusted_proxies.h"

namespace zelmo::net {

// A connection's strand, as a concrete type: posting to it needs no
// type-erased executor.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A session that the server can close from outside (on its own strand).
class Closable {
 public:
  virtual ~Closable() = default;
  // Thread-safe: posts the close to the session's strand.
  virtual void CloseSoon() = 0;
  // Thread-safe: ends the session in order: a WebSocket with the close
  // frame (code, reason) after its queued messages, an HTTP connection
  // after the answer it is working on (at once when idle).
  virtual void ShutdownSoon(uint16_t code, const std::string& reason) = 0;
};

struct SharedState;

// What the bytes a connection holds are for. kIn: unfinished WebSocket
// messages, delivered messages not yet handled, HTTP request bodies; kOut:
// WebSocket send queues and HTTP answers not yet written.
enum class Flow { kIn = 0, kOut = 1 };

// One client address's share of the process: its connections and the bytes
// held for it. Lives while a connection of the address is open (and while
// a lease on it is held).
struct AddressUse {
  size_t conns = 0;  // guarded by SharedState::addr_mu_
  std::atomic<size_t> bytes[2] = {0, 0};
};

// Bytes of one flow held for one connection, counted against the process's
// and the connection's address's bounds; given back when destroyed.
// Move-only; not thread-safe (its owner guards it). The SharedState must
// outlive it.
class ByteLease {
 public:
  ByteLease() = default;
  ByteLease(SharedState* state, std::shared_ptr<AddressUse> use, Flow flow)
      : state_(state), use_(std::move(use)), flow_(flow) {}
  ByteLease(ByteLease&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)),
        use_(std::move(o.use_)),
        flow_(o.flow_),
        held_(std::exchange(o.held_, 0)) {}
  ByteLease& operator=(ByteLease&& o) noexcept;
  ~ByteLease() { Shrink(held_); }

  // Takes n more bytes; false, and nothing taken, when that would pass the
  // process's or the address's bound.
  bool Grow(size_t n);
  void Shrink(size_t n);
  // Grows or shrinks to n; a growth may be refused as by Grow.
  bool Resize(size_t n) {
    return n >= held_ ? Grow(n - held_) : (Shrink(held_ - n), true);
  }
  size_t held() const { return held_; }

 private:
  SharedState* state_ = nullptr;
  std::shared_ptr<AddressUse> use_;
  Flow flow_ = Flow::kIn;
  size_t held_ = 0;
};

// One counted connection from a client address; gives its place back when
// destroyed. Move-only; the SharedState must outlive it (sessions hold
// the state first).
class AddressSlot {
 public:
  AddressSlot() = default;
  AddressSlot(SharedState* state, boost::asio::ip::address addr,
              std::shared_ptr<AddressUse> use)
      : state_(state), addr_(std::move(addr)), use_(std::move(use)) {}
  AddressSlot(AddressSlot&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)),
        addr_(o.addr_),
        use_(std::move(o.use_)) {}
  AddressSlot& operator=(AddressSlot&& o) noexcept;
  ~AddressSlot();

  // A lease of flow on this connection's address (on the process's bounds
  // alone for a slot without an address).
  ByteLease Lease(Flow flow) const;

  // The client's address as the bounds count it (the forwarded one behind a
  // trusted proxy); empty for a slot without an address.
  std::string Address() const { return use_ ? addr_.to_string() : ""; }

 private:
  SharedState* state_ = nullptr;
  boost::asio::ip::address addr_;
  std::shared_ptr<AddressUse> use_;  // null: no address known
};

struct SharedState {
  explicit SharedState(ServerOptions opts)
      : options(std::move(opts)),
        io_threads(ResolveIoThreads(options.io_threads)),
        ioc(std::make_shared<boost::asio::io_context>(io_threads)),
        static_files(options.static_root, options.static_browser_caching,
                     options.static_gzip_cache_bytes) {}

  const ServerOptions options;
  const int io_threads;  // resolved from options.io_threads
  std::map<std::string, HttpHandler> routes;
  std::map<std::string, WsCallbacks> ws_routes;
  // Sessions hold the state and with it the io_context, so a connection
  // the application still refers to never outlives its executor.
  const std::shared_ptr<boost::asio::io_context> ioc;
  std::atomic<bool> stopped{false};
  // Open connections that live on another io_context (WsCallbacks::home)
  // and whose on_close has not returned yet: Stop waits for them, since
  // the server's threads joined say nothing about theirs.
  std::atomic<int> homed_open{0};
  StaticFiles static_files;  // the catch-all route
  // Set by Listen from options.trusted_proxies, before serving; constant
  // afterwards.
  TrustedProxies proxies;

  // Live sessions, by a process-unique number. A session unregisters
  // once its connection is over (idempotent).
  uint64_t Register(std::weak_ptr<Closable> session);
  void Unregister(uint64_t id);
  void CloseAll();

  // Graceful shutdown: from now on every session, those registered later
  // included, ends with the close frame (code, reason); waits until every
  // session has unregistered or the deadline passes. False at the
  // deadline.
  bool ShutdownAll(uint16_t code, std::string reason,
                   std::chrono::steady_clock::time_point deadline);
  // The close frame of a shutdown under way, nullopt when none is.
  std::optional<std::pair<uint16_t, std::string>> ShutdownClose();

  // A place for one more connection from addr, or nullopt when
  // options.max_conns_per_addr are open already. Unbounded: always a place.
  std::optional<AddressSlot> TakeAddressSlot(
      const boost::asio::ip::address& addr);
  // A slot for a connection whose address is unknown: no place taken, its
  // bytes counted against the process's bounds alone.
  AddressSlot UnknownAddressSlot() { return AddressSlot(this, {}, nullptr); }

  // The bytes of flow held for all clients together.
  size_t held(Flow flow) const {
    return held_[static_cast<int>(flow)].load(std::memory_order_relaxed);
  }

  // A connection from addr refused for the address's bound: counted, and
  // logged at most once a second (the next line says how many were left
  // out).
  void NoteRefusal(const boost::asio::ip::address& addr);

  // The listener's fatal error; Run() waits for it.
  void ReportFailure(Status failure);
  Status WaitFailure();

 private:
  Mutex mu_;
  CondVar cv_;
  std::map<uint64_t, std::weak_ptr<Closable>> sessions_ GUARDED_BY(mu_);
  std::optional<Status> failure_ GUARDED_BY(mu_);
  std::optional<std::pair<uint16_t, std::string>> shutdown_ GUARDED_BY(mu_);
  friend class AddressSlot;
  friend class ByteLease;
  void ReleaseAddress(const boost::asio::ip::address& addr);
  Mutex addr_mu_;  // apart from mu_: taken on every accept and close
  std::map<boost::asio::ip::address, std::shared_ptr<AddressUse>> per_addr_
      GUARDED_BY(addr_mu_);
  Mutex refusal_mu_;  // for the log of refusals only
  std::optional<std::chrono::steady_clock::time_point> refusal_logged_
      GUARDED_BY(refusal_mu_);
  size_t refusals_left_out_ GUARDED_BY(refusal_mu_) = 0;
  // Atomic, not under a lock: counted on every send and write.
  std::atomic<size_t> held_[2] = {0, 0};
};

// A process-unique number for sessions and connections.
uint64_t NextConnectionId();

}  // namespace zelmo::net
