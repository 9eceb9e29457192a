/*
 * Turns a ":PORT" string into a listening socket and runs the accept loop on it. Bind parses the
 * address and opens the socket synchronously, so it has to succeed before Start enters the loop on
 * strand_. From there DoAccept and OnAccept call each other in turn, with one accept outstanding
 * at a time. Each accepted socket gets a strand of its own and becomes an HttpSession that is
 * either run or refused, depending on the address slot. Temporary errors pause the loop through
 * retry_; other errors are reported to state_ and end it.
 */
#include "net/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

#include "net/http_session.h"

namespace zelmo::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Errors after which accepting again later may work (out of descriptors
// or memory, a connection that died in the backlog).
bool Temporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

}  // namespace

Listener::Listener(std::shared_ptr<SharedState> state)
    : state_(std::move(state)),
      strand_(asio::make_strand(*state_->ioc)),
      acceptor_(strand_),
      retry_(strand_) {}

Status Listener::Bind(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Error("listen tcp: address " + std::string(addr) +
                 ": missing port in address");
  // The first and last colon differ when there is more than one, so "::1:80" ends here; an IPv6
  // host comes from listen_host instead.
  if (addr.find(':') != colon)
    return Error("listen tcp: address " + std::string(addr) +
                 ": too many colons in address");
  if (colon != 0)
    return Error("listen tcp: address " + std::string(addr) +
                 ": only a port (\":PORT\") can be given");
  std::string_view digits = addr.substr(1);
  // At most five digits keeps the value at 99999 or below, so std::stoul cannot throw; "70000"
  // passes here and fails the range check after it.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Error("listen tcp: lookup tcp/" + std::string(digits) +
                 ": unknown port");
  unsigned long port = std::stoul(std::string(digits));
  if (port > 65535)
    return Error("listen tcp: address " + std::string(digits) +
                 ": invalid port");

  beast::error_code ec;
  host_ = asio::ip::address_v4::any();
  if (const std::string& host = state_->options.listen_host; !host.empty()) {
    host_ = asio::ip::make_address(host, ec);
    if (ec)
      return Error("listen tcp " + host + std::string(addr) +
                   ": not an IP address (an IPv4 or IPv6 address such as "
                   "127.0.0.1 or ::1)");
  }
  tcp::endpoint ep(host_, static_cast<uint16_t>(port));
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Error(prefix + "socket: " + ec.message());
  // Must come before bind, which is where it takes effect: a restarted server can then take the
  // port while old connections are still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Error(prefix + "setsockopt: " + ec.message());
  acceptor_.bind(ep, ec);
  if (ec) return Error(prefix + "bind: " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(prefix + "listen: " + ec.message());
  // Read back from the socket, since for ":0" the system picks the port and ep still says 0.
  port_ = acceptor_.local_endpoint(ec).port();
  return Status::Ok();
}

std::string Listener::BoundAddress() const {
  const std::string host = host_.to_string();
  return (host_.is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(port_);
}

void Listener::Start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->DoAccept(); });
}

void Listener::StopSoon() {
  // Closing the acceptor completes a pending accept with operation_aborted, and cancelling the
  // timer ends a back-off wait with an error; neither handler then starts another accept.
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
  });
}

void Listener::DoAccept() {
  // The new connection's strand; the session keeps it by its concrete type.
  Strand strand = asio::make_strand(*state_->ioc);
  acceptor_.async_accept(strand, [self = shared_from_this(), strand](
                                     beast::error_code ec, tcp::socket socket) {
    self->OnAccept(ec, std::move(socket), strand);
  });
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket,
                        Strand strand) {
  // An accept may have succeeded just before the stop, so the error alone is not enough. Returning
  // here drops the socket, which closes it, and leaves the loop ended.
  if (ec == asio::error::operation_aborted || state_->stopped ||
      state_->ShutdownClose())
    return;
  if (ec && Temporary(ec)) {
    // Back off as the load passes, then try again.
    backoff_ = backoff_.count() == 0
                   ? std::chrono::milliseconds(5)
                   : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    // Failures in a row wait 5, 10, 20 and so on to 640 ms, then 1000 ms, as std::min cuts 1280;
    // the next successful accept resets this.
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->DoAccept();
    });
    return;
  }
  if (ec) {
    state_->ReportFailure(
        Error("accept tcp " + BoundAddress() + ": " + ec.message()));
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  // Small frames go out at once: with Nagle on, an update waits for the
  // peer's delayed ACK (tens of milliseconds) whenever one is unacked.
  beast::error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  beast::error_code rec;
  const tcp::endpoint remote = socket.remote_endpoint(rec);
  // Behind a trusted proxy the client is known only from each request's
  // head: the session counts it there.
  const bool proxied = !rec && state_->proxies.Contains(remote.address());
  // Only a direct client with a known address can be refused here, so remote is valid wherever
  // refused is true.
  std::optional<AddressSlot> slot =
      rec || proxied ? state_->UnknownAddressSlot()
                     : state_->TakeAddressSlot(remote.address());
  const bool refused = !slot;
  if (refused) state_->NoteRefusal(remote.address());
  auto session = std::make_shared<HttpSession>(
      std::move(socket), std::move(strand), state_,
      refused ? AddressSlot() : std::move(*slot),
      proxied ? std::optional(remote.address()) : std::nullopt);
  if (refused) {
    session->Refuse();
  } else {
    session->Run();
  }
  // Reached after a refusal too, so one address at its bound does not keep others from connecting.
  DoAccept();
}

}  // namespace zelmo::net
