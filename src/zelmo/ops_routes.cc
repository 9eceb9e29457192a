#include "zelmo/ops_routes.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_name.h"
#include "metrics/counts_gatherer.h"
#include "metrics/exposition.h"
#include "metrics/health.h"
#include "metrics/server_metrics.h"

namespace zelmo {

ConnectionCounter::ConnectionCounter(std::atomic<ServicePhase>* phase)
    : phase_(phase) {
  MutexLock lock(&mu_);
  holding_ = phase_->load() == ServicePhase::kStarting;
}

net::WsCallbacks ConnectionCounter::Wrap(net::WsCallbacks inner) {
  deliver_ = [this, f = std::move(inner.on_message)](const ConnPtr& conn,
                                                     std::string text) {
    bool added;
    {
      MutexLock lock(&mu_);
      added = ids_.insert(conn->id()).second;
    }
    if (added) open_.fetch_add(1, std::memory_order_relaxed);
    f(conn, std::move(text));
  };
  net::WsCallbacks cb;
  cb.on_message = [this](const ConnPtr& conn, std::string text) {
    {
      MutexLock lock(&mu_);
      if (holding_) {
        held_.emplace_back(conn, std::move(text));
        return;
      }
    }
    deliver_(conn, std::move(text));
  };
  cb.on_close = [this, f = std::move(inner.on_close)](const ConnPtr& conn) {
    bool removed;
    {
      MutexLock lock(&mu_);
      removed = ids_.erase(conn->id()) != 0;
      // What it sent while held goes nowhere: it closed before an answer.
      std::erase_if(held_, [&conn](const auto& m) { return m.first == conn; });
      // SetPhase may have taken its messages already: they are dropped
      // there, so a closed connection is never handed to the hub.
      if (holding_) gone_.insert(conn->id());
    }
    if (removed) open_.fetch_sub(1, std::memory_order_relaxed);
    f(conn);
  };
  return cb;
}

void ConnectionCounter::SetPhase(ServicePhase p) {
  if (phase_ != nullptr) phase_->store(p);
  if (p != ServicePhase::kServing) return;
  // What arrives while the held messages are handed on joins them, so each
  // connection's messages keep their order.
  for (;;) {
    std::vector<std::pair<ConnPtr, std::string>> take;
    {
      MutexLock lock(&mu_);
      if (held_.empty()) {
        holding_ = false;
        gone_.clear();
        return;
      }
      take.swap(held_);
    }
    for (auto& [conn, text] : take) {
      {
        MutexLock lock(&mu_);
        if (gone_.count(conn->id()) != 0) continue;
      }
      deliver_(conn, std::move(text));
    }
  }
}

namespace {

// Runs functions at their deadlines on a thread of its own ("health"), so
// that an answer can go out while what it waits for is still busy.
// Thread-safety: At from any thread.
class Deadlines {
 public:
  Deadlines() {
    thread_ = std::thread([this] {
      SetCurrentThreadName("health");
      run();
    });
  }
  ~Deadlines() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.Signal();
    thread_.join();
  }
  void At(std::chrono::steady_clock::time_point when,
          std::function<void()> fn) {
    MutexLock lock(&mu_);
    due_.emplace(when, std::move(fn));
    cv_.Signal();
  }

 private:
  void run() {
    MutexLock lock(&mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      if (std::chrono::steady_clock::now() < due_.begin()->first) {
        cv_.WaitUntil(&mu_, due_.begin()->first);
        continue;
      }
      std::function<void()> fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      mu_.Unlock();
      fn();
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>>
      due_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The counts from every shard, or, when a rules thread has not answered
// within kCountsWait, the last ones; done runs once, on a shard thread or
// the "health" thread, never on an I/O thread. Requests that come while a
// gathering is out share it (CountsGatherer). The store's state and the
// phase are read at the answer (atomics, no wait).
void GatherCounts(const OpsContext& ctx, const std::shared_ptr<Deadlines>& at,
                  const std::shared_ptr<metrics::CountsGatherer>& gatherer,
                  std::function<void(metrics::HealthCounts)> done) {
  struct Once {
    std::atomic<bool> answered{false};
    std::function<void(metrics::HealthCounts)> done;
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  auto answer = [ctx, once](metrics::HealthCounts c) {
    if (once->answered.exchange(true)) return;
    c.connections = ctx.connections->open();
    if (ctx.store != nullptr) {
      c.store = store::StoreStateName(ctx.store->status().state);
    }
    c.serving =
        ctx.phase == nullptr || ctx.phase->load() == ServicePhase::kServing;
    once->done(std::move(c));
  };
  const auto now = std::chrono::steady_clock::now();
  gatherer->Gather(now, answer);
  at->At(now + kCountsWait, [gatherer, answer] { answer(gatherer->Last()); });
}

// The store's own series, set from its status at each scrape.
// Thread-safety: Publish from any thread (mu_ keeps the counters' deltas
// whole).
class StoreSeries {
 public:
  explicit StoreSeries(metrics::Registry& r)
      : state_(r.AddGauge("zelmo_store_state",
                          "1 for the store's state: ok, lagging (writes wait "
                          "past the stall bound) or failing",
                          {"state"})),
        walBytes_(r.AddGauge("zelmo_store_wal_bytes",
                             "Size of the store's log (the -wal file)")
                      .Get()),
        pending_(r.AddGauge("zelmo_store_pending_tables",
                            "Tables whose latest state is not yet written")
                     .Get()),
        written_(r.AddCounter("zelmo_store_wal_written_bytes_total",
                              "Bytes written to the store's log")
                     .Get()),
        checkpoints_(r.AddCounter("zelmo_store_checkpoints_total",
                                  "Checkpoints that copied the whole log "
                                  "into the database")
                         .Get()) {
    for (auto st : {store::StoreState::kOk, store::StoreState::kLagging,
                    store::StoreState::kFailing})
      state_.With({store::StoreStateName(st)});
  }

  void Publish(const store::StoreStatus& s) {
    for (auto st : {store::StoreState::kOk, store::StoreState::kLagging,
                    store::StoreState::kFailing})
      state_.With({store::StoreStateName(st)}).Set(s.state == st ? 1 : 0);
    walBytes_.Set(s.walBytes);
    pending_.Set(s.pendingTables);
    MutexLock lock(&mu_);
    written_.Inc(static_cast<uint64_t>(s.walBytesWritten - lastWritten_));
    checkpoints_.Inc(static_cast<uint64_t>(s.checkpoints - lastCheckpoints_));
    lastWritten_ = s.walBytesWritten;
    lastCheckpoints_ = s.checkpoints;
  }

 private:
  metrics::Family<metrics::Gauge>& state_;
  metrics::Gauge& walBytes_;
  metrics::Gauge& pending_;
  metrics::Counter& written_;
  metrics::Counter& checkpoints_;
  Mutex mu_;
  int64_t lastWritten_ GUARDED_BY(mu_) = 0;
  int64_t lastCheckpoints_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void RegisterOpsRoutes(net::HttpServer& server, OpsContext ctx) {
  auto at = std::make_shared<Deadlines>();
  auto cache = std::make_shared<metrics::CountsGatherer>(
      [hub = ctx.hub](auto counted) { hub->CountTables(std::move(counted)); },
      kCountsWait);
  // So that even the first answer has counts to fall back on.
  GatherCounts(ctx, at, cache, [](metrics::HealthCounts) {});
  server.Handle(
      "/healthz", [ctx, at, cache](net::HttpRequest, net::Responder w) {
        GatherCounts(ctx, at, cache, [ctx, w](metrics::HealthCounts c) {
          net::HttpResponse r =
              net::HttpResponse::Json(metrics::EncodeHealth(ctx.instance, c));
          r.status = metrics::HealthStatus(c);
          w(std::move(r));
        });
      });
  std::shared_ptr<StoreSeries> storeSeries;
  if (ctx.store != nullptr) {
    storeSeries =
        std::make_shared<StoreSeries>(metrics::ServerMetrics::Get().registry());
  }
  server.Handle("/metrics", [ctx, at, cache, storeSeries](net::HttpRequest,
                                                          net::Responder w) {
    GatherCounts(
        ctx, at, cache, [ctx, storeSeries, w](metrics::HealthCounts c) {
          metrics::PublishCounts(c);
          if (storeSeries) storeSeries->Publish(ctx.store->status());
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
