#include "net/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.h"

namespace zelmo::net {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

WebSocketSession::WebSocketSession(std::shared_ptr<SharedState> state,
                                   beast::tcp_stream&& stream,
                                   const WsCallbacks* callbacks)
    : state_(std::move(state)),
      ws_(std::move(stream)),
      callbacks_(callbacks),
      id_(NextConnectionId()) {}

WebSocketSession::~WebSocketSession() {
  if (registry_id_ != 0) state_->Unregister(registry_id_);
}

void WebSocketSession::Run(
    beast::http::request<beast::http::string_body> req) {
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

void WebSocketSession::OnAccept(beast::error_code ec) {
  if (ec) {
    // Beast has already answered the request with an HTTP error.
    LogLine(state_->options.upgrade_log_prefix + " " + ec.message());
    MarkClosed();
    CloseSocket();
    return;
  }
  accepted_ = true;
  if (!write_in_flight_) DoWrite();
  DoRead();
}

void WebSocketSession::DoRead() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec,
                                                      size_t) {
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
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_ || state_->stopped) return Error("connection closed");
    // One message larger than the byte limit still goes out on an idle
    // connection; only a backlog counts as a slow receiver.
    if (queued_msgs_ == 0 ||
        (queued_bytes_ + text.size() <= state_->options.max_queue_bytes &&
         queued_msgs_ + 1 <= state_->options.max_queue_messages)) {
      queued_bytes_ += text.size();
      queued_msgs_ += 1;
      asio::post(ws_.get_executor(),
                 [self = shared_from_this(), t = std::move(text)]() mutable {
                   self->Enqueue(std::move(t));
                 });
      return Status::Ok();
    }
    closed_ = true;
  }
  // The receiver stopped reading; holding more for it would let one slow
  // client eat the server's memory. The caller logs the returned reason
  // (or, where failed sends are silent, does not), so it is logged once.
  CloseSoon();
  return Error("send queue full (receiver too slow)");
}

void WebSocketSession::Enqueue(std::string text) {
  queue_.push_back(std::move(text));
  if (!write_in_flight_) DoWrite();
}

void WebSocketSession::DoWrite() {
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_) {
      queue_.clear();
      return;
    }
  }
  // Sends before the handshake completes wait in the queue.
  if (!accepted_ || queue_.empty()) return;
  write_in_flight_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->OnWrite(ec);
                  });
}

void WebSocketSession::OnWrite(beast::error_code ec) {
  write_in_flight_ = false;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    queued_bytes_ -= queue_.front().size();
    queued_msgs_ -= 1;
  }
  queue_.pop_front();
  if (ec) {
    if (ec != asio::error::operation_aborted &&
        state_->options.log_write_errors)
      LogLine("ws write: " + ec.message());
    MarkClosed();
    CloseSocket();
    return;
  }
  DoWrite();
}

void WebSocketSession::CloseSoon() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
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
