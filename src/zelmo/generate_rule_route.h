#pragma once
// The "/api/generate-rule" endpoint of the zelmo program: a thin adapter
// around rulegen::GenerateRule.
// Checks that need no network are answered on the caller's thread; the
// generation itself runs on a small worker pool so that it never holds up
// the HTTP front's I/O threads (and with them game play).

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "net/http_server.h"
#include "rulegen/rule_generator.h"

namespace zelmo {

// Largest request body the endpoint accepts; the front should be configured
// with at least this limit for the route.
inline constexpr size_t kMaxGenerateRuleBody = 256 * 1024;

// The checks every JSON POST route of the program makes first: 405 "method
// not allowed" unless the method is exactly POST, then 413 "request body too
// large" past kMaxGenerateRuleBody. nullopt when the request passes.
std::optional<net::HttpResponse> RefuseNonPost(const net::HttpRequest& req);

using RuleGenerator = std::function<Result<rulegen::GenerateRuleResponse>(
    const rulegen::GenerateRuleRequest&)>;

// Thread-safe: HandleGenerateRule may be called from any thread. queue_,
// stopping_ are guarded by mu_; workers_ is touched only by the constructor
// and destructor.
//
// Bound on waiting: a generation ends within one time-out of the service
// (ZELMO_LLM_TIMEOUT_MS), so a request queued behind kWorkers running ones
// starts within one time-out; one more would wait for two, and is told
// 503 "server busy" at once instead.
class RuleGenerationService {
 public:
  static constexpr int kWorkers = 4;
  static constexpr size_t kMaxQueued = kWorkers;

  // `generate` defaults to GenerateRule.
  explicit RuleGenerationService(
      RuleGenerator generate = rulegen::GenerateRule);
  // Answers queued requests with 503 "server shutting down" and waits for
  // the running generations to finish.
  ~RuleGenerationService();
  RuleGenerationService(const RuleGenerationService&) = delete;
  RuleGenerationService& operator=(const RuleGenerationService&) = delete;

  // Returns at once; `respond` is called exactly once, either here (request
  // errors, full queue) or later from a worker thread.
  void HandleGenerateRule(net::HttpRequest req, net::Responder respond);

  // Requests waiting for a worker.
  size_t Waiting() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return queue_.size();
  }

 private:
  struct Job {
    rulegen::GenerateRuleRequest request;
    net::Responder respond;
  };

  void WorkerLoop(int index);
  void Run(Job job);

  const RuleGenerator generate_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

// Registers service.HandleGenerateRule on "/api/generate-rule". The service
// must outlive the server.
void RegisterGenerateRuleRoute(net::HttpServer& server,
                               RuleGenerationService& service);

}  // namespace zelmo
