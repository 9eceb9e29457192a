#include "metrics/server_metrics.h"

#include <string>

namespace zelmo::metrics {
namespace {

constexpr std::array<std::string_view, 4> kHookNames = {"canPlay", "onPlayed",
                                                        "onChoice", "validate"};
constexpr std::array<std::string_view, 4> kOutcomeNames = {
    "ok", "error", "timed_out", "over_memory"};

size_t MessageIndex(std::string_view type) {
  for (size_t i = 0; i < ServerMetrics::kMessageTypes.size(); ++i) {
    if (ServerMetrics::kMessageTypes[i] == type) return i;
  }
  return ServerMetrics::kMessageTypes.size();  // "other"
}

std::string MessageLabel(size_t i) {
  return i < ServerMetrics::kMessageTypes.size()
             ? std::string(ServerMetrics::kMessageTypes[i])
             : "other";
}

}  // namespace

ScriptOutcome ClassifyScriptStatus(const Status& st) {
  if (st.ok()) return ScriptOutcome::kOk;
  const std::string& m = st.message();
  // The runtime's texts, possibly behind a prefix ("script compile error:").
  if (m.find("script timed out after ") != std::string::npos)
    return ScriptOutcome::kTimedOut;
  if (m.find("script exceeded memory limit") != std::string::npos)
    return ScriptOutcome::kOverMemory;
  return ScriptOutcome::kError;
}

std::string_view OutcomeLabel(ScriptOutcome o) {
  return kOutcomeNames[static_cast<size_t>(o)];
}

ServerMetrics& ServerMetrics::Get() {
  // Never destroyed: threads may still count while the process exits.
  static ServerMetrics* m = new ServerMetrics();
  return *m;
}

ServerMetrics::ServerMetrics()
    : tablesByPhase_(registry_.AddGauge(
          "zelmo_tables", "Tables held by this process, by phase.", {"phase"})),
      connections_(
          registry_.AddGauge("zelmo_connections", "Open WebSocket connections.")
              .Get()),
      messages_(registry_.AddCounter("zelmo_messages_total",
                                     "Client messages handled, by type.",
                                     {"type"})),
      refused_(registry_.AddCounter(
          "zelmo_refused_moves_total",
          "Messages answered with an error by the game, by type.", {"type"})),
      messageSeconds_(registry_
                          .AddHistogram("zelmo_message_handling_seconds",
                                        "Time to handle one client message, "
                                        "store write excluded.",
                                        FastCallBuckets())
                          .Get()),
      scriptCalls_(
          registry_.AddCounter("zelmo_script_calls_total",
                               "Calls into rules scripts, by hook and outcome.",
                               {"hook", "outcome"})),
      scriptSeconds_(registry_.AddHistogram("zelmo_script_call_seconds",
                                            "Time of one rules-script call.",
                                            FastCallBuckets(), {"hook"})),
      ruleGenerations_(registry_.AddCounter(
          "zelmo_rule_generations_total",
          "Rule generation requests, by outcome.", {"outcome"})),
      ruleGenerationSeconds_(registry_
                                 .AddHistogram("zelmo_rule_generation_seconds",
                                               "Time of one rule generation.",
                                               SlowCallBuckets())
                                 .Get()),
      droppedReceivers_(registry_
                            .AddCounter("zelmo_dropped_slow_receivers_total",
                                        "Connections closed because they "
                                        "stopped reading their messages.")
                            .Get()),
      refusedConnections_(
          registry_
              .AddCounter("zelmo_refused_connections_total",
                          "Connections refused for too many open "
                          "connections from their client address.")
              .Get()),
      storeWriteSeconds_(registry_
                             .AddHistogram("zelmo_store_write_seconds",
                                           "Time of one store transaction.",
                                           FastCallBuckets())
                             .Get()),
      storeWriteErrors_(registry_
                            .AddCounter("zelmo_store_write_errors_total",
                                        "Store transactions that failed.")
                            .Get()) {
  for (std::string_view phase : {"waiting", "playing", "ended"}) {
    tablesByPhase_.With({std::string(phase)});
  }
  for (size_t i = 0; i <= kMessageTypes.size(); ++i) {
    messageByType_[i] = &messages_.With({MessageLabel(i)});
    refusedByType_[i] = &refused_.With({MessageLabel(i)});
  }
  for (size_t h = 0; h < kHookNames.size(); ++h) {
    std::string hook(kHookNames[h]);
    scriptSecondsByHook_[h] = &scriptSeconds_.With({hook});
    for (size_t o = 0; o < kOutcomeNames.size(); ++o) {
      scriptByHookOutcome_[h][o] =
          &scriptCalls_.With({hook, std::string(kOutcomeNames[o])});
    }
  }
  for (std::string_view o : {"ok", "error", "busy", "cancelled"}) {
    ruleGenerations_.With({std::string(o)});
  }
}

void ServerMetrics::CountMessage(std::string_view type) {
  messageByType_[MessageIndex(type)]->Inc();
}

void ServerMetrics::CountRefusedMove(std::string_view type) {
  refusedByType_[MessageIndex(type)]->Inc();
}

void ServerMetrics::ObserveMessageHandling(
    std::chrono::steady_clock::duration d) {
  messageSeconds_.ObserveSeconds(d);
}

void ServerMetrics::ObserveScriptCall(ScriptHook hook, const Status& st,
                                      std::chrono::steady_clock::duration d) {
  auto h = static_cast<size_t>(hook);
  auto o = static_cast<size_t>(ClassifyScriptStatus(st));
  scriptByHookOutcome_[h][o]->Inc();
  scriptSecondsByHook_[h]->ObserveSeconds(d);
}

void ServerMetrics::ObserveRuleGeneration(
    bool ok, std::chrono::steady_clock::duration d) {
  CountRuleGeneration(ok ? "ok" : "error");
  ruleGenerationSeconds_.ObserveSeconds(d);
}

void ServerMetrics::CountRuleGeneration(std::string_view outcome) {
  ruleGenerations_.With({std::string(outcome)}).Inc();
}

void ServerMetrics::ObserveStoreWrite(const Status& st,
                                      std::chrono::steady_clock::duration d) {
  storeWriteSeconds_.ObserveSeconds(d);
  if (!st.ok()) storeWriteErrors_.Inc();
}

Gauge& ServerMetrics::tables(std::string_view phase) {
  return tablesByPhase_.With({std::string(phase)});
}

}  // namespace zelmo::metrics
