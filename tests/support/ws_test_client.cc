/*
 * Drives an asynchronous Beast stream from ordinary blocking calls: each operation starts with a
 * handler that records its outcome, and the io_context then runs on the calling thread until that
 * outcome shows or a deadline passes. Connect must succeed before anything is sent or read.
 * Incoming messages pass from a single outstanding read through buffer_ into inbox_, from which
 * Receive takes them in order. That read outlives a time-out and can finish while a later send or
 * Close runs the loop, so its state is kept in members.
 */
#include "support/ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace zelmo::testutil {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WsTestClient::WsTestClient() : ws_(ioc_) {}

WsTestClient::~WsTestClient() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

template <typename Pred>
bool WsTestClient::RunUntil(Pred done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // An io_context that has run out of work is stopped and would run nothing more until restarted.
  ioc_.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Runs at most one handler, so done() is checked again after each; 0 from a stopped context
    // means there was no work left.
    if (ioc_.run_one_until(deadline) == 0 && ioc_.stopped()) ioc_.restart();
  }
  return done();
}

Status WsTestClient::Connect(uint16_t port, std::string_view path,
                             std::chrono::milliseconds timeout) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  bool done = false;
  beast::error_code result;
  beast::get_lowest_layer(ws_).expires_after(timeout);
  beast::get_lowest_layer(ws_).async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), std::string(path),
                        [&](beast::error_code ec2) {
                          result = ec2;
                          done = true;
                        });
  });
  // A stalled TCP connect is ended by the stream's own time-out first; the extra second lets its
  // handler run and report the error.
  if (!RunUntil([&] { return done; }, timeout + 1s))
    return Error("connect: timed out");
  if (result) return Error("connect: " + result.message());
  // No time-outs from here: Receive has its own deadline.
  beast::get_lowest_layer(ws_).expires_never();
  connected_ = true;
  return Status::Ok();
}

namespace {

template <typename Ws, typename Run>
Status Write(Ws& ws, bool binary, std::string_view data,
             std::chrono::milliseconds timeout, Run run) {
  bool done = false;
  beast::error_code result;
  ws.binary(binary);
  // asio::buffer only refers to the caller's bytes, so they must stay alive until the handler has
  // run.
  ws.async_write(asio::buffer(data.data(), data.size()),
                 [&](beast::error_code ec, size_t) {
                   result = ec;
                   done = true;
                 });
  if (!run([&] { return done; }, timeout)) {
    // The write cannot be abandoned safely; close the socket so it ends.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // The handler writes to done and result on this stack frame, so it is given the chance to run
    // before the function returns.
    run([&] { return done; }, timeout);
    return Error("write: timed out");
  }
  if (result) return Error("write: " + result.message());
  return Status::Ok();
}

}  // namespace

Status WsTestClient::SendText(std::string_view text,
                              std::chrono::milliseconds timeout) {
  if (!connected_) return Error("not connected");
  return Write(ws_, false, text, timeout,
               [this](auto p, auto t) { return RunUntil(p, t); });
}

Status WsTestClient::SendBinary(std::string_view data,
                                std::chrono::milliseconds timeout) {
  if (!connected_) return Error("not connected");
  return Write(ws_, true, data, timeout,
               [this](auto p, auto t) { return RunUntil(p, t); });
}

void WsTestClient::StartRead() {
  read_pending_ = true;
  ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
    read_pending_ = false;
    if (ec) {
      closed_ = true;
      close_error_ = ec.message();
      // Only a close handshake leaves a code to read; after other errors, such as a reset,
      // close_code_ stays empty.
      if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
      return;
    }
    inbox_.push_back(beast::buffers_to_string(buffer_.data()));
    // async_read appends to the buffer, so without this the next message would begin with the
    // bytes of this one.
    buffer_.consume(buffer_.size());
  });
}

std::optional<std::string> WsTestClient::Receive(
    std::chrono::milliseconds timeout) {
  // Messages already queued are handed out even after the connection has closed.
  if (inbox_.empty() && connected_ && !closed_) {
    // A read left pending by an earlier time-out stays in flight and is
    // picked up here.
    if (!read_pending_) StartRead();
    RunUntil([&] { return !inbox_.empty() || closed_; }, timeout);
  }
  if (inbox_.empty()) return std::nullopt;
  std::string msg = std::move(inbox_.front());
  inbox_.pop_front();
  return msg;
}

bool WsTestClient::ExpectSilence(std::chrono::milliseconds window) {
  if (!inbox_.empty()) return false;
  if (!connected_ || closed_) return true;
  if (!read_pending_) StartRead();
  RunUntil([&] { return !inbox_.empty(); }, window);
  return inbox_.empty();
}

void WsTestClient::Close() {
  if (!connected_ || closed_) return;
  bool done = false;
  ws_.async_close(websocket::close_code::normal,
                  [&](beast::error_code) { done = true; });
  RunUntil([&] { return done && !read_pending_; }, 2s);
  // Set even when no answer came, so that later calls do not start a read on the closed socket.
  closed_ = true;
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace zelmo::testutil
