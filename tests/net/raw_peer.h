#pragma once
// Clients that misbehave on purpose, for the tests of this server's
// bounds: a bare TCP peer that sends what it is told and never answers a
// ping, and a WebSocket peer that shows the close frame it was sent.
//
// Thread-safety: one thread at a time per object.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::net {

// A bare TCP connection to 127.0.0.1. Every wait has a deadline.
class RawPeer {
 public:
  RawPeer() : stream_(ioc_) {}

  // receive_buffer > 0: the socket's receive buffer, set before connecting,
  // so that a peer that never reads leaves the server's writes pending.
  bool Connect(uint16_t port, int receive_buffer = 0) {
    boost::beast::error_code ec;
    stream_.expires_after(std::chrono::seconds(5));
    if (receive_buffer > 0) {
      stream_.socket().open(boost::asio::ip::tcp::v4(), ec);
      stream_.socket().set_option(
          boost::asio::socket_base::receive_buffer_size(receive_buffer), ec);
      if (ec) return false;
    }
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  bool Write(std::string_view bytes) {
    boost::beast::error_code ec;
    boost::asio::write(stream_.socket(), boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // Sends a WebSocket upgrade for target (with extra header lines, each
  // ending in CRLF) and reads the answer's head. True when the server
  // switched protocols; head() has the answer's head either way.
  bool Upgrade(std::string_view target, std::string_view extra = "") {
    if (!Write("GET " + std::string(target) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               std::string(extra) + "\r\n"))
      return false;
    boost::beast::error_code ec;
    stream_.expires_after(std::chrono::seconds(5));
    size_t n = boost::asio::read_until(
        stream_, boost::asio::dynamic_buffer(head_), "\r\n\r\n", ec);
    if (ec) return false;
    // Bytes past the head are the server's first frames.
    received_ = head_.substr(n);
    head_.resize(n);
    return head_.rfind("HTTP/1.1 101", 0) == 0;
  }

  // Reads (and keeps) whatever arrives until the server ends the
  // connection or the time is up; true when it ended it.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    stream_.expires_after(timeout);
    for (;;) {
      boost::beast::error_code ec;
      char buf[4096];
      size_t n = stream_.read_some(boost::asio::buffer(buf), ec);
      received_.append(buf, n);
      if (ec == boost::beast::error::timeout) return false;
      if (ec) return true;
    }
  }

  // The bytes WaitClosed read.
  const std::string& received() const { return received_; }
  const std::string& head() const { return head_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  std::string head_;
  std::string received_;
};

// What a WebSocket peer saw until the server closed the connection.
struct ClosedSession {
  std::vector<std::string> messages;
  std::optional<int> code;  // of the close frame, when one came
  std::string reason;
  std::string error;  // the read error that ended it
};

// A WebSocket connection that reads until the end and reports the close
// frame, reason included.
class ClosePeer {
 public:
  ClosePeer() : ws_(ioc_) {}

  bool Connect(uint16_t port, std::string_view target = "/ws") {
    boost::beast::error_code ec;
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    tcp.expires_after(std::chrono::seconds(5));
    tcp.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    ws_.handshake("127.0.0.1", std::string(target), ec);
    return !ec;
  }

  bool Send(std::string_view text) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }

  ClosedSession ReadToEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ClosedSession out;
    boost::beast::get_lowest_layer(ws_).expires_after(timeout);
    for (;;) {
      boost::beast::flat_buffer b;
      boost::beast::error_code ec;
      ws_.read(b, ec);
      if (ec) {
        out.error = ec.message();
        if (ec == boost::beast::websocket::error::closed) {
          out.code = ws_.reason().code;
          out.reason = std::string(ws_.reason().reason.c_str());
        }
        return out;
      }
      out.messages.push_back(boost::beast::buffers_to_string(b.data()));
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace zelmo::net
