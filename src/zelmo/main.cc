// The zelmo server: the hub with its rules threads, the HTTP routes, and
// the listener. There is no orderly shutdown: the process ends when the
// listener fails (fatal log, exit status 1) or is killed, so the hub, and
// the JavaScript engines behind its tables, are never torn down.

#include <sched.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/ids.h"
#include "common/log.h"
#include "hub/hub.h"
#include "hub/hub_limits.h"
#include "hub/hub_thread.h"
#include "net/http_server.h"
#include "net/server_settings.h"
#include "script/engine_pool.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/playtest_route.h"

namespace {

// The CPUs this process may run on, at least 1.
int AllowedCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

int main() {
  using namespace zelmo;

  if (Status s = LoadInstanceSlot(); !s.ok()) LogFatal(s.message());
  // K rules threads: every table lives on one of them, with its scripts.
  const int rulesThreads = static_cast<int>(std::min<long>(
      16, hub::EnvPositive("ZELMO_RULES_THREADS", AllowedCpus())));
  std::vector<std::unique_ptr<hub::RulesThread>> threads;
  std::vector<hub::ShardRunner*> runners;
  for (int i = 0; i < rulesThreads; ++i) {
    threads.push_back(std::make_unique<hub::RulesThread>());
    runners.push_back(threads.back().get());
  }
  // "set_rule" scripts are compiled and checked here, off the rules
  // threads; past the queue bound the sender is told the server is busy.
  EnginePool scriptWorkers(
      static_cast<int>(hub::EnvPositive("ZELMO_SCRIPT_WORKERS", 2)), 64);
  auto h = std::make_unique<hub::Hub>(
      runners,
      [&scriptWorkers](std::function<void()> task) {
        return scriptWorkers.TryPost(std::move(task));
      },
      hub::HubLimits::FromEnv());
  // Bots, away players and idle tables, on each table's rules thread.
  h->EnableTimers(hub::SeatSettings::FromEnv());
  RuleGenerationService ruleGeneration;
  PlaytestService playtests;

  net::ServerOptions options;
  options.static_root = "./web/static";
  options.upgrade_log_prefix = "ws upgrade:";
  options.io_threads = 0;  // from the CPU affinity, at most 4
  options = net::WithEnvironmentSettings(options);  // ZELMO_WS_PING_MS, ...
  // A connection's next frame is read only while fewer than this many of
  // its messages wait for their shard.
  options.max_messages_in_flight =
      static_cast<size_t>(hub::EnvPositive("ZELMO_WS_MAX_IN_FLIGHT", 8));
  net::HttpServer server(options);

  server.HandleWebSocket("/ws", h->HandleWS());
  server.Handle("/api/script", [&h](net::HttpRequest r, net::Responder w) {
    h->HandleGetScript(r, w);
  });
  RegisterGenerateRuleRoute(server, ruleGeneration);
  RegisterPlaytestRoute(server, playtests);

  std::string addr = hub::serverAddr();
  LogLine("Server starting on " + addr);
  if (Status s = server.Listen(addr); !s.ok()) {
    LogFatal("ListenAndServe:" + s.message());
  }
  Status s = server.Run();
  LogFatal("ListenAndServe:" + s.message());
}
