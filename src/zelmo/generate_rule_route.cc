/*
 * Takes rule-generation requests over HTTP and runs them on a fixed set of threads.
 * HandleGenerateRule checks and decodes on the caller's thread, then queues a Job holding the
 * request and its responder; WorkerLoop takes jobs in arrival order and Run answers them. The
 * queue and the stop flag are shared under mu_, and a queued job is answered either by a worker or
 * by the destructor.
 */
#include "zelmo/generate_rule_route.h"

#include <string>
#include <utility>

#include "common/log.h"
#include "common/thread_name.h"

namespace zelmo {

std::optional<net::HttpResponse> RefuseNonPost(const net::HttpRequest& req) {
  if (req.method != "POST")
    return net::HttpResponse::PlainError(405, "method not allowed");
  // Mirrors the front's own body limit, whatever it is configured to; the
  // method is judged first, as the body is only looked at for a POST.
  if (req.body.size() > kMaxGenerateRuleBody)
    return net::HttpResponse::PlainError(413, "request body too large");
  return std::nullopt;
}

RuleGenerationService::RuleGenerationService(RuleGenerator generate)
    : generate_(std::move(generate)) {
  workers_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    // Threads start in the body, once all members exist, since WorkerLoop uses mu_, cv_ and queue_
    // at once.
    workers_.emplace_back([this, i] { WorkerLoop(i); });
  }
}

RuleGenerationService::~RuleGenerationService() {
  std::deque<Job> left;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Taken under the same lock as the flag, so each job belongs either to a worker or to this
    // loop, never both.
    left.swap(queue_);
  }
  cv_.SignalAll();
  for (Job& job : left) {
    job.respond(net::HttpResponse::PlainError(503, "server shutting down"));
  }
  for (std::thread& t : workers_) t.join();
}

void RuleGenerationService::HandleGenerateRule(net::HttpRequest req,
                                               net::Responder respond) {
  if (auto refusal = RefuseNonPost(req)) {
    respond(std::move(*refusal));
    return;
  }
  rulegen::GenerateRuleRequest gr;
  if (!rulegen::decodeGenerateRuleRequest(req.body, &gr)) {
    respond(net::HttpResponse::PlainError(400, "bad request"));
    return;
  }
  if (gr.RulePrompt.empty()) {
    respond(net::HttpResponse::PlainError(400, "rule_prompt is required"));
    return;
  }
  {
    MutexLock lock(&mu_);
    // respond is moved only on acceptance, so the refusal below can still use it. With four
    // running and four queued, a ninth request is refused.
    if (!stopping_ && queue_.size() < kMaxQueued) {
      queue_.push_back(Job{std::move(gr), std::move(respond)});
      cv_.Signal();
      return;
    }
  }
  // It would wait longer than one time-out of the service: the caller is
  // told to come back rather than left waiting.
  respond(net::HttpResponse::PlainError(503, "server busy"));
}

void RuleGenerationService::WorkerLoop(int index) {
  SetCurrentThreadName("rulegen-" + std::to_string(index));
  for (;;) {
    Job job;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && queue_.empty()) cv_.Wait(&mu_);
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, so a slow generation blocks neither the other workers nor new requests.
    Run(std::move(job));
  }
}

void RuleGenerationService::Run(Job job) {
  Result<rulegen::GenerateRuleResponse> r = generate_(job.request);
  if (!r.ok()) {
    LogLine("generate-rule error: " + r.error().message());
    job.respond(net::HttpResponse::PlainError(500, r.error().message()));
    return;
  }
  job.respond(
      net::HttpResponse::Json(rulegen::EncodeGenerateRuleResponse(*r) + "\n"));
}

void RegisterGenerateRuleRoute(net::HttpServer& server,
                               RuleGenerationService& service) {
  // Unlike RegisterTrackedGenerateRuleRoute on the same path, passes respond on unwrapped, so 503s
  // go uncounted.
  server.Handle("/api/generate-rule", [&service](net::HttpRequest req,
                                                 net::Responder respond) {
    service.HandleGenerateRule(std::move(req), std::move(respond));
  });
}

}  // namespace zelmo
