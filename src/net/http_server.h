#pragma once
// The HTTP/WebSocket front shared by both programs, on Boost.Beast.
//
// Threading: the server runs its own I/O threads. Each connection has a
// strand; everything about one connection (reads, the outgoing queue, the
// callbacks below) happens on that strand, so callbacks of one connection
// never run concurrently and arrive in the order the frames were read.
// Handlers must not block: long work is handed to another thread and
// answered through the Responder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace zelmo::net {

struct HttpRequest {
  std::string method;  // exactly as received, e.g. "POST"
  std::string target;  // path and query as received
  std::string path;    // decoded path without the query
  std::string body;
  // Query parameters in order of appearance, decoded.
  std::vector<std::pair<std::string, std::string>> query;

  // First value of the query parameter, empty when missing.
  std::string QueryValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // status, "text/plain; charset=utf-8", "nosniff", text plus a newline.
  static HttpResponse PlainError(int status, std::string_view text);
  // status 200, "application/json", the body as given.
  static HttpResponse Json(std::string body);
};

// Answers one request. May be called from any thread, exactly once.
using Responder = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(HttpRequest, Responder)>;

// One WebSocket connection as the application sees it.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Queues one text message; never blocks and may be called from any
  // thread. Messages queued by one thread go out in the order queued. Fails
  // when the connection is closed, or when the receiver has stopped reading
  // (its queue passed the limits), in which case the connection is closed.
  // Send logs nothing: the caller decides whether a failed send is logged.
  virtual Status Send(std::string text) = 0;

  // A process-unique number, for logs and maps.
  virtual uint64_t id() const = 0;

  // One message delivered by on_message has been handled; any thread, once
  // per delivered message. With ServerOptions::max_messages_in_flight > 0
  // the connection reads the next frame only while fewer than that many of
  // its delivered messages are unhandled.
  virtual void MessageHandled() {}

  // First value of a query parameter of the upgrade request, "" when
  // absent (e.g. QueryValue("v") == "2").
  virtual std::string QueryValue(std::string_view /*name*/) const { return {}; }

  // The client's address as the per-address bounds count it (behind a
  // trusted proxy, the one it forwarded); "" when not known.
  virtual std::string RemoteAddress() const { return {}; }

  // Closes the connection with a close frame (code, reason) after the
  // messages already queued; later Sends fail. Any thread. A peer that
  // does not answer the close frame in time is cut off
  // (ServerOptions::ws_close_timeout_ms). The reason is cut to the 123
  // bytes a close frame can carry.
  virtual void Close(uint16_t /*code*/, std::string /*reason*/) {}
};

// Groups the Sends that one thread makes in one burst (a broadcast). Each
// message is still queued at once, in order, with the usual limits; only
// the connections whose write loop must start are handed to the I/O
// threads together when the batch ends: one wake-up for the burst instead
// of one per connection. Lives on one thread's stack; a batch inside
// another joins the outer one.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
};

struct WsCallbacks {
  // One whole data message (text or binary).
  std::function<void(const std::shared_ptr<WsConnection>&, std::string)>
      on_message;
  // The read loop ended (peer closed, network failure, oversized message).
  // Called once, after the last on_message.
  std::function<void(const std::shared_ptr<WsConnection>&)> on_close;
  // Where the connection lives from its upgrade on, chosen from the upgrade
  // request's query (decoded, in order): the io_context returned, whose
  // owner runs it on its own thread, or, when null (or when the socket
  // cannot be moved), the server's I/O threads. A connection keeps its
  // context alive; the owner must keep running it until the server has
  // stopped. The callbacks above then run on that context's thread.
  std::function<std::shared_ptr<boost::asio::io_context>(
      const std::vector<std::pair<std::string, std::string>>& query)>
      home;
};

struct ServerOptions {
  std::string static_root = "./web/static";
  // Static files with validators (ETag, Last-Modified), Cache-Control,
  // 304 answers and gzip for browsers that accept it (see StaticFiles);
  // off: the files exactly as they are, nothing else.
  bool static_browser_caching = false;
  size_t static_gzip_cache_bytes = 8 << 20;  // compressed bodies kept
  // Prefix of the log line of a failed handshake ("ws upgrade:" or
  // "upgrade:"); the error follows after one space.
  std::string upgrade_log_prefix = "ws upgrade:";
  // Whether a failed asynchronous write is logged as "ws write: ...".
  bool log_write_errors = true;
  size_t max_message_bytes = 1 << 20;  // larger incoming: close 1009
  // Outgoing queue limits per connection. The bytes are those waiting
  // behind the message being written (so one message of any size goes
  // out), identical messages queued in a row counted once.
  size_t max_queue_bytes = 1 << 20;
  size_t max_queue_messages = 1000;
  size_t max_http_body_bytes = 1 << 20;  // larger request body: 413
  // Bytes held for clients, for all together and per client address; 0:
  // no bound. In: unfinished WebSocket messages (their read buffers),
  // delivered messages not yet handled (with max_messages_in_flight), HTTP
  // request bodies being read or handled. Past it a WebSocket waits for
  // its own messages to be handled, or, with none, is closed 1013 "server
  // busy"; an HTTP request is answered 503. Out: WebSocket send queues and
  // HTTP answers not yet written. Past it a WebSocket is closed 1013
  // "server busy" after the frames already queued; an HTTP answer is
  // replaced by 503. Buffers of a few KiB per connection are not counted:
  // the connection bound covers those.
  // 0: no bound (the default, as the basic `server` runs; zelmo sets all
  // four from its settings).
  size_t max_in_bytes = 0;
  size_t max_in_bytes_per_addr = 0;
  size_t max_out_bytes = 0;
  size_t max_out_bytes_per_addr = 0;
  // A WebSocket message whose first bytes have arrived must be whole
  // within this time, or the connection is closed 1008; 0: no bound.
  int ws_message_timeout_ms = 0;
  // Delivered but unhandled messages per connection before it stops
  // reading (see WsConnection::MessageHandled); 0: no bound.
  size_t max_messages_in_flight = 0;
  // Keep-alive: a ping to every WebSocket this often, and a connection
  // that has sent nothing (no pong either) for ws_dead_after_ms is cut
  // off. A browser answers pings by itself, so a quiet player is not
  // dead; a half-open TCP connection is. 0 turns either off.
  int ws_ping_interval_ms = 0;
  int ws_dead_after_ms = 0;
  // Open connections per client address (IPv4 or IPv6); one more is
  // answered 503 "too many connections" and closed. 0: no bound.
  size_t max_conns_per_addr = 0;
  // An HTTP request (head and body), and the answer to it, must go
  // through within this time, or the connection is closed; an idle
  // keep-alive connection is closed after it too. Not applied once a
  // connection is a WebSocket. 0: no deadline.
  int http_request_timeout_ms = 0;
  // How long a closing connection waits for its queued messages to go out
  // and for the peer's close frame before it is cut off.
  int ws_close_timeout_ms = 5000;
  // 0: one per CPU this process may run on, at most 4.
  int io_threads = 0;
  // The address Listen binds: an IPv4 or IPv6 address; empty: all IPv4
  // addresses (0.0.0.0).
  std::string listen_host;
  // Whether Listen logs "listening on ADDR:PORT" once bound.
  bool log_listening = false;
  // Proxies whose X-Forwarded-For is believed, as a comma-separated list
  // of addresses and networks (see TrustedProxies::Parse); "": none. A
  // request through one counts, for max_conns_per_addr and the bytes per
  // address, under its client's address, from its head until its answer
  // is written (a WebSocket: for as long as it is open).
  std::string trusted_proxies;
};

// The I/O thread count for io_threads: itself when positive, else from the
// process's CPU affinity, max(1, min(4, cpus)).
int ResolveIoThreads(int io_threads);

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact-path routes; every other path is served from static_root.
  // Register every route before Listen().
  void Handle(std::string path, HttpHandler handler);
  void HandleWebSocket(std::string path, WsCallbacks callbacks);

  // Binds and listens on an address of the form ":PORT", on
  // ServerOptions::listen_host; ":0" picks a free port. The error text is
  // the listener's. Raises the process's descriptor limit to its hard
  // limit first.
  Status Listen(std::string_view addr);
  uint16_t port() const;

  // The bytes held for all clients now, in and out (see
  // ServerOptions::max_in_bytes): for tests and metrics.
  size_t HeldBytesIn() const;
  size_t HeldBytesOut() const;

  // Serves until the listener fails; returns the failure.
  Status Run();

  // Starts serving on the I/O threads and returns at once; Run() is Start()
  // followed by waiting for the listener to fail. Fails when not listening.
  Status Start();
  // Stops accepting, closes every connection, lets the I/O threads finish
  // and joins them. Connections the application still holds then fail
  // every Send. A Run() under way returns "server stopped". Also done by
  // the destructor.
  void Stop();

  // Stops in order: stops accepting, closes every WebSocket with the
  // close frame (code, reason) once its queued messages are out (Sends
  // fail from now on), lets HTTP requests in hand be answered (with
  // "Connection: close"), then Stop(). Waits at most grace for all that;
  // whatever is left then is cut off. Not with a connection's callback
  // on the stack (it waits for the I/O threads).
  void Shutdown(uint16_t code, std::string reason,
                std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmo::net
