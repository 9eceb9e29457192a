// The zelmo server: the hub with its rules threads, the HTTP routes, and
// the listener. With ZELMO_DB set, tables live in that SQLite file and
// come back after a restart. SIGTERM or SIGINT stops the server in order
// (see Shutdown), SIGHUP is logged and ignored; a listener failure ends it
// with a fatal log line. --help and --version print and exit.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/thread_name.h"
#include "hub/hub.h"
#include "hub/hub_limits.h"
#include "hub/rules_thread.h"
#include "metrics/health.h"
#include "net/http_server.h"
#include "net/server_settings.h"
#include "script/engine_pool.h"
#include "store/table_store.h"
#include "zelmo/features_route.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/ops_routes.h"
#include "zelmo/pending_replies.h"
#include "zelmo/playtest_route.h"
#include "zelmo/program_metrics.h"
#include "zelmo/recipes_route.h"
#include "zelmo/script_call_metrics.h"
#include "zelmo/shutdown_signals.h"

#ifndef ZELMO_VERSION
#define ZELMO_VERSION "unknown"
#endif

extern char** environ;

namespace {

using namespace zelmo;

constexpr char kUsage[] =
    "Usage: zelmo [--help | --version]\n"
    "\n"
    "The Zelmo card-game server: the browser client from ./web/static (run\n"
    "it from the repository root), the game on /ws, and its HTTP routes.\n"
    "SIGTERM or SIGINT stops it in order; SIGHUP is logged and ignored.\n"
    "\n";

// The command line: --help and --version print to stdout and exit 0
// without starting anything (the first one given wins); any other argument
// exits 2.
void HandleArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--help" && arg != "-h" && arg != "--version") {
      std::fprintf(stderr,
                   "zelmo: unknown argument \"%s\"; zelmo --help lists the "
                   "arguments and settings\n",
                   argv[i]);
      std::exit(2);
    }
  }
  if (argc < 2) return;
  if (std::string_view(argv[1]) == "--version") {
    std::fputs("zelmo " ZELMO_VERSION "\n", stdout);
  } else {
    std::fputs(kUsage, stdout);
    std::fputs(settings::Help().c_str(), stdout);
  }
  std::exit(0);
}

// Every setting is checked before anything reads one: a bad value stops
// the program here, one line per problem, before it listens.
void CheckSettingsOrExit() {
  const std::vector<std::string> problems = settings::Check();
  if (!problems.empty()) {
    for (size_t i = 0; i + 1 < problems.size(); ++i) LogLine(problems[i]);
    LogFatal(problems.back());
  }
  for (const std::string& name : settings::UnknownNames(environ))
    LogLine(name + ": not a setting of zelmo, ignored");
  LogLine(settings::InForce());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and
  // only the waiting thread below ever receives the stop signals; before
  // any output, so that a closed stdout or stderr is no fatal signal.
  SetUpServiceSignals();
  // The process's name: ps, pgrep and the kill of a service manager find
  // the program by its main thread's name.
  SetCurrentThreadName("zelmo");
  HandleArguments(argc, argv);
  CheckSettingsOrExit();
  SetLogRepeatWindow(settings::Millis("ZELMO_LOG_REPEAT_MS"));
  // Every table's script calls, counted in the metrics.
  static ScriptCallMetrics scriptCallMetrics;
  SetScriptCallObserver(&scriptCallMetrics);

  // ZELMO_INSTANCE and ZELMO_INSTANCES: the ids this instance may mint.
  if (Status s = LoadInstanceSlot(); !s.ok()) LogFatal(s.message());

  // Opened (and its schema checked) before anything listens: a file this
  // program cannot use stops it here, untouched.
  std::unique_ptr<store::TableStore> tableStore;
  if (std::string path = EnvString("ZELMO_DB"); !path.empty()) {
    auto opened = store::TableStore::Open(path);
    if (!opened.ok()) LogFatal(opened.error().message());
    tableStore = std::move(opened).value();
  }

  // K rules threads: every table lives on one of them, with its scripts,
  // and so do the sockets of the connections that name it (below).
  const int rulesThreads =
      static_cast<int>(settings::Integer("ZELMO_RULES_THREADS"));
  std::vector<std::unique_ptr<hub::RulesThread>> threads;
  std::vector<hub::ShardRunner*> runners;
  for (int i = 0; i < rulesThreads; ++i) {
    threads.push_back(std::make_unique<hub::RulesThread>(i, true));
    runners.push_back(threads.back().get());
  }
  // "set_rule" scripts are compiled and checked here, off the rules
  // threads; past the queue bound the sender is told the server is busy.
  EnginePool scriptWorkers(
      static_cast<int>(settings::Integer("ZELMO_SCRIPT_WORKERS")), 64);
  auto h = std::make_unique<hub::Hub>(
      runners,
      [&scriptWorkers](std::function<void()> task) {
        return scriptWorkers.TryPost(std::move(task));
      },
      hub::HubLimits::FromEnv());
  if (tableStore) {
    h->EnableStore(tableStore.get());
    for (int i = 0; i < rulesThreads; ++i) {
      hub::Hub* hp = h.get();
      threads[i]->SetRunHooks([hp, i] { hp->BeginRun(i); },
                              [hp, i] { hp->EndRun(i); });
    }
  }
  // Bots, away players and idle tables, on each table's rules thread; after
  // the run hooks and the restored tables are in place, so that the first
  // timer finds them.
  h->EnableTimers(hub::SeatSettings::FromEnv());

  PendingReplies pendingGenerations;
  RuleGenerationService ruleGeneration(
      MeasuredRuleGenerator(rulegen::GenerateRule));
  PlaytestService playtests;
  RecipeService recipes;
  WatchProgram(
      {&threads, &scriptWorkers, &ruleGeneration, &playtests, &recipes},
      ZELMO_VERSION);

  net::ServerOptions options;
  options.static_root = "./web/static";
  options.upgrade_log_prefix = "ws upgrade:";
  options.io_threads = 0;  // from the CPU affinity, at most 4
  options = net::WithEnvironmentSettings(options);  // ZELMO_WS_PING_MS, ...
  // A connection's next frame is read only while fewer than this many of
  // its messages wait for their shard.
  options.max_messages_in_flight =
      static_cast<size_t>(settings::Integer("ZELMO_WS_MAX_IN_FLIGHT"));
  net::HttpServer server(options);

  // "/healthz" answers 503 unless serving; WebSocket messages wait while
  // the tables load.
  std::atomic<ServicePhase> phase{ServicePhase::kStarting};
  ConnectionCounter connections(&phase);
  net::WsCallbacks ws = connections.Wrap(h->HandleWS());
  // "/ws?game=ID" lives on the rules thread of table ID from its upgrade
  // on: its moves are read, handled and answered there, with no hop. Any
  // other connection, and any id that names no possible table, stays on
  // the I/O threads; either way each message goes to its table's shard.
  ws.home = [hp = h.get(), &threads](const auto& query) {
    std::shared_ptr<boost::asio::io_context> home;
    for (const auto& [key, value] : query) {
      if (key != "game") continue;
      if (const int shard = hp->shardOf(value); shard >= 0)
        home = threads[static_cast<size_t>(shard)]->io();
      break;  // the first value counts
    }
    return home;
  };
  server.HandleWebSocket("/ws", std::move(ws));
  server.Handle("/api/script", [&h](net::HttpRequest r, net::Responder w) {
    h->HandleGetScript(r, w);
  });
  RegisterTrackedGenerateRuleRoute(server, ruleGeneration, pendingGenerations);
  RegisterPlaytestRoute(server, playtests);
  RegisterRecipeRoutes(server, recipes);
  RegisterFeaturesRoute(server);
  RegisterOpsRoutes(server, OpsContext{h.get(), &connections, tableStore.get(),
                                       CurrentInstanceSlot().index, &phase});

  std::string addr = hub::serverAddr();
  LogLine("Server starting on " + addr);
  if (Status s = server.Listen(addr); !s.ok()) {
    LogFatal("ListenAndServe:" + s.message());
  }
  std::atomic<bool> stopping{false};
  std::thread serving([&server, &stopping] {
    SetCurrentThreadName("serve");
    Status s = server.Run();
    if (!stopping) LogFatal("ListenAndServe:" + s.message());
  });
  serving.detach();
  if (tableStore) {
    auto records = tableStore->LoadAll();
    if (!records.ok()) LogFatal(records.error().message());
    const size_t n = h->LoadTables(std::move(records).value());
    LogLine("store: " + std::to_string(n) + " tables restored from " +
            tableStore->path());
  }
  connections.SetPhase(ServicePhase::kServing);

  const int sig = WaitForShutdownSignal();
  stopping = true;
  connections.SetPhase(ServicePhase::kStopping);
  LogLine(std::string("Shutting down on ") +
          (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  // Nobody waits for a model's answer past this point.
  pendingGenerations.AnswerAll(
      net::HttpResponse::PlainError(503, "server restarting"));
  // The messages in hand are handled (and, with a store, written) before
  // the connections close, so their updates still reach the clients.
  auto finishInHand = [&] {
    for (auto& t : threads) t->WaitIdle();
    if (tableStore) tableStore->Flush();
  };
  finishInHand();
  // No new connections; every WebSocket gets 1001 after its queued frames
  // (clients come back and rejoin).
  server.Shutdown(1001, "server restarting",
                  settings::Millis("ZELMO_SHUTDOWN_GRACE_MS"));
  // What arrived while closing is handled and written too.
  finishInHand();
  // The log goes into the database file, so a copy of it alone is whole.
  if (tableStore) tableStore->Close();
  LogLine("Shutdown complete");
  // The rest (running generations, engines, the hub) is left to the
  // operating system: everything worth keeping is written.
  std::_Exit(0);
}
