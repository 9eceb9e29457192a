#include "net/http_session.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "metrics/server_metrics.h"
#include "net/net_errors.h"
#include "net/static_files.h"
#include "net/url.h"
#include "net/websocket_session.h"

namespace zelmo::net {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

HttpSession::HttpSession(asio::ip::tcp::socket&& socket, Strand strand,
                         std::shared_ptr<SharedState> state, AddressSlot slot,
                         std::optional<asio::ip::address> proxy)
    : state_(std::move(state)),
      slot_(std::move(slot)),
      proxy_(std::move(proxy)),
      stream_(std::move(socket)),
      strand_(std::move(strand)),
      body_lease_(slot_.Lease(Flow::kIn)),
      answer_lease_(slot_.Lease(Flow::kOut)) {}

HttpSession::~HttpSession() {
  // 0 means that neither Run() nor Refuse() registered the session. After CloseSocket() this is a
  // second Unregister() with the same id, so that call must accept an id already removed.
  if (registry_id_ != 0) state_->Unregister(registry_id_);
}

void HttpSession::Run() {
  // The registry gets a weak pointer, so being listed does not keep a finished session alive.
  registry_id_ = state_->Register(weak_from_this());
  asio::dispatch(strand_, [self = shared_from_this()] { self->DoRead(); });
}

void HttpSession::Refuse() {
  registry_id_ = state_->Register(weak_from_this());
  asio::dispatch(strand_, [self = shared_from_this()] {
    // No request has been parsed, so the version is given by hand: 11 is Beast's form of HTTP/1.1.
    self->Reply(HttpResponse::PlainError(503, "too many connections"), false,
                11, false);
  });
}

void HttpSession::SetDeadline() {
  // A slow client (headers or body dribbled in, an answer never read)
  // holds a descriptor only this long.
  const int ms = state_->options.http_request_timeout_ms;
  if (ms > 0) {
    stream_.expires_after(std::chrono::milliseconds(ms));
  } else {
    stream_.expires_never();
  }
}

void HttpSession::DoRead() {
  parser_.emplace();
  parser_->body_limit(state_->options.max_http_body_bytes);
  // One deadline for the whole request: the parser reads in several steps.
  SetDeadline();
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) {
        self->OnHeader(ec);
      });
}

namespace {

// Bodies up to this size are not counted against the bounds on bytes
// held: every request and answer may have one, and the connection bound
// covers those.
constexpr size_t kUncountedBody = 4096;

}  // namespace

void HttpSession::OnHeader(beast::error_code ec) {
  if (!ec && proxy_) {
    const auto xff = parser_->get()["X-Forwarded-For"];
    const asio::ip::address client = state_->proxies.ClientOf(
        *proxy_, std::string_view(xff.data(), xff.size()));
    std::optional<AddressSlot> place = state_->TakeAddressSlot(client);
    if (!place) {
      state_->NoteRefusal(client);
      Reply(HttpResponse::PlainError(503, "too many connections"), false, 11,
            false);
      return;
    }
    client_slot_ = std::move(*place);
    // The request's bytes count under its client too.
    body_lease_ = client_slot_.Lease(Flow::kIn);
    answer_lease_ = client_slot_.Lease(Flow::kOut);
  }
  if (ec || parser_->is_done()) {
    OnRead(ec);
    return;
  }
  // The body's memory is taken as the head announces it (a chunked one may
  // grow to the limit).
  const size_t body = parser_->content_length()
                          ? static_cast<size_t>(*parser_->content_length())
                          : state_->options.max_http_body_bytes;
  if (body > kUncountedBody && !body_lease_.Grow(body)) {
    Reply(HttpResponse::PlainError(503, "server busy"), false, 11, false);
    return;
  }
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->OnRead(ec);
                   });
}

void HttpSession::OnRead(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    // The rest of the body is still unread and would be taken for the next request, so the
    // connection cannot be kept.
    Reply(HttpResponse::PlainError(413, "request body too large"), false, 11,
          false);
    return;
  }
  if (IsConnectionEnd(ec)) {
    CloseSocket();
    return;
  }
  if (ec) {
    Reply(HttpResponse::PlainError(400, "bad request"), false, 11, false);
    return;
  }
  busy_ = true;
  Dispatch(parser_->release());
}

std::optional<beast::tcp_stream> HttpSession::MoveSocket(asio::io_context& to) {
  auto& from = stream_.socket();
  beast::error_code ec;
  const auto protocol = from.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  // No operation is pending (the request has been read) and the deadline
  // goes: the descriptor changes hands with nothing in flight.
  stream_.expires_never();
  const auto fd = from.release(ec);
  if (ec) return std::nullopt;  // still ours: served where it is
  asio::ip::tcp::socket moved(to);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return beast::tcp_stream(std::move(moved));
}

void HttpSession::Dispatch(http::request<http::string_body> req) {
  const unsigned version = req.version();
  const bool keep_alive = req.keep_alive();
  const bool head = req.method() == http::verb::head;
  std::string_view target(req.target().data(), req.target().size());
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query =
      q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  auto path = PercentDecode(raw_path, false);
  if (!path) {
    Reply(HttpResponse::PlainError(400, "bad request"), false, version, false);
    return;
  }

  if (auto ws = state_->ws_routes.find(*path); ws != state_->ws_routes.end()) {
    // The WebSocket session takes the connection over, handshake errors
    // included (Beast answers those itself).
    handed_over_ = true;
    AddressSlot slot = proxy_ ? std::move(client_slot_) : std::move(slot_);
    std::shared_ptr<asio::io_context> home;
    if (ws->second.home) home = ws->second.home(ParseQuery(raw_query));
    if (home) {
      if (std::optional<beast::tcp_stream> moved = MoveSocket(*home)) {
        Strand strand = asio::make_strand(*home);
        auto session = std::make_shared<WebSocketSession>(
            state_, std::move(*moved), strand, &ws->second, std::move(slot),
            std::move(home));
        // From here on the connection is its new thread's only.
        asio::dispatch(strand, [session, req = std::move(req)]() mutable {
          session->Run(std::move(req));
        });
        return;
      }
    }
    std::make_shared<WebSocketSession>(state_, std::move(stream_), strand_,
                                       &ws->second, std::move(slot))
        ->Run(std::move(req));
    return;
  }

  if (auto route = state_->routes.find(*path); route != state_->routes.end()) {
    route_ = route->first;
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(target);
    r.path = std::move(*path);
    r.body = std::move(req.body());
    r.query = ParseQuery(raw_query);
    auto once = std::make_shared<std::atomic<bool>>(false);
    Responder respond = [self = shared_from_this(), once, head, version,
                         keep_alive](HttpResponse res) {
      if (once->exchange(true) || self->state_->stopped) return;
      asio::post(self->strand_, [self, res = std::move(res), head, version,
                                 keep_alive]() mutable {
        self->Reply(std::move(res), head, version, keep_alive);
      });
    };
    route->second(std::move(r), std::move(respond));
    return;
  }

  auto header = [&req](http::field f) {
    auto v = req[f];
    return std::string_view(v.data(), v.size());
  };
  StaticRequest sr;
  sr.method =
      std::string_view(req.method_string().data(), req.method_string().size());
  sr.path = *path;
  sr.raw_path = raw_path;
  sr.raw_query = raw_query;
  sr.accept_encoding = header(http::field::accept_encoding);
  sr.if_none_match = header(http::field::if_none_match);
  sr.if_modified_since = header(http::field::if_modified_since);
  route_ = "static";
  Reply(state_->static_files.Serve(sr), head, version, keep_alive);
}

void HttpSession::Reply(HttpResponse res, bool head, unsigned version,
                        bool keep_alive) {
  busy_ = true;  // refusals and errors are answers in hand too
  body_lease_.Shrink(body_lease_.held());
  if (res.body.size() > kUncountedBody && !head &&
      !answer_lease_.Grow(res.body.size())) {
    // The process holds as much unread answer data (for this address, or
    // for all) as it may: this one is refused, and the connection ends.
    res = HttpResponse::PlainError(503, "server busy");
    keep_alive = false;
  }
  if (shutting_down_) keep_alive = false;
  metrics::ServerMetrics::Get().CountHttpRequest(std::exchange(route_, "other"),
                                                 res.status);
  auto fill = [&](auto& msg) {
    msg.result(static_cast<unsigned>(res.status));
    msg.version(version);
    for (auto& [k, v] : res.headers) msg.insert(k, v);
    msg.keep_alive(keep_alive);
  };
  auto on_write = [self = shared_from_this(), close = !keep_alive](
                      beast::error_code ec, size_t) {
    self->OnWrite(close, ec);
  };
  // 1xx, 204 and 304 answers have no body and say nothing of its length.
  const bool bodiless =
      res.status < 200 || res.status == 204 || res.status == 304;
  if (head || bodiless) {
    // A HEAD answer carries the length of the body it leaves out.
    auto msg = std::make_shared<http::response<http::empty_body>>();
    fill(*msg);
    if (!bodiless) msg->content_length(res.body.size());
    writing_ = msg;
    SetDeadline();
    http::async_write(stream_, *msg, std::move(on_write));
    return;
  }
  auto msg = std::make_shared<http::response<http::string_body>>();
  fill(*msg);
  msg->body() = std::move(res.body);
  msg->prepare_payload();
  writing_ = msg;
  SetDeadline();
  http::async_write(stream_, *msg, std::move(on_write));
}

void HttpSession::OnWrite(bool close, beast::error_code ec) {
  writing_.reset();
  answer_lease_.Shrink(answer_lease_.held());
  client_slot_ = AddressSlot();  // the request is over
  busy_ = false;
  if (ec) {
    CloseSocket();
    return;
  }
  if (close) {
    Linger();
    return;
  }
  DoRead();
}

void HttpSession::Linger() {
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Bounded, so a client that keeps sending cannot hold us forever.
  const size_t limit = 2 * state_->options.max_http_body_bytes + (1 << 16);
  // Each pass reads up to 8192 bytes and renews the deadline, so the byte limit is what bounds a
  // steady sender: with the default body limit of 1 MiB it is 2,162,688 bytes.
  SetDeadline();
  stream_.async_read_some(
      asio::buffer(drain_),
      [self = shared_from_this(), limit](beast::error_code ec, size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > limit) {
          self->CloseSocket();
          return;
        }
        self->Linger();
      });
}

void HttpSession::CloseSoon() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->handed_over_) self->CloseSocket();
  });
}

void HttpSession::ShutdownSoon(uint16_t, const std::string&) {
  asio::post(strand_, [self = shared_from_this()] {
    self->shutting_down_ = true;
    // Idle (waiting for a request, or lingering): nothing to finish.
    if (!self->busy_ && !self->handed_over_) self->CloseSocket();
  });
}

void HttpSession::CloseSocket() {
  if (handed_over_) return;
  state_->Unregister(registry_id_);
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Closing cancels a pending read or write, whose handler then gets an error and calls this
  // method again; the repeat is harmless because socket errors land in ec and are ignored.
  stream_.socket().close(ec);
}

}  // namespace zelmo::net
