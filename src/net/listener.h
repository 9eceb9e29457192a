#pragma once
// Accepts TCP connections and starts an HTTP session for each, on a
// strand of its own.
//
// Thread-safety: the acceptor is touched only from the listener's strand
// after Start(); Bind() runs before that on the owning thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "net/shared_state.h"

namespace zelmo::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<SharedState> state);

  // Opens, binds and listens at ":PORT" on the options' listen_host.
  Status Bind(std::string_view addr);
  uint16_t port() const { return port_; }
  // "HOST:PORT" ("[HOST]:PORT" for IPv6) once bound.
  std::string BoundAddress() const;

  void Start();
  // Thread-safe: stops accepting.
  void StopSoon();

 private:
  void DoAccept();
  void OnAccept(boost::beast::error_code ec,
                boost::asio::ip::tcp::socket socket, Strand strand);

  const std::shared_ptr<SharedState> state_;
  Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  uint16_t port_ = 0;
  boost::asio::ip::address host_;
};

}  // namespace zelmo::net
