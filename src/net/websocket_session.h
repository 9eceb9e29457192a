#pragma once
// One accepted WebSocket connection: a read loop that hands every message
// to the route's callbacks, an outgoing queue with one write in flight,
// and one timer for the keep-alive pings and the deadlines.
//
// Thread-safety: Send(), Close(), MessageHandled() and CloseSoon() may be
// called from any thread; the outgoing queue, its accounting, the
// in-flight count and the flags are guarded by send_mu_; everything else
// runs on the connection's strand only. Send posts to the strand only when
// no write is active: while one is, the write loop takes the queued
// messages in turn, so a busy connection costs no post per message.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "net/shared_state.h"

namespace zelmo::net {

class WebSocketSession : public WsConnection,
                         public Closable,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  // callbacks must outlive the session (they live in the route table).
  // strand: the executor stream's socket was accepted with.
  WebSocketSession(std::shared_ptr<SharedState> state,
                   boost::beast::tcp_stream&& stream, Strand strand,
                   const WsCallbacks* callbacks, AddressSlot slot);
  ~WebSocketSession() override;

  // Completes the handshake for the request already read, then reads.
  void Run(boost::beast::http::request<boost::beast::http::string_body> req);

  Status Send(std::string text) override;
  uint64_t id() const override { return id_; }
  void MessageHandled() override;
  std::string QueryValue(std::string_view name) const override;
  void Close(uint16_t code, std::string reason) override;
  // Cuts the connection off without a close frame.
  void CloseSoon() override;
  void ShutdownSoon(uint16_t code, const std::string& reason) override {
    Close(code, reason);
  }

  // Starts the write loops of sessions whose Send deferred it (SendBatch):
  // one post to the I/O threads, which start each on its strand.
  static void StartWriteLoops(
      std::vector<std::shared_ptr<WebSocketSession>> sessions);

 private:
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec);
  // Hands the message read to on_message, then reads on unless too many
  // delivered messages are still unhandled.
  void Deliver();
  // Writes the queue's front, sends the close frame once a Close() has
  // emptied the queue, or ends the write loop when there is nothing to
  // write (yet).
  void DoWrite();
  void OnWrite(boost::beast::error_code ec);
  // Close() on the strand: the deadline, and the write loop when Close
  // found it idle.
  void BeginClose(bool start_writing);
  // Marks the connection closed and shuts the socket; the read loop then
  // ends (at once when no read is pending).
  void HardClose();
  void CloseSocket();
  // Marks the connection closed; false when it already was.
  bool MarkClosed();
  // Calls on_close once, when the connection was open.
  void EndReadLoop();
  // Sets the timer to the earliest deadline there is.
  void ArmTimer();
  void OnTimer();
  // Whether the connection is closing or closed.
  bool Closing();

  const std::shared_ptr<SharedState> state_;  // first: outlives ws_
  AddressSlot slot_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  const Strand strand_;
  const WsCallbacks* callbacks_;
  const uint64_t id_;
  uint64_t registry_id_ = 0;
  boost::beast::flat_buffer buffer_;
  // The upgrade request's query; set before the application sees us.
  std::vector<std::pair<std::string, std::string>> query_;
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> close_deadline_;
  std::chrono::steady_clock::time_point last_heard_;  // any frame read
  std::chrono::steady_clock::time_point next_ping_;
  bool ping_in_flight_ = false;
  bool opened_ = false;      // the handshake succeeded
  bool reading_ = false;     // a read is pending
  bool read_ended_ = false;  // on_close was called

  std::mutex send_mu_;
  // The front is being written while write_active_; a deque keeps it in
  // place while other threads push behind it.
  std::deque<std::string> queue_;  // guarded by send_mu_
  size_t queued_bytes_ = 0;        // guarded by send_mu_
  bool closed_ = false;            // guarded by send_mu_
  bool accepted_ = false;          // guarded by send_mu_
  // A write is in flight or a DoWrite is posted; cleared only by DoWrite.
  bool write_active_ = false;  // guarded by send_mu_
  // Close() was called: Sends fail, the queue drains, then the close frame.
  bool closing_ = false;      // guarded by send_mu_
  bool close_sent_ = false;   // guarded by send_mu_
  uint16_t close_code_ = 0;   // guarded by send_mu_
  std::string close_reason_;  // guarded by send_mu_
  size_t unhandled_ = 0;      // guarded by send_mu_
  bool read_paused_ = false;  // guarded by send_mu_
};

}  // namespace zelmo::net
