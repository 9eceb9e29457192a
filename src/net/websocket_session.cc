#include "net/websocket_session.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "common/log.h"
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
  // One hop for the lot only within one server: another server's threads
  // may have stopped, and its sessions must not wait on them.
  const bool one_server = std::all_of(
      sessions.begin(), sessions.end(),
      [&](const auto& s) { return s->state_ == sessions.front()->state_; });
  if (sessions.size() == 1 || !one_server) {
    for (const auto& s : sessions)
      asio::post(s->strand_, [s] { s->DoWrite(); });
    return;
  }
  // Posted from an I/O thread, the strand posts below go to that thread's
  // own queue and wake nobody.
  auto ioc = sessions.front()->strand_.get_inner_executor();
  asio::post(ioc, [sessions = std::move(sessions)] {
    for (const auto& s : sessions)
      asio::post(s->strand_, [s] { s->DoWrite(); });
  });
}

WebSocketSession::WebSocketSession(std::shared_ptr<SharedState> state,
                                   beast::tcp_stream&& stream, Strand strand,
                                   const WsCallbacks* callbacks)
    : state_(std::move(state)),
      ws_(std::move(stream)),
      strand_(std::move(strand)),
      callbacks_(callbacks),
      id_(NextConnectionId()) {}

WebSocketSession::~WebSocketSession() {
  if (registry_id_ != 0) state_->Unregister(registry_id_);
}

void WebSocketSession::Run(beast::http::request<beast::http::string_body> req) {
  std::string_view target(req.target().data(), req.target().size());
  if (size_t q = target.find('?'); q != std::string_view::npos)
    query_ = ParseQuery(target.substr(q + 1));
  registry_id_ = state_->Register(weak_from_this());
  // No time-outs and no pings: a quiet player may think for as long as
  // they like. Compression stays off (Beast's default).
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws_.read_message_max(state_->options.max_message_bytes);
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
    LogLine(state_->options.upgrade_log_prefix + " " + ec.message());
    MarkClosed();
    CloseSocket();
    return;
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    accepted_ = true;
    // Sends before the handshake wait in the queue.
    start = !write_active_;
    write_active_ = true;
  }
  if (start) DoWrite();
  DoRead();
}

void WebSocketSession::DoRead() {
  ws_.async_read(buffer_,
                 [self = shared_from_this()](beast::error_code ec, size_t) {
                   self->OnRead(ec);
                 });
}

void WebSocketSession::OnRead(beast::error_code ec) {
  if (ec) {
    // Peer gone, network failure or an oversized message (Beast has sent
    // close 1009 then). Nothing to log.
    MarkClosed();
    CloseSocket();
    if (callbacks_->on_close) callbacks_->on_close(shared_from_this());
    return;
  }
  std::string msg = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (callbacks_->on_message)
    callbacks_->on_message(shared_from_this(), std::move(msg));
  DoRead();
}

bool WebSocketSession::MarkClosed() {
  std::lock_guard<std::mutex> lock(send_mu_);
  bool was = closed_;
  closed_ = true;
  return !was;
}

Status WebSocketSession::Send(std::string text) {
  bool post = false;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_ || state_->stopped) return Error("connection closed");
    // One message larger than the byte limit still goes out on an idle
    // connection; only a backlog counts as a slow receiver.
    const size_t msgs = queue_.size();
    if (msgs != 0 &&
        (queued_bytes_ + text.size() > state_->options.max_queue_bytes ||
         msgs + 1 > state_->options.max_queue_messages)) {
      closed_ = true;
      full = true;
    } else {
      queued_bytes_ += text.size();
      queue_.push_back(std::move(text));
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
  if (!full) return Status::Ok();
  // The receiver stopped reading; holding more for it would let one slow
  // client eat the server's memory. The caller logs the returned reason
  // (or, where failed sends are silent, does not), so it is logged once.
  CloseSoon();
  return Error("send queue full (receiver too slow)");
}

void WebSocketSession::DoWrite() {
  const std::string* front = nullptr;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_) {
      queue_.clear();
      queued_bytes_ = 0;
      write_active_ = false;
      return;
    }
    if (!accepted_ || queue_.empty()) {
      write_active_ = false;
      return;
    }
    front = &queue_.front();
  }
  ws_.text(true);
  ws_.async_write(asio::buffer(*front),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->OnWrite(ec);
                  });
}

void WebSocketSession::OnWrite(beast::error_code ec) {
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  if (ec) {
    if (ec != asio::error::operation_aborted &&
        state_->options.log_write_errors)
      LogLine("ws write: " + ec.message());
    MarkClosed();
    CloseSocket();
  }
  // Also after a failure: DoWrite sees closed_, drops the rest and ends the
  // loop.
  DoWrite();
}

void WebSocketSession::CloseSoon() {
  asio::post(strand_, [self = shared_from_this()] {
    self->MarkClosed();
    self->CloseSocket();
  });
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
