// The zelmo server: one hub for every table, the HTTP routes, and the
// listener. There is no orderly shutdown: the process ends when the
// listener fails (fatal log, exit status 1) or is killed, so the hub, and
// the JavaScript engine behind its tables, is never torn down.

#include <string>

#include "common/log.h"
#include "hub/hub.h"
#include "hub/hub_thread.h"
#include "hub/timer_thread.h"
#include "net/http_server.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/playtest_route.h"

int main() {
  using namespace zelmo;

  std::unique_ptr<hub::Hub> h = hub::NewHub();
  // Every message, and with it every script call, runs on this thread.
  hub::HubThread hubThread;
  // Bots, away players and idle sweeps fall due here and run on hubThread.
  hub::TimerThread timers;
  h->EnableTimers(
      hub::SeatSettings::FromEnv(),
      [&](std::chrono::milliseconds delay, std::function<void()> task) {
        timers.After(delay, [&hubThread, task = std::move(task)] {
          hubThread.Post(task);
        });
      });
  RuleGenerationService ruleGeneration;
  PlaytestService playtests;

  net::ServerOptions options;
  options.static_root = "./web/static";
  options.upgrade_log_prefix = "ws upgrade:";
  options.io_threads = 0;  // from the CPU affinity, at most 4
  net::HttpServer server(options);

  server.HandleWebSocket("/ws",
                         h->HandleWS([&hubThread](std::function<void()> task) {
                           hubThread.Post(std::move(task));
                         }));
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
