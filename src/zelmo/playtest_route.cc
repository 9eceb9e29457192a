/*
 * Turns a JSON request into a play-test on a worker pool. Handle checks method, body and ranges on
 * the caller's thread, fills in defaults, and takes a place in active_ before it posts the task.
 * That place is given back on four paths: refused as busy, run, cancelled, or not posted. Each of
 * them must also answer the responder, so a new way out has to do both.
 */
#include "zelmo/playtest_route.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "common/json_read.h"
#include "common/log.h"
#include "common/settings.h"
#include "metrics/server_metrics.h"
#include "zelmo/generate_rule_route.h"

namespace zelmo {
namespace {

// The numbers stay optional and apart from req, so that an absent one can be told from a given
// one; Handle merges them in after the range checks.
struct Decoded {
  playtest::PlaytestRequest req;
  std::optional<int64_t> players, games, seed;
  std::string current;
};

bool Decode(std::string_view body, Decoded* d) {
  Result<boost::json::value> v = ParseFirstJsonValue(body);
  if (!v.ok()) return false;
  return DecodeObject(*v, {StringField("script", &d->req.script),
                           StringField("current_script", &d->current),
                           OptionalInt64Field("players", &d->players),
                           OptionalInt64Field("games", &d->games),
                           OptionalInt64Field("seed", &d->seed)});
}

// A reason to refuse the values, or "".
std::string CheckRanges(const Decoded& d) {
  using S = PlaytestService;
  // Compared as int64_t, before Handle narrows to int: 4294967298 is refused here, where a cast to
  // a 32-bit int would make it 2.
  if (d.players && (*d.players < S::kMinPlayers || *d.players > S::kMaxPlayers))
    return "players must be between 2 and 4";
  if (d.games && (*d.games < S::kMinGames || *d.games > S::kMaxGames))
    return "games must be between 1 and 500";
  if (d.seed && *d.seed < 0) return "seed must not be negative";
  return "";
}

}  // namespace

int PlaytestConcurrencyFromEnvironment() {
  return static_cast<int>(settings::Integer("ZELMO_PLAYTEST_CONCURRENCY"));
}

// A concurrency below 1 becomes 1. The pool is built from the corrected concurrency_, which is
// declared before it and so is already set.
PlaytestService::PlaytestService(int concurrency,
                                 playtest::PlaytestSettings settings)
    : concurrency_(concurrency < 1 ? 1 : concurrency),
      settings_(settings),
      pool_(concurrency_, static_cast<size_t>(concurrency_), "playtest") {}

void PlaytestService::Handle(net::HttpRequest req, net::Responder respond) {
  if (auto refusal = RefuseNonPost(req)) {
    respond(std::move(*refusal));
    return;
  }
  Decoded d;
  if (!Decode(req.body, &d)) {
    respond(net::HttpResponse::PlainError(400, "bad request"));
    return;
  }
  if (std::string why = CheckRanges(d); !why.empty()) {
    respond(net::HttpResponse::PlainError(400, why));
    return;
  }
  d.req.players = static_cast<int>(d.players.value_or(kDefaultPlayers));
  d.req.games = static_cast<int>(d.games.value_or(kDefaultGames));
  // An empty current_script counts as absent and leaves the request's field untouched.
  if (!d.current.empty()) d.req.currentScript = std::move(d.current);
  // A given seed, 0 included, is used as it is; without one each request draws its own.
  d.req.seed = d.seed ? static_cast<uint64_t>(*d.seed) : std::random_device{}();

  // Counted from acceptance to answer, so that queued runs count too.
  if (active_.fetch_add(1) >= concurrency_) {
    // fetch_add returned the count before this request: with a concurrency of 2 and two play-tests
    // active it gives 2, so the third takes its increment back and is refused.
    active_.fetch_sub(1);
    metrics::ServerMetrics::Get().CountPlaytestBusy();
    respond(net::HttpResponse::PlainError(503, "server busy"));
    return;
  }
  // Shared by the task and its cancel path; exactly one of them runs.
  auto shared =
      std::make_shared<std::pair<playtest::PlaytestRequest, net::Responder>>(
          std::move(d.req), std::move(respond));
  auto task = [this, shared] {
    auto& [request, answer] = *shared;
    auto start = std::chrono::steady_clock::now();
    Result<playtest::PlaytestReport> r =
        playtest::RunPlaytest(request, settings_);
    metrics::ServerMetrics::Get().ObservePlaytest(
        r.ok(), std::chrono::steady_clock::now() - start);
    // Before the answer goes out, so that a client sending its next request on receipt is not
    // refused because of this finished run.
    active_.fetch_sub(1);
    // A failed run has been timed in the metrics like the others, but it is answered with the
    // runner's message and not logged.
    if (!r.ok()) {
      answer(net::HttpResponse::PlainError(400, r.error().message()));
      return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    LogLine("playtest: " + std::to_string(r->games) + " games in " +
            std::to_string(ms) + " ms, verdict " + r->verdict);
    answer(net::HttpResponse::Json(playtest::EncodePlaytestReport(*r) + "\n"));
  };
  auto cancel = [this, shared] {
    active_.fetch_sub(1);
    shared->second(net::HttpResponse::PlainError(503, "server shutting down"));
  };
  if (!pool_.TryPost(std::move(task), std::move(cancel))) {
    // The pool is stopping (or full, which the count above rules out); the
    // task was dropped without running its cancel path.
    active_.fetch_sub(1);
    // respond was moved into shared, so only the copy in there can still answer.
    shared->second(net::HttpResponse::PlainError(503, "server busy"));
  }
}

void RegisterPlaytestRoute(net::HttpServer& server, PlaytestService& service) {
  server.Handle("/api/playtest",
                [&service](net::HttpRequest req, net::Responder respond) {
                  service.Handle(std::move(req), std::move(respond));
                });
}

}  // namespace zelmo
