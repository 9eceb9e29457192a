#include "net/http_server.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "common/json_read.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/thread_name.h"
#include "net/descriptor_limit.h"
#include "net/listener.h"
#include "net/shared_state.h"

namespace zelmo::net {
namespace {

// How long Stop waits for the connections it closed to finish closing.
constexpr std::chrono::milliseconds kStopBound{2000};

}  // namespace

std::string HttpRequest::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

HttpResponse HttpResponse::PlainError(int status, std::string_view text) {
  HttpResponse res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
  res.body = std::string(text) + "\n";
  return res;
}

HttpResponse HttpResponse::Json(std::string body) {
  HttpResponse res;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = std::move(body);
  return res;
}

// A positive setting is used as it stands, even above 4. Otherwise 16 usable CPUs give 4 threads,
// 2 give 2, and a count that stays unknown (0) gives 1.
int ResolveIoThreads(int io_threads) {
  if (io_threads > 0) return io_threads;
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(4, cpus));
}

// Owned by the HttpServer; touched only by the thread that owns it.
struct HttpServer::Impl {
  std::shared_ptr<SharedState> state;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  // Keeps the I/O threads running while nothing is pending: between an
  // answer's request and its Responder, or in a shutdown's grace.
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work;
  // Start runs on the serving thread, Shutdown and Stop on another: one
  // at a time.
  Mutex lifecycle;
  bool started GUARDED_BY(lifecycle) = false;
  // I/O threads still inside ioc->run(): Stop waits for them only so long.
  std::atomic<int> running{0};
};

HttpServer::HttpServer(ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<SharedState>(std::move(options));
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string path, HttpHandler handler) {
  impl_->state->routes[std::move(path)] = std::move(handler);
}

void HttpServer::HandleWebSocket(std::string path, WsCallbacks callbacks) {
  impl_->state->ws_routes[std::move(path)] = std::move(callbacks);
}

Status HttpServer::Listen(std::string_view addr) {
  auto proxies = TrustedProxies::Parse(impl_->state->options.trusted_proxies);
  if (!proxies.ok())
    return Error::Wrap("trusted proxies (ZELMO_TRUSTED_PROXIES)",
                       proxies.error());
  impl_->state->proxies = std::move(proxies).value();
  RaiseDescriptorLimit();
  auto listener = std::make_shared<Listener>(impl_->state);
  Status s = listener->Bind(addr);
  if (!s.ok()) return s;
  if (impl_->state->options.log_listening)
    LogLine("listening on " + listener->BoundAddress());
  impl_->listener = std::move(listener);
  return Status::Ok();
}

uint16_t HttpServer::port() const {
  return impl_->listener ? impl_->listener->port() : 0;
}

size_t HttpServer::HeldBytesIn() const { return impl_->state->held(Flow::kIn); }

size_t HttpServer::HeldBytesOut() const {
  return impl_->state->held(Flow::kOut);
}

Status HttpServer::Start() {
  if (!impl_->listener) return Error("not listening");
  MutexLock lock(&impl_->lifecycle);
  if (impl_->started) return Status::Ok();
  impl_->started = true;
  impl_->work.emplace(impl_->state->ioc->get_executor());
  impl_->listener->Start();
  for (int i = 0; i < impl_->state->io_threads; ++i) {
    impl_->running.fetch_add(1);
    impl_->threads.emplace_back(
        [ioc = impl_->state->ioc, i, running = &impl_->running] {
          SetCurrentThreadName("io-" + std::to_string(i));
          ioc->run();
          running->fetch_sub(1);
        });
  }
  return Status::Ok();
}

Status HttpServer::Run() {
  Status s = Start();
  if (!s.ok()) return s;
  return impl_->state->WaitFailure();
}

void HttpServer::Shutdown(uint16_t code, std::string reason,
                          std::chrono::milliseconds grace) {
  {
    MutexLock lock(&impl_->lifecycle);
    if (!impl_->started) return;
    impl_->listener->StopSoon();
    impl_->state->ShutdownAll(code, std::move(reason),
                              std::chrono::steady_clock::now() + grace);
  }
  Stop();
}

void HttpServer::Stop() {
  MutexLock lock(&impl_->lifecycle);
  if (!impl_->started) return;
  impl_->started = false;
  impl_->state->stopped = true;
  impl_->listener->StopSoon();
  impl_->state->CloseAll();
  // With the acceptor and every socket closed the io_context runs out of
  // work and the threads return. A connection that was being upgraded
  // during the sweep registers after it, so the sweep is repeated; and a
  // close handshake with a peer that never answers would hold a thread for
  // ever, so past the bound the io_context is stopped and what is left of
  // its work is dropped. Connections living on other contexts are waited
  // for the same way (their on_close must be over before the application
  // goes); past the bound they are their owners' to drop.
  impl_->work.reset();
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  while ((impl_->running.load() > 0 || impl_->state->homed_open.load() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    impl_->state->CloseAll();
  }
  if (impl_->running.load() > 0 || impl_->state->homed_open.load() > 0) {
    LogLine("server stop: connections still open after " +
            std::to_string(kStopBound.count()) + " ms; dropping them");
    impl_->state->ioc->stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->state->ReportFailure(Error("server stopped"));
}

}  // namespace zelmo::net
