#pragma once
// One accepted WebSocket connection: a read loop that hands every message
// to the route's callbacks, an outgoing queue with one write in flight,
// and one timer for the keep-alive pings and the deadlines.
//
// Thread-safety: Send(), Close(), MessageHandled() and CloseSoon() may be
// called from any thread; the outgoing queue, the byte leases, the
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "metrics/server_metrics.h"
#include "net/http_server.h"
#include "net/shared_state.h"

namespace zelmo::net {

class WebSocketSession : public WsConnection,
                         public Closable,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  // callbacks must outlive the session (they live in the route table).
  // strand: the executor of stream's socket. home: the io_context the
  // socket was moved to (WsCallbacks::home), kept alive by the session and
  // counted in SharedState::homed_open until on_close has returned; null
  // for the server's own.
  WebSocketSession(std::shared_ptr<SharedState> state,
                   boost::beast::tcp_stream&& stream, Strand strand,
                   const WsCallbacks* callbacks, AddressSlot slot,
                   std::shared_ptr<boost::asio::io_context> home = nullptr);
  ~WebSocketSession() override;

  // Completes the handshake for the request already read, then reads.
  void Run(boost::beast::http::request<boost::beast::http::string_body> req);

  Status Send(std::string text) override;
  uint64_t id() const override { return id_; }
  void MessageHandled() override;
  std::string QueryValue(std::string_view name) const override;
  std::string RemoteAddress() const override { return remote_address_; }
  void Close(uint16_t code, std::string reason) override;
  // Cuts the connection off without a close frame.
  void CloseSoon() override;
  void ShutdownSoon(uint16_t code, const std::string& reason) override {
    if (!Closing())
      metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kShutdown);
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
  // Makes room in buffer_ for the next read and returns how much may be
  // read; 0 when the incoming bytes' bounds refuse it (the connection then
  // waits for its own messages to be handled, or is closed).
  size_t ReadRoom();
  // Sets the timer to the earliest deadline there is.
  void ArmTimer();
  void OnTimer();
  // Whether the connection is closing or closed.
  bool Closing();
  // Takes this connection off SharedState::homed_open (once).
  void ReleaseHomed();

  const std::shared_ptr<SharedState> state_;  // first: outlives ws_
  // The io_context of strand_ when it is not the server's: outlives ws_.
  const std::shared_ptr<boost::asio::io_context> home_;
  bool homed_counted_ = false;  // in state_->homed_open
  AddressSlot slot_;
  // Kept apart from slot_, which the strand resets at the close: any
  // thread may ask for the address. Constant after construction.
  const std::string remote_address_ = slot_.Address();
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  const Strand strand_;
  const WsCallbacks* callbacks_;
  const uint64_t id_;
  uint64_t registry_id_ = 0;
  boost::beast::flat_buffer buffer_;
  // The part of in_lease_ that is buffer_'s capacity.
  size_t buffer_charge_ = 0;
  // The upgrade request's query; set before the application sees us.
  std::vector<std::pair<std::string, std::string>> query_;
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> close_deadline_;
  // The message being read must be whole by then (set at its first bytes).
  std::optional<std::chrono::steady_clock::time_point> message_deadline_;
  // A whole message or a control frame read; a part of a message is not a
  // sign of life, or a slow drip would keep it open for ever.
  std::chrono::steady_clock::time_point last_heard_;
  std::chrono::steady_clock::time_point next_ping_;
  bool ping_in_flight_ = false;
  bool opened_ = false;      // the handshake succeeded
  bool reading_ = false;     // a read is pending
  bool read_ended_ = false;  // on_close was called

  Mutex send_mu_;
  // The front is being written while write_active_; a deque keeps it in
  // place while other threads push behind it. Identical messages queued
  // in a row share one buffer; queued_bytes_ counts each buffer once.
  std::deque<std::shared_ptr<const std::string>> queue_ GUARDED_BY(send_mu_);
  size_t queued_bytes_ GUARDED_BY(send_mu_) = 0;
  ByteLease out_lease_ GUARDED_BY(send_mu_);  // queued_bytes_, counted
  // buffer_charge_ and the bytes of the unhandled messages.
  ByteLease in_lease_ GUARDED_BY(send_mu_);
  bool closed_ GUARDED_BY(send_mu_) = false;
  bool accepted_ GUARDED_BY(send_mu_) = false;
  // A write is in flight or a DoWrite is posted; cleared only by DoWrite.
  bool write_active_ GUARDED_BY(send_mu_) = false;
  // Close() was called: Sends fail, the queue drains, then the close frame.
  bool closing_ GUARDED_BY(send_mu_) = false;
  bool close_sent_ GUARDED_BY(send_mu_) = false;
  uint16_t close_code_ GUARDED_BY(send_mu_) = 0;
  std::string close_reason_ GUARDED_BY(send_mu_);
  size_t unhandled_ GUARDED_BY(send_mu_) = 0;
  // The counted sizes of the unhandled messages, oldest first (a handled
  // message gives back the oldest size: the sum is right once all are).
  std::deque<size_t> unhandled_bytes_ GUARDED_BY(send_mu_);
  bool read_paused_ GUARDED_BY(send_mu_) = false;
};

}  // namespace zelmo::net
