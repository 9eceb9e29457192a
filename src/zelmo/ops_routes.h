#pragma once
// The operator's side of the zelmo program: "/healthz", "/metrics", the
// count of open connections, and the rule-generation route with its
// requests tracked so that a shutdown can answer them.

#include <atomic>
#include <chrono>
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

// Where the process is in its life, for "/healthz": 503 unless serving.
enum class ServicePhase { kStarting, kServing, kStopping };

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
