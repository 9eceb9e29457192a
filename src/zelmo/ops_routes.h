#pragma once
// The operator's side of the zelmo program: "/healthz", "/metrics", the
// count of open connections, and the rule-generation route with its
// requests tracked so that a shutdown can answer them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "hub/hub.h"
#include "net/http_server.h"
#include "store/table_store.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/pending_replies.h"

namespace zelmo {

// Where the process is in its life, for "/healthz": 503 unless serving.
enum class ServicePhase { kStarting, kServing, kStopping };

// Open WebSocket connections, from their first message to their close (a
// connection that never sends is not seen by the application). While the
// phase says kStarting (the tables are loading) messages are held, in
// order, and handed on at SetPhase(kServing): an answer before then could
// say "game not found" for a table not loaded yet. The hold is bounded by
// the messages a connection may have in flight.
// Thread-safety: any thread; Wrap once, before the server runs.
class ConnectionCounter {
 public:
  ConnectionCounter() = default;  // serving from the start
  explicit ConnectionCounter(std::atomic<ServicePhase>* phase);
  // Callbacks that count, then call inner's.
  net::WsCallbacks Wrap(net::WsCallbacks inner);
  int64_t open() const { return open_.load(std::memory_order_relaxed); }
  // Sets the phase; kServing hands on what was held.
  void SetPhase(ServicePhase p);

 private:
  using ConnPtr = std::shared_ptr<net::WsConnection>;
  std::atomic<ServicePhase>* const phase_ = nullptr;
  std::function<void(const ConnPtr&, std::string)> deliver_;  // set by Wrap
  Mutex mu_;
  std::unordered_set<uint64_t> ids_ GUARDED_BY(mu_);
  bool holding_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<ConnPtr, std::string>> held_ GUARDED_BY(mu_);
  // Connections that closed while messages were held (bounded by the
  // connections of the start-up window; cleared once serving).
  std::unordered_set<uint64_t> gone_ GUARDED_BY(mu_);
  std::atomic<int64_t> open_{0};
};

struct OpsContext {
  hub::Hub* hub = nullptr;
  const ConnectionCounter* connections = nullptr;
  const store::TableStore* store = nullptr;  // null: no store
  int64_t instance = 0;
  const std::atomic<ServicePhase>* phase = nullptr;  // null: serving
};

// How long "/healthz" and "/metrics" wait for the rules threads' table
// counts before they answer with the last counts they had.
inline constexpr std::chrono::milliseconds kCountsWait{20};

// "/healthz" and "/metrics"; ctx's members must outlive the server. They
// never wait for the store, and for the rules threads at most kCountsWait.
void RegisterOpsRoutes(net::HttpServer& server, OpsContext ctx);

// "/api/generate-rule" on service, each request tracked in pending and
// counted when it is refused as busy.
void RegisterTrackedGenerateRuleRoute(net::HttpServer& server,
                                      RuleGenerationService& service,
                                      PendingReplies& pending);

// GenerateRule, timed and counted by outcome.
RuleGenerator MeasuredRuleGenerator(RuleGenerator inner);

}  // namespace zelmo
