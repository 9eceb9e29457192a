#pragma once
// The metrics of the zelmo program, in one process-wide registry that
// "/metrics" writes out. Label values come from fixed lists (message types,
// script hooks, outcomes, phases): no series names a player, a table or a
// key, and hostile input cannot add series.
//
// Thread-safety: everything here may be used from any thread once
// ServerMetrics::Get() has returned (the first call builds the registry).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "metrics/registry.h"

namespace zelmo::metrics {

// Script outcomes by the runtime's code (ScriptFault): no error, timed out,
// over memory, anything else (a thrown error, a throttled or refused call),
// whatever the text says.
enum class ScriptOutcome { kOk, kError, kTimedOut, kOverMemory };
ScriptOutcome ClassifyScriptStatus(const Status& st);
std::string_view OutcomeLabel(ScriptOutcome o);

// Hooks of the rules script, as named in the script; "onPlayed" also covers
// the first card of a deal.
enum class ScriptHook { kCanPlay, kOnPlayed, kOnChoice, kValidate };

// Why a WebSocket connection ended; the first reason decided counts.
enum class CloseReason {
  kPeer,            // the peer closed it or the network failed
  kTooLarge,        // a message over the size bound (1009)
  kMessageTooSlow,  // a message not whole within its time (1008)
  kNoPong,          // no sign of life within the dead time
  kServerBusy,      // the bytes held for clients at their bound (1013)
  kSlowReceiver,    // its send queue passed its bound
  kWriteError,      // a write to it failed
  kShutdown,        // the server stops (1001)
};

class ServerMetrics {
 public:
  static ServerMetrics& Get();

  Registry& registry() { return registry_; }

  // Client message types that get a series of their own; others count as
  // "other" (as do the server's own types, which no client sends).
  static constexpr std::array<std::string_view, 11> kMessageTypes = {
      "create",   "join",   "start",   "draw",  "play",      "choice",
      "set_rule", "rejoin", "add_bot", "leave", "remove_bot"};

  // zelmo_build_info{version} 1; set once at start.
  void SetBuildInfo(std::string_view version);

  void CountMessage(std::string_view type);
  // A move answered with an error (the engine refused it).
  void CountRefusedMove(std::string_view type);
  void ObserveMessageHandling(std::chrono::steady_clock::duration d);
  void ObserveScriptCall(ScriptHook hook, const Status& st,
                         std::chrono::steady_clock::duration d);
  // A generation that ran: "ok" or "error", with its time.
  void ObserveRuleGeneration(bool ok, std::chrono::steady_clock::duration d);
  // One that did not run: "busy" (queue full), "cancelled" (shutdown).
  void CountRuleGeneration(std::string_view outcome);
  // A play-test that ran (ok: it gave a report), with its time; one
  // refused as busy.
  void ObservePlaytest(bool ok, std::chrono::steady_clock::duration d);
  void CountPlaytestBusy();
  void CountDroppedReceiver() { droppedReceivers_.Inc(); }
  // A connection refused for its address's bound on open connections.
  void CountRefusedConnection() { refusedConnections_.Inc(); }
  uint64_t refusedConnections() const { return refusedConnections_.Value(); }

  // A WebSocket handshake that succeeded, and the end of that connection;
  // v: the value of its "v" query parameter ("2": version 2, else 1).
  void CountWsOpen(std::string_view v);
  void CountWsClose(std::string_view v);
  void CountClose(CloseReason reason);
  // One HTTP answer. route: a registered route's path, "static" for the
  // static files, "other" for anything else (never a client's path, so the
  // series stay bounded).
  void CountHttpRequest(std::string_view route, int status);

  void CountTableCreated() { tablesCreated_.Inc(); }
  void CountTableRemoved() { tablesRemoved_.Inc(); }
  // A "rejoin": ok, or refused for an invalid seat token.
  void CountRejoin(bool ok);

  // One transaction of the store's writer: how long its oldest batch waited
  // for the writer, how long the write took, how many tables it wrote, and
  // whether it committed.
  void ObserveStoreTransaction(std::chrono::steady_clock::duration queueWait,
                               std::chrono::steady_clock::duration write,
                               size_t tables, bool ok);
  // The same from the writer's own figures: the steady clock's milliseconds
  // when its oldest batch was handed over (0: not known, no wait counted)
  // and when the write began.
  void ObserveStoreTransaction(int64_t queuedAtMs,
                               std::chrono::steady_clock::time_point began,
                               size_t tables, bool ok);
  // How long a run's frames were held for their store write (at most the
  // stall bound): what a player waits for the store.
  void ObserveStoreHold(std::chrono::steady_clock::duration d);
  // Tasks waiting in a queue of the program ("rules", "script_workers",
  // ...: a fixed name), read through read at each scrape; at start.
  void WatchQueue(std::string queue, std::function<int64_t()> read);

  // Set at scrape time from the hub's counts.
  Gauge& tables(std::string_view phase);  // "waiting", "playing", "ended"
  Gauge& connections() { return connections_; }

 private:
  ServerMetrics();

  Registry registry_;
  Family<Gauge>& buildInfo_;
  Family<Gauge>& tablesByPhase_;
  Gauge& connections_;
  Family<Gauge>& wsOpen_;
  Family<Counter>& wsOpened_;
  Family<Counter>& closes_;
  Counter& refusedConnections_;
  Family<Counter>& http_;
  Family<Counter>& messages_;
  Family<Counter>& refused_;
  Histogram& messageSeconds_;
  Family<Counter>& scriptCalls_;
  Family<Histogram>& scriptSeconds_;
  Family<Counter>& ruleGenerations_;
  Histogram& ruleGenerationSeconds_;
  Family<Counter>& playtests_;
  Histogram& playtestSeconds_;
  Counter& droppedReceivers_;
  Counter& tablesCreated_;
  Counter& tablesRemoved_;
  Family<Counter>& rejoins_;
  Family<Counter>& storeTransactions_;
  Counter& storeTablesWritten_;
  Histogram& storeQueueSeconds_;
  Histogram& storeWriteSeconds_;
  Counter& storeWriteErrors_;
  Histogram& storeHoldSeconds_;

  // Looked up once: the hot paths index these.
  std::array<Counter*, kMessageTypes.size() + 1> messageByType_{};
  std::array<Counter*, kMessageTypes.size() + 1> refusedByType_{};
  std::array<std::array<Counter*, 4>, 4> scriptByHookOutcome_{};
  std::array<Histogram*, 4> scriptSecondsByHook_{};
  std::array<Counter*, 8> closesByReason_{};

  Mutex queuesMu_;
  std::vector<std::pair<std::string, std::function<int64_t()>>> queues_
      GUARDED_BY(queuesMu_);
};

}  // namespace zelmo::metrics
