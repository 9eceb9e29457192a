#pragma once
// The operator's side of the zelmo program: "/healthz", "/metrics", the
// count of open connections, and the rule-generation route with its
// requests tracked so that a shutdown can answer them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hub/hub.h"
#include "net/http_server.h"
#include "store/table_store.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/pending_replies.h"

namespace zelmo {

// Open WebSocket connections, from their first message to their close (a
// connection that never sends is not seen by the application), counted
// and held weakly so that a shutdown can close each with a close frame.
// Thread-safety: any thread; live_ is guarded by mu_, which CloseAll and
// WaitClosed take.
class ConnectionCounter {
 public:
  // Callbacks that count, then call inner's.
  net::WsCallbacks Wrap(net::WsCallbacks inner);
  int64_t open() const { return open_.load(std::memory_order_relaxed); }

  // Closes every connection seen with (code, reason) after its queued
  // frames.
  void CloseAll(uint16_t code, const std::string& reason);
  // Waits until every connection seen has closed, or the deadline.
  void WaitClosed(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable closed_;
  std::unordered_map<uint64_t, std::weak_ptr<net::WsConnection>>
      live_;  // guarded by mu_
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
