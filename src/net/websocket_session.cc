#include "net/websocket_session.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <utility>

#include "metrics/server_metrics.h"
#include "net/net_errors.h"
#include "net/url.h"

namespace zelmo::net {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

namespace {

// The open SendBatch of this thread: its nesting depth and the sessions
// whose write loop waits for it to end.
thread_local int t_batch_depth = 0;
thread_local std::vector<std::shared_ptr<WebSocketSession>> t_batch_starts;

}  // namespace

SendBatch::SendBatch() { ++t_batch_depth; }

SendBatch::~SendBatch() {
  if (--t_batch_depth != 0 || t_batch_starts.empty()) return;
  WebSocketSession::StartWriteLoops(std::exchange(t_batch_starts, {}));
}

void WebSocketSession::StartWriteLoops(
    std::vector<std::shared_ptr<WebSocketSession>> sessions) {
  if (sessions.empty()) return;
  // One hop for the lot only within one io_context: another's threads may
  // have stopped (another server's, or a rules thread's), and its sessions
  // must not wait on them.
  const auto ioc = sessions.front()->strand_.get_inner_executor();
  const bool one_context = std::all_of(
      sessions.begin(), sessions.end(),
      [&](const auto& s) { return s->strand_.get_inner_executor() == ioc; });
  if (sessions.size() == 1 || !one_context) {
    for (const auto& s : sessions)
      asio::post(s->strand_, [s] { s->DoWrite(); });
    return;
  }
  // Posted from an I/O thread, the strand posts below go to that thread's
  // own queue and wake nobody.
  asio::post(ioc, [sessions = std::move(sessions)] {
    for (const auto& s : sessions)
      asio::post(s->strand_, [s] { s->DoWrite(); });
  });
}

WebSocketSession::WebSocketSession(std::shared_ptr<SharedState> state,
                                   beast::tcp_stream&& stream, Strand strand,
                                   const WsCallbacks* callbacks,
                                   AddressSlot slot,
                                   std::shared_ptr<asio::io_context> home)
    : state_(std::move(state)),
      home_(std::move(home)),
      homed_counted_(home_ != nullptr),
      slot_(std::move(slot)),
      ws_(std::move(stream)),
      strand_(std::move(strand)),
      callbacks_(callbacks),
      id_(NextConnectionId()),
      timer_(strand_) {
  if (homed_counted_) state_->homed_open.fetch_add(1);
  MutexLock lock(&send_mu_);
  out_lease_ = slot_.Lease(Flow::kOut);
  in_lease_ = slot_.Lease(Flow::kIn);
}

WebSocketSession::~WebSocketSession() {
  if (registry_id_ != 0) state_->Unregister(registry_id_);
  ReleaseHomed();
}

void WebSocketSession::ReleaseHomed() {
  if (homed_counted_) state_->homed_open.fetch_sub(1);
  homed_counted_ = false;
}

void WebSocketSession::Run(beast::http::request<beast::http::string_body> req) {
  registry_id_ = state_->Register(weak_from_this());
  std::string_view target(req.target().data(), req.target().size());
  if (size_t q = target.find('?'); q != std::string_view::npos)
    query_ = ParseQuery(target.substr(q + 1));
  // No time-outs and no pings: a quiet player may think for as long as
  // they like. Compression stays off (Beast's default).
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  // The size limit is checked here, read by read: when Beast enforces it,
  // it tears the connection down with the rest of the message unread,
  // and the peer gets a reset, often before it has read the 1009 close
  // frame.
  ws_.read_message_max(0);
  // Upgraded while the server shuts down: closed right after the
  // handshake.
  if (auto c = state_->ShutdownClose()) Close(c->first, std::move(c->second));
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    self->OnAccept(ec);
  });
}

std::string WebSocketSession::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : query_)
    if (k == name) return v;
  return {};
}

void WebSocketSession::OnAccept(beast::error_code ec) {
  if (ec) {
    // Beast has already answered the request with an HTTP error.
    Fail(ec, state_->options.upgrade_log_prefix);
    MarkClosed();
    CloseSocket();
    ReleaseHomed();  // no on_close for a connection never opened
    return;
  }
  opened_ = true;
  metrics::ServerMetrics::Get().CountWsOpen(QueryValue("v"));
  const auto now = std::chrono::steady_clock::now();
  last_heard_ = now;
  next_ping_ =
      now + std::chrono::milliseconds(state_->options.ws_ping_interval_ms);
  // Control frames (the pongs above all) count as signs of life; they
  // arrive inside a pending read, on the strand.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    last_heard_ = std::chrono::steady_clock::now();
  });
  ArmTimer();
  bool start = false;
  {
    MutexLock lock(&send_mu_);
    accepted_ = true;
    // Sends before the handshake wait in the queue.
    start = !write_active_;
    write_active_ = true;
  }
  if (start) DoWrite();
  DoRead();
}

namespace {

// Read buffers up to this size are not counted against the incoming
// bounds: every connection has one, and the connection bound covers them.
constexpr size_t kUncountedBuffer = 4096;
// A read grows the buffer by at most this much ahead of the data: a peer
// announcing a large frame gets room as its bytes arrive, not at once.
constexpr size_t kReadAhead = 64 << 10;

size_t Counted(size_t bytes) { return bytes > kUncountedBuffer ? bytes : 0; }

}  // namespace

void WebSocketSession::DoRead() {
  if (read_ended_ || reading_) return;
  bool closed = false;
  {
    MutexLock lock(&send_mu_);
    closed = closed_;
  }
  if (closed) {
    // Closed while reading was paused: nothing will complete a read.
    EndReadLoop();
    return;
  }
  const size_t room = ReadRoom();
  if (room == 0) return;
  reading_ = true;
  ws_.async_read_some(
      buffer_, room, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->OnRead(ec);
      });
}

size_t WebSocketSession::ReadRoom() {
  // One byte over the limit tells a message of exactly the limit from a
  // larger one.
  const size_t max = state_->options.max_message_bytes;
  const size_t size = buffer_.size();
  const size_t room = max - std::min(max, size) + 1;
  const size_t want =
      std::min({room, std::max<size_t>(ws_.read_size_hint(buffer_), 1),
                std::max(kReadAhead, size)});
  const size_t free = buffer_.capacity() - size;
  if (free >= std::min<size_t>(want, 512)) return std::min(room, free);
  // Doubling, as the buffer would itself, so a large message costs few
  // copies.
  const size_t target = std::max(size + want, 2 * buffer_.capacity());
  bool refused = false;
  bool wait = false;
  {
    MutexLock lock(&send_mu_);
    const size_t charge = Counted(target);
    if (in_lease_.Grow(charge - buffer_charge_)) {
      buffer_charge_ = charge;
    } else if (unhandled_ > 0) {
      // The connection's own messages hold the bytes: read on once one of
      // them is handled.
      read_paused_ = wait = true;
    } else {
      refused = true;
    }
  }
  if (wait) return 0;
  if (refused) {
    // Others hold the bytes; this peer cannot be read without passing
    // the bound.
    buffer_.consume(buffer_.size());
    metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kServerBusy);
    Close(1013, "server busy");
    return 0;
  }
  buffer_.reserve(target);
  return std::min(room, buffer_.capacity() - size);
}

void WebSocketSession::OnRead(beast::error_code ec) {
  reading_ = false;
  if (!ec && buffer_.size() > state_->options.max_message_bytes) {
    // Too large: close 1009. The close reads and drops the rest of the
    // message until the peer answers; on_close follows the close.
    buffer_.consume(buffer_.size());
    metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kTooLarge);
    Close(1009, "");
    return;
  }
  if (ec) {
    // Peer gone or network failure. Nothing to log.
    if (!Closing())
      metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kPeer);
    MarkClosed();
    CloseSocket();
    EndReadLoop();
    return;
  }
  if (!ws_.is_message_done()) {
    const int ms = state_->options.ws_message_timeout_ms;
    if (ms > 0 && !message_deadline_) {
      message_deadline_ =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      ArmTimer();
    }
    DoRead();  // the rest of the message
    return;
  }
  last_heard_ = std::chrono::steady_clock::now();
  message_deadline_.reset();
  Deliver();
}

void WebSocketSession::Deliver() {
  std::string msg = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // A large message's buffer is not kept for the next one.
  if (buffer_.capacity() > kUncountedBuffer) buffer_.shrink_to_fit();
  const size_t bound = state_->options.max_messages_in_flight;
  {
    MutexLock lock(&send_mu_);
    // The message's bytes were counted as the buffer's; now they are the
    // message's, until it is handled (a shrink: the buffer held them all).
    const size_t held = bound != 0 ? Counted(msg.size()) : 0;
    in_lease_.Resize(in_lease_.held() - buffer_charge_ + held);
    buffer_charge_ = Counted(buffer_.capacity());
    if (bound != 0) {
      ++unhandled_;
      unhandled_bytes_.push_back(held);
    }
  }
  if (callbacks_->on_message)
    callbacks_->on_message(shared_from_this(), std::move(msg));
  if (bound != 0) {
    // Counted after the callback: a handler that finishes inline has
    // already taken its message off the count.
    MutexLock lock(&send_mu_);
    if (unhandled_ >= bound) {
      read_paused_ = true;
      return;
    }
  }
  DoRead();
}

void WebSocketSession::MessageHandled() {
  const size_t bound = state_->options.max_messages_in_flight;
  if (bound == 0) return;
  bool resume = false;
  {
    MutexLock lock(&send_mu_);
    if (unhandled_ > 0) --unhandled_;
    if (!unhandled_bytes_.empty()) {
      in_lease_.Shrink(unhandled_bytes_.front());
      unhandled_bytes_.pop_front();
    }
    if (read_paused_ && unhandled_ < bound) {
      read_paused_ = false;
      resume = true;
    }
  }
  if (resume)
    asio::post(strand_, [self = shared_from_this()] { self->DoRead(); });
}

bool WebSocketSession::MarkClosed() {
  MutexLock lock(&send_mu_);
  bool was = closed_;
  closed_ = true;
  return !was;
}

Status WebSocketSession::Send(std::string text) {
  bool post = false;
  bool full = false;
  bool over = false;
  {
    MutexLock lock(&send_mu_);
    if (closed_ || closing_ || state_->stopped)
      return Error("connection closed");
    // A frame sent to every seat of a connection comes in a row: one
    // buffer serves them all.
    std::shared_ptr<const std::string> msg;
    if (!queue_.empty() && *queue_.back() == text) msg = queue_.back();
    const size_t adds = msg ? 0 : text.size();
    // The message being written may be of any size the server makes; only
    // what waits behind it counts as a slow receiver.
    const size_t msgs = queue_.size();
    const size_t behind =
        msgs == 0 ? 0 : queued_bytes_ - queue_.front()->size();
    if (msgs != 0 && (behind + adds > state_->options.max_queue_bytes ||
                      msgs + 1 > state_->options.max_queue_messages)) {
      closed_ = true;
      full = true;
    } else if (!out_lease_.Grow(adds)) {
      over = true;
    } else {
      if (!msg) msg = std::make_shared<const std::string>(std::move(text));
      queued_bytes_ += adds;
      queue_.push_back(std::move(msg));
      post = !write_active_;
      write_active_ = true;
    }
  }
  if (post) {
    if (t_batch_depth > 0) {
      t_batch_starts.push_back(shared_from_this());
    } else {
      asio::post(strand_, [self = shared_from_this()] { self->DoWrite(); });
    }
  }
  if (over) {
    // The server holds as much for its clients as it may: this one misses
    // a frame, so it is told to come back (and catch up) once the frames
    // it has are out.
    metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kServerBusy);
    Close(1013, "server busy");
    return Error("send refused (server busy)");
  }
  if (!full) return Status::Ok();
  // The receiver stopped reading; holding more for it would let one slow
  // client eat the server's memory. The caller logs the returned reason
  // (or, where failed sends are silent, does not), so it is logged once.
  metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kSlowReceiver);
  CloseSoon();
  return Error("send queue full (receiver too slow)");
}

void WebSocketSession::Close(uint16_t code, std::string reason) {
  // A close frame carries at most 123 bytes of reason; cut at a character
  // boundary so the peer still gets valid UTF-8.
  if (reason.size() > 123) {
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    reason.resize(n);
  }
  bool start = false;
  {
    MutexLock lock(&send_mu_);
    if (closed_ || closing_) return;
    closing_ = true;
    close_code_ = code;
    close_reason_ = std::move(reason);
    start = !write_active_;
    write_active_ = true;
  }
  asio::post(strand_,
             [self = shared_from_this(), start] { self->BeginClose(start); });
}

void WebSocketSession::BeginClose(bool start_writing) {
  if (read_ended_) return;
  close_deadline_ =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(state_->options.ws_close_timeout_ms);
  ArmTimer();
  if (start_writing) DoWrite();
}

void WebSocketSession::DoWrite() {
  const std::string* front = nullptr;
  websocket::close_reason close;
  {
    MutexLock lock(&send_mu_);
    if (closed_) {
      queue_.clear();
      queued_bytes_ = 0;
      out_lease_.Shrink(out_lease_.held());
      write_active_ = false;
      return;
    }
    if (!accepted_) {
      write_active_ = false;
      return;
    }
    if (!queue_.empty()) {
      front = queue_.front().get();
    } else if (closing_ && !close_sent_) {
      // The loop stays active: nothing is written after the close frame.
      close_sent_ = true;
      close.code = close_code_;
      close.reason = close_reason_;
    } else {
      write_active_ = closing_;
      return;
    }
  }
  if (front == nullptr) {
    ws_.async_close(close, [self = shared_from_this()](beast::error_code) {
      // Either way the connection is over; a pending read ends with it.
      self->HardClose();
    });
    return;
  }
  ws_.text(true);
  ws_.async_write(asio::buffer(*front),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->OnWrite(ec);
                  });
}

void WebSocketSession::OnWrite(beast::error_code ec) {
  {
    MutexLock lock(&send_mu_);
    // Only the queue holds the buffers: the last one out frees it.
    if (queue_.front().use_count() == 1) {
      queued_bytes_ -= queue_.front()->size();
      out_lease_.Shrink(queue_.front()->size());
    }
    queue_.pop_front();
  }
  if (ec) {
    if (state_->options.log_write_errors) Fail(ec, kWsWrite);
    if (!Closing())
      metrics::ServerMetrics::Get().CountClose(
          metrics::CloseReason::kWriteError);
    MarkClosed();
    CloseSocket();
  }
  // Also after a failure: DoWrite sees closed_, drops the rest and ends the
  // loop.
  DoWrite();
}

void WebSocketSession::CloseSoon() {
  asio::post(strand_, [self = shared_from_this()] { self->HardClose(); });
}

void WebSocketSession::HardClose() {
  MarkClosed();
  CloseSocket();
  close_deadline_.reset();
  timer_.cancel();
  // A pending read ends with operation_aborted and reports on_close; with
  // none pending (paused, or the close frame went out after an oversized
  // message) it is reported here.
  if (!reading_) EndReadLoop();
}

void WebSocketSession::EndReadLoop() {
  if (!opened_) ReleaseHomed();  // no on_close for a connection never opened
  if (read_ended_ || !opened_) return;
  read_ended_ = true;
  metrics::ServerMetrics::Get().CountWsClose(QueryValue("v"));
  // The connection is over, though the application may hold us longer:
  // its address gets its place back now.
  state_->Unregister(registry_id_);
  slot_ = AddressSlot();
  // Nothing more is read: the buffer's bytes go back now too.
  buffer_ = beast::flat_buffer();
  {
    MutexLock lock(&send_mu_);
    in_lease_.Shrink(buffer_charge_);
    buffer_charge_ = 0;
  }
  message_deadline_.reset();
  close_deadline_.reset();
  timer_.cancel();
  if (callbacks_->on_close) callbacks_->on_close(shared_from_this());
  ReleaseHomed();
}

bool WebSocketSession::Closing() {
  MutexLock lock(&send_mu_);
  return closing_ || closed_;
}

void WebSocketSession::ArmTimer() {
  using std::chrono::milliseconds;
  const ServerOptions& o = state_->options;
  std::optional<std::chrono::steady_clock::time_point> next = close_deadline_;
  auto earliest = [&next](std::chrono::steady_clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (opened_ && !Closing()) {
    if (message_deadline_) earliest(*message_deadline_);
    if (o.ws_ping_interval_ms > 0) earliest(next_ping_);
    if (o.ws_dead_after_ms > 0)
      earliest(last_heard_ + milliseconds(o.ws_dead_after_ms));
  }
  if (!next) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(*next);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->OnTimer();
  });
}

void WebSocketSession::OnTimer() {
  using std::chrono::milliseconds;
  if (read_ended_) return;
  const ServerOptions& o = state_->options;
  const auto now = std::chrono::steady_clock::now();
  if (close_deadline_ && now >= *close_deadline_) {
    // The queue did not drain or the peer did not answer the close frame.
    HardClose();
    return;
  }
  {
    // While we do not read, pongs wait unread in the socket: the silence
    // is ours, not the peer's.
    MutexLock lock(&send_mu_);
    if (read_paused_) {
      last_heard_ = now;
      if (message_deadline_)
        message_deadline_ =
            now + milliseconds(std::max(o.ws_message_timeout_ms, 1));
    }
  }
  if (message_deadline_ && now >= *message_deadline_ && !Closing()) {
    // A message dribbled in too slowly: its bytes are not held longer.
    message_deadline_.reset();
    metrics::ServerMetrics::Get().CountClose(
        metrics::CloseReason::kMessageTooSlow);
    Close(1008, "message too slow");
    ArmTimer();
    return;
  }
  if (o.ws_dead_after_ms > 0 &&
      now >= last_heard_ + milliseconds(o.ws_dead_after_ms) && !Closing()) {
    // A half-open connection or a peer that stopped answering pings.
    metrics::ServerMetrics::Get().CountClose(metrics::CloseReason::kNoPong);
    HardClose();
    return;
  }
  if (o.ws_ping_interval_ms > 0 && now >= next_ping_) {
    next_ping_ = now + milliseconds(o.ws_ping_interval_ms);
    if (!ping_in_flight_ && !Closing()) {
      ping_in_flight_ = true;
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code) {
        // A failed ping fails the read as well, which ends the session.
        self->ping_in_flight_ = false;
      });
    }
  }
  ArmTimer();
}

void WebSocketSession::CloseSocket() {
  // A hard close: a close handshake would wait behind a write that a
  // stalled receiver never lets finish. Pending operations end with
  // operation_aborted; the read loop then reports on_close.
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  if (!sock.is_open()) return;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace zelmo::net
