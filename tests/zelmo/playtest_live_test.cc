// The real zelmo program: play-tests run beside live tables without
// holding them up.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "script/script_runtime.h"
#include "support/child_process.h"
#include "support/http_test_client.h"
#include "support/ports.h"
#include "support/ws_test_client.h"

namespace zelmo {
namespace {

namespace zt = zelmo::testutil;
using namespace std::chrono_literals;

// The frame's "type", and its "message" for an error.
std::pair<std::string, std::string> TypeOf(const std::string& frame) {
  // Members that are missing or not strings become "", and a frame that is no object gets a type
  // no check expects, so a bad or absent frame fails a comparison instead of making at() throw.
  auto v = ParseJson(frame);
  if (!v.ok() || !v->is_object()) return {"<not JSON>", ""};
  const auto& o = v->as_object();
  std::string type = o.contains("type") && o.at("type").is_string()
                         ? std::string(o.at("type").as_string())
                         : "";
  std::string message = o.contains("message") && o.at("message").is_string()
                            ? std::string(o.at("message").as_string())
                            : "";
  return {type, message};
}

// While two long play-tests run (the most allowed at once), a table's
// request round trip stays short: the play-tests have threads of their own.
TEST(PlaytestLive, LiveTablesAreNotHeldUp) {
  uint16_t port = zt::FreePort();
  zt::ChildSpec spec;
  spec.program = ZELMO_BINARY_DIR "/src/zelmo/zelmo";
  // Two places, so that both play-tests below are accepted, each with up to 3 seconds to run.
  spec.env_set = {{"PORT", std::to_string(port)},
                  {"ZELMO_PLAYTEST_WALL_MS", "3000"},
                  {"ZELMO_PLAYTEST_CONCURRENCY", "2"}};
  // Values inherited from the environment of the test run must not reach the child.
  spec.env_unset = {"APP_PORT", "OPENROUTER_API_KEY"};
  spec.working_dir = ZELMO_SOURCE_DIR;
  auto child = zt::ChildProcess::Start(spec);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // A started process is not yet a listening one; connecting straight away could be refused.
  ASSERT_TRUE(zt::WaitForPort(port, 10s));

  zt::WsTestClient ws;
  ASSERT_TRUE(ws.Connect(port).ok());
  ASSERT_TRUE(ws.SendText(R"({"type":"create"})").ok());
  auto created = ws.Receive(5s);
  ASSERT_TRUE(created.has_value());
  auto v = ParseJson(*created);
  ASSERT_TRUE(v.ok());
  std::string id(v->at("game_id").as_string());
  std::string join = R"({"type":"join","game_id":)";
  AppendJsonString(join, id);
  join += R"(,"player_id":"p1","player_name":"Ann"})";
  ASSERT_TRUE(ws.SendText(join).ok());
  ASSERT_EQ(TypeOf(ws.Receive(5s).value_or("")).first, "update");

  // Every canPlay call spins for 2 ms: each run lasts its whole wall time.
  std::string script(StandardRulesScript);
  // Must match the text in StandardRulesScript exactly, newline included, as the loop is inserted
  // right behind it.
  const std::string head = "function canPlay(cards, topCard, state) {\n";
  script.insert(script.find(head) + head.size(),
                "var until = Date.now() + 2; while (Date.now() < until) {}\n");
  // 500 is the most games the route accepts, so that time and not the number of games ends the
  // run.
  std::string body = R"({"games":500,"script":)";
  AppendJsonString(body, script);
  body += "}";
  std::vector<std::future<Result<zt::HttpReply>>> runs;
  for (int i = 0; i < 2; ++i) {
    // Each blocking request gets a thread of its own, leaving this one free to time the table. The
    // port and body are copied into it.
    runs.push_back(std::async(std::launch::async, [port, body] {
      return zt::HttpRequest(port, "POST", "/api/playtest", body, {}, 20s);
    }));
  }
  std::this_thread::sleep_for(200ms);  // both are running now

  // With Ann alone at the table, start is refused every time, so the same request can be repeated
  // without changing the game.
  std::string start = R"({"type":"start","game_id":)";
  AppendJsonString(start, id);
  start += "}";
  auto slowest = 0ms;
  // Twenty pauses of 100 ms after the 200 ms above put the last request at about 2.2 s, inside the
  // 3 s of the play-tests.
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ws.SendText(start).ok());
    auto [type, message] = TypeOf(ws.Receive(5s).value_or(""));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(type, "error");
    EXPECT_EQ(message, "not enough players");
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(100ms);
  }
  // A request held until the play-tests end would take up to 2.8 s, far beyond this bound, while
  // an ordinary delay on a busy machine stays below it.
  EXPECT_LT(slowest, 500ms);

  for (auto& run : runs) {
    Result<zt::HttpReply> r = run.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    auto report = ParseJson(r->body);
    ASSERT_TRUE(report.ok());
    // Confirms that the runs used up their wall time; had they ended early, the round trips would
    // have been measured on an idle server.
    EXPECT_TRUE(report->at("time_limited").as_bool()) << r->body;
  }
  std::printf("slowest table round trip during two play-tests: %lld ms\n",
              static_cast<long long>(slowest.count()));
}

}  // namespace
}  // namespace zelmo
