#pragma once
// A small synchronous WebSocket client for tests, on Boost.Beast. Every call
// has a deadline, so a misbehaving server fails a test instead of hanging it.
//
// Thread-safety: one thread at a time (it runs its own io_context inline).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zelmo::testutil {

using namespace std::chrono_literals;

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connects to 127.0.0.1:port and performs the handshake for path.
  Status Connect(uint16_t port, std::string_view path = "/ws",
                 std::chrono::milliseconds timeout = 5s);

  // Sends one text (or binary) message.
  Status SendText(std::string_view text,
                  std::chrono::milliseconds timeout = 5s);
  Status SendBinary(std::string_view data,
                    std::chrono::milliseconds timeout = 5s);

  // The next message, or nullopt when none arrives in time or the
  // connection is closed (see closed()).
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5s);

  // True when nothing arrives within the window (the connection may also
  // still be open or have closed meanwhile; check closed() if it matters).
  // A message that does arrive is kept for the next Receive.
  bool ExpectSilence(std::chrono::milliseconds window = 300ms);

  // Whether the server closed the connection (seen by a read).
  bool closed() const { return closed_; }
  // The close code the server sent, when it sent a close frame.
  std::optional<int> close_code() const { return close_code_; }
  // The read error that ended the connection, empty while open.
  const std::string& close_error() const { return close_error_; }

  // Sends a close frame (code 1000) and waits briefly for the answer.
  void Close();

 private:
  void StartRead();
  // Runs the io_context until done() or the deadline; returns done().
  template <typename Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds timeout);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool read_pending_ = false;
  bool closed_ = false;
  std::optional<int> close_code_;
  std::string close_error_;
  std::deque<std::string> inbox_;
};

}  // namespace zelmo::testutil
