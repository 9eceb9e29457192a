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
#include <string_view>

#include "common/error.h"
#include "metrics/registry.h"

namespace zelmo::metrics {

// Script outcomes as the runtime reports them: no error, "script timed out
// after ...", "script exceeded memory limit", anything else.
enum class ScriptOutcome { kOk, kError, kTimedOut, kOverMemory };
ScriptOutcome ClassifyScriptStatus(const Status& st);
std::string_view OutcomeLabel(ScriptOutcome o);

// Hooks of the rules script, as named in the script; "onPlayed" also covers
// the first card of a deal.
enum class ScriptHook { kCanPlay, kOnPlayed, kOnChoice, kValidate };

class ServerMetrics {
 public:
  static ServerMetrics& Get();

  Registry& registry() { return registry_; }

  // Client message types that get a series of their own; others count as
  // "other".
  static constexpr std::array<std::string_view, 11> kMessageTypes = {
      "create",   "join", "start",  "draw",    "play",    "choice",
      "set_rule", "seat", "rejoin", "add_bot", "presence"};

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
  void CountDroppedReceiver() { droppedReceivers_.Inc(); }
  // A connection refused for its address's bound on open connections.
  void CountRefusedConnection() { refusedConnections_.Inc(); }
  uint64_t refusedConnections() const { return refusedConnections_.Value(); }
  void ObserveStoreWrite(const Status& st,
                         std::chrono::steady_clock::duration d);

  // Set at scrape time from the hub's counts.
  Gauge& tables(std::string_view phase);  // "waiting", "playing", "ended"
  Gauge& connections() { return connections_; }

 private:
  ServerMetrics();

  Registry registry_;
  Family<Gauge>& tablesByPhase_;
  Gauge& connections_;
  Family<Counter>& messages_;
  Family<Counter>& refused_;
  Histogram& messageSeconds_;
  Family<Counter>& scriptCalls_;
  Family<Histogram>& scriptSeconds_;
  Family<Counter>& ruleGenerations_;
  Histogram& ruleGenerationSeconds_;
  Counter& droppedReceivers_;
  Counter& refusedConnections_;
  Histogram& storeWriteSeconds_;
  Counter& storeWriteErrors_;

  // Looked up once: the hot paths index these.
  std::array<Counter*, kMessageTypes.size() + 1> messageByType_{};
  std::array<Counter*, kMessageTypes.size() + 1> refusedByType_{};
  std::array<std::array<Counter*, 4>, 4> scriptByHookOutcome_{};
  std::array<Histogram*, 4> scriptSecondsByHook_{};
};

}  // namespace zelmo::metrics
