#include "zelmo/generate_rule_route.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "route_test_util.h"
#include "support/fake_service_test.h"
#include "support/stderr_capture.h"

namespace zelmo {
namespace {

using testutil::ChatAnswer;
using testutil::FakeServiceTest;

// Hands one generation request to the service; the future holds its answer.
std::future<net::HttpResponse> Submit(
    RuleGenerationService& service, std::string method = "POST",
    std::string body = R"({"rule_prompt":"x"})") {
  // The handler is called on the submitting thread, so when this returns the service has already
  // taken or refused the request. The lambda refers to the service, which must outlive the call.
  return SubmitTo(
      [&service](net::HttpRequest req, net::Responder respond) {
        service.HandleGenerateRule(std::move(req), std::move(respond));
      },
      std::move(method), "/api/generate-rule", std::move(body));
}

class GenerateRuleHandlerTest : public FakeServiceTest {
 protected:
  // Calls the handler and waits for its answer, wherever it comes from.
  net::HttpResponse Serve(std::string method, std::string body) {
    return Submit(service_, std::move(method), std::move(body)).get();
  }

  // The base fixture, which provides fake_, is built before this member and destroyed after it, so
  // the service still has its peer while it shuts down.
  RuleGenerationService service_;
};

// Holds a bare < and &, so that the success cases also show how the handler escapes them.
constexpr char kAccepted[] =
    R"({"script":"function canPlay(){return a<b;}","description":"Kings & queens"})";
constexpr char kRefused[] = R"({"rejected":true,"reason":"Too vague"})";
constexpr char kPlain[] = "text/plain; charset=utf-8";

// Builds a valid request of exactly n bytes by padding current_script. The head is 37 bytes and
// the tail 2, so n = 100 gives 61 letters; n must be at least 39, or the unsigned subtraction
// wraps.
std::string BodyOfSize(size_t n) {
  std::string head = R"({"rule_prompt":"x","current_script":")";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST_F(GenerateRuleHandlerTest, StatusAndBody) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string model_answer;  // content the fake service returns
    int want_status;
    std::string want_type;
    std::string want_body;
    // Last and defaulted, so that only the one case that needs it has to name it.
    bool unset_key = false;
  };
  const std::string ok_body =
      R"({"script":"function canPlay(){return a\u003cb;}","description":"Kings \u0026 queens"})"
      "\n";
  // Several cases pin the order of the checks or how lenient the parser is. A GET with an
  // oversized body gets 405, not 413, so the method is looked at first; text after the first JSON
  // value is ignored; and a prompt of spaces counts as given, while an empty one does not.
  const Case cases[] = {
      {"GET", "GET", R"({"rule_prompt":"x"})", kAccepted, 405, kPlain,
       "method not allowed\n"},
      {"lower-case post", "post", R"({"rule_prompt":"x"})", kAccepted, 405,
       kPlain, "method not allowed\n"},
      {"empty body", "POST", "", kAccepted, 400, kPlain, "bad request\n"},
      {"not JSON", "POST", "rule_prompt=x", kAccepted, 400, kPlain,
       "bad request\n"},
      {"number for a string", "POST", R"({"rule_prompt":5})", kAccepted, 400,
       kPlain, "bad request\n"},
      {"top-level array", "POST", R"([{"rule_prompt":"x"}])", kAccepted, 400,
       kPlain, "bad request\n"},
      {"no rule_prompt", "POST", "{}", kAccepted, 400, kPlain,
       "rule_prompt is required\n"},
      {"empty rule_prompt", "POST", R"({"rule_prompt":"","winner_name":"A"})",
       kAccepted, 400, kPlain, "rule_prompt is required\n"},
      {"spaces pass on", "POST", R"({"rule_prompt":"   "})", kAccepted, 200,
       "application/json", ok_body},
      {"extra keys, other case", "POST",
       R"({"RULE_PROMPT":"x","Winner_Name":"Ann","seat":3})", kAccepted, 200,
       "application/json", ok_body},
      {"trailing text", "POST", R"({"rule_prompt":"x"} and more)", kAccepted,
       200, "application/json", ok_body},
      {"refusal", "POST", R"({"rule_prompt":"x"})", kRefused, 200,
       "application/json", "{\"rejected\":true,\"reason\":\"Too vague\"}\n"},
      {"generator error", "POST", R"({"rule_prompt":"x"})", kAccepted, 500,
       kPlain, "OPENROUTER_API_KEY environment variable is not set\n", true},
      {"body at the limit", "POST", BodyOfSize(kMaxGenerateRuleBody), kAccepted,
       200, "application/json", ok_body},
      {"body over the limit", "POST", BodyOfSize(kMaxGenerateRuleBody + 1),
       kAccepted, 413, kPlain, "request body too large\n"},
      {"method before body size", "GET", BodyOfSize(kMaxGenerateRuleBody + 1),
       kAccepted, 405, kPlain, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even refused requests have a good model answer waiting, so a 400 cannot be blamed on the
    // model's reply.
    fake_.Answer(200, ChatAnswer(c.model_answer));
    if (c.unset_key) {
      unsetenv("OPENROUTER_API_KEY");
    } else {
      // Set anew each round, because the generator error case removes it and the cases after it
      // need it again.
      setenv("OPENROUTER_API_KEY", testutil::kTestKey, 1);
    }
    testutil::StderrCapture capture;
    net::HttpResponse r = Serve(c.method, c.body);
    // Serve returns as soon as the answer is set, so an error has to be logged before the handler
    // answers for the line to be seen here.
    std::string log = capture.Finish();

    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.want_type);
    if (c.want_type == kPlain) {
      EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
    }
    if (c.want_status == 500) {
      // regex_match must cover the whole capture, so this also proves that exactly one line was
      // logged. The time is checked for its shape only.
      EXPECT_TRUE(std::regex_match(
          log, std::regex(
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d generate-rule error: )"
                   R"(OPENROUTER_API_KEY environment variable is not set\n)")))
          << "log: " << log;
    } else {
      // Refusals that are the client's doing, and refusals by the model, leave no trace in the
      // log.
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(GenerateRuleHandlerTest, FieldsReachTheGenerator) {
  fake_.Answer(200, ChatAnswer(kAccepted));
  // The keys come in mixed case and out of order. In the search text below, \n is a backslash and
  // an n, as in the JSON sent to the model, and the final quote shows that nothing follows the
  // prompt.
  net::HttpResponse r = Serve(
      "POST",
      R"({"current_script":"S1","Winner_Name":"Ann","rule_prompt":"first","RULE_PROMPT":"P2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The later of two keys that differ only in case wins.
  EXPECT_NE(
      fake_.last().body.find(
          R"(Current script:\n```javascript\nS1\n```\n\nNew rule proposed by Ann:\nP2")"),
      std::string::npos)
      << fake_.last().body;
}

TEST_F(GenerateRuleHandlerTest, RepairKeysReachTheGenerator) {
  fake_.Answer(200, ChatAnswer(kAccepted));
  net::HttpResponse r = Serve(
      "POST",
      R"({"rule_prompt":"P","Previous_Script":"OLD","FEEDBACK":"it threw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(fake_.last().body.find(
                R"(P\n\nA previous script for this rule failed when bots )"
                R"(play-tested it:\n```javascript\nOLD\n```\n\n)"
                R"(What the play-test found:\nit threw\n\n)"),
            std::string::npos)
      << fake_.last().body;
  // An optional key of the wrong type fails the whole request, although rule_prompt is fine.
  r = Serve("POST", R"({"rule_prompt":"P","feedback":5})");
  EXPECT_EQ(r.status, 400);
}

// Generations must not wait for one another (nor hold up the caller): four
// of them reach the service while none has been answered.
TEST_F(GenerateRuleHandlerTest, GenerationsRunSideBySideOffTheCallersThread) {
  fake_.Hold();
  fake_.Answer(200, ChatAnswer(kAccepted));
  std::vector<std::future<net::HttpResponse>> answers;
  for (int i = 0; i < RuleGenerationService::kWorkers; ++i)
    answers.push_back(Submit(service_));
  // No request is answered yet, so this count can be reached only if the generations overlap; run
  // in turn, they would stop at one.
  fake_.WaitForRequests(RuleGenerationService::kWorkers);
  for (auto& a : answers) {
    // Nothing can be ready: the service has not said a word yet.
    EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  fake_.Release();
  for (auto& a : answers) {
    net::HttpResponse r = a.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// Requests for every worker of a held fake service, then for every place
// in the queue; their answers to come.
std::vector<std::future<net::HttpResponse>> FillWorkersAndQueue(
    RuleGenerationService& service, testutil::FakeChatService& fake) {
  std::vector<std::future<net::HttpResponse>> accepted;
  // Fill the workers first, so that the queue holds exactly what follows.
  for (int i = 0; i < RuleGenerationService::kWorkers; ++i)
    accepted.push_back(Submit(service));
  fake.WaitForRequests(RuleGenerationService::kWorkers);
  for (size_t i = 0; i < RuleGenerationService::kMaxQueued; ++i)
    accepted.push_back(Submit(service));
  return accepted;
}

// Every request gets exactly one answer, also past the backlog and when the
// service goes away with work still queued.
TEST_F(FakeServiceTest, FullBacklogIsAnsweredAtOnce) {
  fake_.Hold();
  fake_.Answer(200, ChatAnswer(kAccepted));
  RuleGenerationService service;
  std::vector<std::future<net::HttpResponse>> accepted =
      FillWorkersAndQueue(service, fake_);
  net::HttpResponse busy = Submit(service).get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "server busy\n");
  fake_.Release();
  for (auto& f : accepted) EXPECT_EQ(f.get().status, 200);
}

// Behind a service that never answers, every accepted request ends with
// the service's time-out after waiting for at most one other: 64 queued
// once waited up to 17 time-outs. The one that would wait longer is
// refused before any accepted one is answered.
TEST_F(FakeServiceTest, NoRequestWaitsForMoreThanOneTimeOut) {
  fake_.Hold();
  setenv("ZELMO_LLM_TIMEOUT_MS", "300", 1);
  RuleGenerationService service;
  std::vector<std::future<net::HttpResponse>> accepted =
      FillWorkersAndQueue(service, fake_);
  std::future<net::HttpResponse> refused = Submit(service);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  EXPECT_EQ(refused.get().status, 503);
  EXPECT_EQ(accepted.front().wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);
  testutil::StderrCapture capture;
  for (auto& f : accepted) {
    net::HttpResponse r = f.get();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("OpenRouter request failed: ", 0), 0u) << r.body;
  }
  capture.Finish();
  // Each waited for one held request: two rounds of requests in all.
  EXPECT_EQ(fake_.requests(), 2 * RuleGenerationService::kWorkers);
}

TEST_F(FakeServiceTest, ShutdownAnswersQueuedAndFinishesRunning) {
  fake_.Hold();
  fake_.Answer(200, ChatAnswer(kAccepted));
  // Held by pointer so that the test chooses when the destructor runs.
  auto service = std::make_unique<RuleGenerationService>();
  std::vector<std::future<net::HttpResponse>> running, queued;
  for (int i = 0; i < RuleGenerationService::kWorkers; ++i)
    running.push_back(Submit(*service));
  fake_.WaitForRequests(RuleGenerationService::kWorkers);
  for (int i = 0; i < 2; ++i) queued.push_back(Submit(*service));

  // Destruction has to wait for the running generations, which are still held; done on this
  // thread, it would never reach the Release below.
  std::thread stopper([&service] { service.reset(); });
  // These answers arrive before Release, so queued work is turned away without waiting for the
  // running generations.
  for (auto& f : queued) {
    net::HttpResponse r = f.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "server shutting down\n");
  }
  fake_.Release();
  stopper.join();
  // Work that had already begun is finished and answered normally, although the service was being
  // destroyed.
  for (auto& f : running) EXPECT_EQ(f.get().status, 200);
}

}  // namespace
}  // namespace zelmo
