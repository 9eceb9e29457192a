#pragma once
// The operator's side of the zelmo program: "/healthz", "/metrics", the
// count of open connections, and the rule-generation route with its
// requests tracked so that a shutdown can answer them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "hub/hub.h"
#include "net/http_server.h"
#include "store/table_store.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/pending_replies.h"

namespace zelmo {

// Open WebSocket connections, from their first message to their close (a
// connection that never sends is not seen by the application).
// Thread-safety: any thread; ids_ is guarded by mu_.
class ConnectionCounter {
 public:
  // Callbacks that count, then call inner's.
  net::WsCallbacks Wrap(net::WsCallbacks inner);
  int64_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::unordered_set<uint64_t> ids_;  // guarded by mu_
  std::atomic<int64_t> open_{0};
};

struct OpsContext {
  hub::Hub* hub = nullptr;
  const ConnectionCounter* connections = nullptr;
  const store::TableStore* store = nullptr;  // null: no store
  int64_t instance = 0;
};

// "/healthz" and "/metrics"; ctx's members must outlive the server.
void RegisterOpsRoutes(net::HttpServer& server, OpsContext ctx);

// "/api/generate-rule" on service, each request tracked in pending and
// counted when it is refused as busy.
void RegisterTrackedGenerateRuleRoute(net::HttpServer& server,
                                      RuleGenerationService& service,
                                      PendingReplies& pending);

// GenerateRule, timed and counted by outcome.
RuleGenerator MeasuredRuleGenerator(RuleGenerator inner);

}  // namespace zelmo
