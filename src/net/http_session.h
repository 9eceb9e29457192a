#pragma once
// One HTTP connection: reads requests one at a time (keep-alive), hands
// each to an exact route, the WebSocket upgrade or the static files, and
// writes the answer before reading the next request.
//
// Thread-safety: everything runs on the connection's strand; the Responder
// given to handlers posts back to it from any thread.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "net/http_server.h"
#include "net/shared_state.h"

namespace zelmo::net {

class HttpSession : public Closable,
                    public std::enable_shared_from_this<HttpSession> {
 public:
  // strand: the executor the socket was accepted with; slot: the
  // connection's place among its address's. proxy: the peer's address
  // when it is a trusted proxy; each request then takes its client's place
  // (from X-Forwarded-For) instead.
  HttpSession(boost::asio::ip::tcp::socket&& socket, Strand strand,
              std::shared_ptr<SharedState> state, AddressSlot slot,
              std::optional<boost::asio::ip::address> proxy = std::nullopt);
  ~HttpSession() override;

  void Run();
  // Answers 503 "too many connections" without reading a request, then
  // closes.
  void Refuse();
  void CloseSoon() override;
  void ShutdownSoon(uint16_t code, const std::string& reason) override;

 private:
  void DoRead();
  // The head is in: counts the body to come, then reads it.
  void OnHeader(boost::beast::error_code ec);
  void OnRead(boost::beast::error_code ec);
  void Dispatch(
      boost::beast::http::request<boost::beast::http::string_body> req);
  // The connection's socket, taken from stream_ onto io_context to (after
  // the upgrade request, with nothing pending); nullopt, and stream_ kept,
  // when it cannot be moved.
  std::optional<boost::beast::tcp_stream> MoveSocket(
      boost::asio::io_context& to);
  void Reply(HttpResponse res, bool head, unsigned version, bool keep_alive);
  void OnWrite(bool close, boost::beast::error_code ec);
  // After an answer that ends the connection: stop sending, then read and
  // drop what the client still sends so it sees the answer, not a reset.
  void Linger();
  void CloseSocket();
  // Sets the deadline of the next read or write on stream_.
  void SetDeadline();

  const std::shared_ptr<SharedState> state_;  // first: outlives stream_
  AddressSlot slot_;  // handed to the WebSocket session with the socket
  const std::optional<boost::asio::ip::address> proxy_;
  // Behind a proxy: the place of the request's client, from its head until
  // its answer is written (or, for an upgrade, handed over instead of
  // slot_).
  AddressSlot client_slot_;
  boost::beast::tcp_stream stream_;
  // The connection's strand, kept apart: stream_ is moved away when the
  // WebSocket session takes the connection over.
  const Strand strand_;
  boost::beast::flat_buffer buffer_;
  std::optional<
      boost::beast::http::request_parser<boost::beast::http::string_body>>
      parser_;
  std::shared_ptr<void> writing_;  // the message being written
  ByteLease body_lease_;           // the request body, until its answer
  ByteLease answer_lease_;         // writing_'s body, until written
  std::array<char, 8192> drain_{};
  size_t drained_ = 0;
  uint64_t registry_id_ = 0;
  bool handed_over_ = false;
  std::string_view route_ = "other";  // of the request, for the metrics
  bool busy_ = false;                 // a request is being answered
  bool shutting_down_ = false;        // close after the answer in hand
};

}  // namespace zelmo::net
