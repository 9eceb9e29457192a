/*
 * Feeds the health and metrics endpoints from live counts and wraps other handlers so that their
 * traffic is counted. Both endpoints share one path: the hub counts tables, the connection total
 * and store state are added, and a callback encodes the reply. The wrappers sit around callbacks,
 * a responder and a generator and pass their calls on, so the wrapped code needs no knowledge of
 * the metrics.
 */
#include "zelmo/ops_routes.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/health.h"
#include "metrics/server_metrics.h"

namespace zelmo {

net::WsCallbacks ConnectionCounter::Wrap(net::WsCallbacks inner) {
  net::WsCallbacks cb;
  // Both callbacks keep a pointer to this counter, so it must outlive whatever they are handed to.
  cb.on_message = [this, f = std::move(inner.on_message)](
                      const std::shared_ptr<net::WsConnection>& conn,
                      std::string text) {
    bool added;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // True only for a connection's first message: three messages on one id insert once and raise
      // open_ by 1.
      added = ids_.insert(conn->id()).second;
    }
    if (added) open_.fetch_add(1, std::memory_order_relaxed);
    f(conn, std::move(text));
  };
  cb.on_close = [this, f = std::move(inner.on_close)](
                    const std::shared_ptr<net::WsConnection>& conn) {
    bool removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A connection that closes without having sent a message has no id here, so open_ is not
      // lowered for it.
      removed = ids_.erase(conn->id()) != 0;
    }
    if (removed) open_.fetch_sub(1, std::memory_order_relaxed);
    f(conn);
  };
  return cb;
}

namespace {

// Gathers the counts from every shard and hands them to done on a shard
// thread; the scrape never waits on an I/O thread.
void GatherCounts(const OpsContext& ctx,
                  std::function<void(metrics::HealthCounts)> done) {
  ctx.hub->CountTables([ctx, done = std::move(done)](
                           int64_t waiting, int64_t playing, int64_t ended) {
    metrics::HealthCounts c;
    c.waiting = waiting;
    c.playing = playing;
    c.ended = ended;
    c.connections = ctx.connections->open();
    if (ctx.store != nullptr) c.store = ctx.store->healthy() ? "ok" : "failing";
    done(std::move(c));
  });
}

}  // namespace

void RegisterOpsRoutes(net::HttpServer& server, OpsContext ctx) {
  server.Handle("/healthz", [ctx](net::HttpRequest, net::Responder w) {
    GatherCounts(ctx, [ctx, w](metrics::HealthCounts c) {
      w(net::HttpResponse::Json(metrics::EncodeHealth(ctx.instance, c)));
    });
  });
  server.Handle("/metrics", [ctx](net::HttpRequest, net::Responder w) {
    GatherCounts(ctx, [w](metrics::HealthCounts c) {
      metrics::PublishCounts(c);
      net::HttpResponse r;
      r.headers.emplace_back("Content-Type",
                             std::string(metrics::kExpositionContentType));
      r.body = metrics::ServerMetrics::Get().registry().Write();
      w(std::move(r));
    });
  });
}

void RegisterTrackedGenerateRuleRoute(net::HttpServer& server,
                                      RuleGenerationService& service,
                                      PendingReplies& pending) {
  server.Handle(
      "/api/generate-rule",
      [&service, &pending](net::HttpRequest req, net::Responder respond) {
        // Sits inside the tracker, so it sees just the reply that is really sent, and a late one
        // dropped after shutdown is not counted. A full queue's body counts as busy; another 503,
        // such as "server restarting", as cancelled.
        net::Responder counted = [respond =
                                      std::move(respond)](net::HttpResponse r) {
          if (r.status == 503) {
            metrics::ServerMetrics::Get().CountRuleGeneration(
                r.body == "server busy\n" ? "busy" : "cancelled");
          }
          respond(std::move(r));
        };
        service.HandleGenerateRule(std::move(req),
                                   pending.Track(std::move(counted)));
      });
}

RuleGenerator MeasuredRuleGenerator(RuleGenerator inner) {
  return [inner = std::move(inner)](const rulegen::GenerateRuleRequest& r) {
    // Taken when the worker calls the generator, so time spent waiting in the service's queue is
    // not included.
    const auto start = std::chrono::steady_clock::now();
    auto out = inner(r);
    metrics::ServerMetrics::Get().ObserveRuleGeneration(
        out.ok(), std::chrono::steady_clock::now() - start);
    return out;
  };
}

}  // namespace zelmo
