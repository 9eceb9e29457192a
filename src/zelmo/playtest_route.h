#pragma once
// The "/api/playtest" endpoint: plays a candidate rules script with bots
// and answers with the report (see playtest/playtest_runner.h). Request
// checks are answered on the caller's thread; the play-test runs on a
// worker of its own engine pool, never on a rules thread.
//
// Bounds: the same body cap as "/api/generate-rule"; at most `concurrency`
// play-tests at once (running or about to run), any more get 503 "server
// busy"; each run is bounded by its PlaytestSettings.

#include <atomic>

#include "net/http_server.h"
#include "playtest/playtest_runner.h"
#include "script/engine_pool.h"

namespace zelmo {

// ZELMO_PLAYTEST_CONCURRENCY when a positive integer, else 2.
int PlaytestConcurrencyFromEnvironment();

// Thread-safety: Handle may be called from any thread; the count of
// play-tests is atomic, the settings are constant.
class PlaytestService {
 public:
  static constexpr int kMinPlayers = 2, kMaxPlayers = 4, kDefaultPlayers = 3;
  static constexpr int kMinGames = 1, kMaxGames = 500, kDefaultGames = 200;

  explicit PlaytestService(
      int concurrency = PlaytestConcurrencyFromEnvironment(),
      playtest::PlaytestSettings settings =
          playtest::SettingsFromEnvironment());
  // Answers play-tests not yet started with 503 "server shutting down" and
  // waits for the running ones.
  ~PlaytestService() = default;
  PlaytestService(const PlaytestService&) = delete;
  PlaytestService& operator=(const PlaytestService&) = delete;

  // Returns at once; `respond` is called exactly once, here or later from
  // a worker thread.
  void Handle(net::HttpRequest req, net::Responder respond);
  // Play-tests waiting for a worker.
  size_t Waiting() { return pool_.Waiting(); }

 private:
  const int concurrency_;
  const playtest::PlaytestSettings settings_;
  std::atomic<int> active_{0};  // accepted and not yet answered
  EnginePool pool_;             // last: its workers use the fields above
};

// Registers service.Handle on "/api/playtest". The service must outlive
// the server.
void RegisterPlaytestRoute(net::HttpServer& server, PlaytestService& service);

}  // namespace zelmo
