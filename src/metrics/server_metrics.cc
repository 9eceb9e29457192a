/*
 * Builds the process-wide set of server metrics and records events into it. The constructor
 * registers the families, then creates the series whose labels are known, so they show as zero
 * before their first event. Recording methods turn an event into label values or an array index
 * and update the series found there. Message types, close reasons and script calls use cached
 * pointers, while the other labelled counts go through With() and its mutex. Queue lengths are
 * pulled by callbacks when the registry is written.
 */
#include "metrics/server_metrics.h"

#include <string>

#include "metrics/process_metrics.h"
#include "script/script_runtime.h"

namespace zelmo::metrics {
namespace {

// In the order of ScriptHook, whose values index this array and the per-hook pointers.
constexpr std::array<std::string_view, 4> kHookNames = {"canPlay", "onPlayed",
                                                        "onChoice", "validate"};
// In the order of ScriptOutcome; OutcomeLabel and the constructor rely on it.
constexpr std::array<std::string_view, 4> kOutcomeNames = {
    "ok", "error", "timed_out", "over_memory"};
// In the order of CloseReason.
constexpr std::array<std::string_view, 8> kCloseReasons = {
    "peer",        "too_large",     "message_too_slow", "no_pong",
    "server_busy", "slow_receiver", "write_error",      "shutdown"};

// Anything but exactly "2", an empty string included, counts as v1, so the label has two possible
// values whatever the client sent.
std::string ProtocolLabel(std::string_view v) { return v == "2" ? "v2" : "v1"; }

// Gives the slot of a type in the cached arrays: "start" is 2, and an unlisted type gets 11, one
// past the list. The arrays have one more element than kMessageTypes to hold that slot.
size_t MessageIndex(std::string_view type) {
  for (size_t i = 0; i < ServerMetrics::kMessageTypes.size(); ++i) {
    if (ServerMetrics::kMessageTypes[i] == type) return i;
  }
  return ServerMetrics::kMessageTypes.size();  // "other"
}

// The reverse of MessageIndex, used by the constructor to label each slot, so both must treat the
// slot past the end as "other".
std::string MessageLabel(size_t i) {
  return i < ServerMetrics::kMessageTypes.size()
             ? std::string(ServerMetrics::kMessageTypes[i])
             : "other";
}

}  // namespace

ScriptOutcome ClassifyScriptStatus(const Status& st) {
  if (st.ok()) return ScriptOutcome::kOk;
  // By the runtime's code only: a script can throw any text.
  switch (ScriptFaultOf(st)) {
    case ScriptFault::kTimedOut:
      return ScriptOutcome::kTimedOut;
    case ScriptFault::kOverMemory:
      return ScriptOutcome::kOverMemory;
    case ScriptFault::kNone:  // an error of no script fault: not ours
    case ScriptFault::kThrew:
    case ScriptFault::kThrottled:
    case ScriptFault::kRefused:
    case ScriptFault::kNoEngine:
      break;
  }
  return ScriptOutcome::kError;
}

// The view points into a string literal, so it may be kept for as long as the program runs.
std::string_view OutcomeLabel(ScriptOutcome o) {
  return kOutcomeNames[static_cast<size_t>(o)];
}

// The language runs a local static's initializer once, even when several threads arrive together;
// the others wait until it is done.
ServerMetrics& ServerMetrics::Get() {
  // Never destroyed: threads may still count while the process exits.
  static ServerMetrics* m = new ServerMetrics();
  return *m;
}

// registry_ is declared before the references, so it exists when they are bound; moving it below
// them would break this. Members ending in .Get() hold the single series of a family without
// labels, and the others hold the family and pick a series per event. Members are initialized in
// declaration order, which therefore also sets the order of these families in the output.
ServerMetrics::ServerMetrics()
    : buildInfo_(registry_.AddGauge(
          "zelmo_build_info",
          "Always 1; its label is the version the program was built from.",
          {"version"})),
      tablesByPhase_(registry_.AddGauge(
          "zelmo_tables", "Tables held by this process, by phase.", {"phase"})),
      connections_(registry_
                       .AddGauge("zelmo_connections",
                                 "Open WebSocket connections that have sent "
                                 "a message.")
                       .Get()),
      wsOpen_(registry_.AddGauge(
          "zelmo_ws_connections",
          "Open WebSocket connections, by protocol version.", {"protocol"})),
      wsOpened_(registry_.AddCounter(
          "zelmo_ws_connections_opened_total",
          "WebSocket handshakes that succeeded, by protocol version.",
          {"protocol"})),
      closes_(registry_.AddCounter("zelmo_ws_closes_total",
                                   "WebSocket connections ended, by reason.",
                                   {"reason"})),
      refusedConnections_(
          registry_
              .AddCounter("zelmo_refused_connections_total",
                          "Connections refused for too many open "
                          "connections from their client address.")
              .Get()),
      http_(registry_.AddCounter("zelmo_http_requests_total",
                                 "HTTP answers, by route and status.",
                                 {"route", "status"})),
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
      playtests_(registry_.AddCounter("zelmo_playtests_total",
                                      "Play-test requests, by outcome.",
                                      {"outcome"})),
      playtestSeconds_(registry_
                           .AddHistogram("zelmo_playtest_seconds",
                                         "Time of one play-test that ran.",
                                         SlowCallBuckets())
                           .Get()),
      droppedReceivers_(registry_
                            .AddCounter("zelmo_dropped_slow_receivers_total",
                                        "Connections closed because they "
                                        "stopped reading their messages.")
                            .Get()),
      tablesCreated_(registry_
                         .AddCounter("zelmo_tables_created_total",
                                     "Tables created by a \"create\".")
                         .Get()),
      tablesRemoved_(registry_
                         .AddCounter("zelmo_tables_removed_total",
                                     "Tables removed after standing idle.")
                         .Get()),
      rejoins_(registry_.AddCounter(
          "zelmo_rejoins_total",
          "Rejoins of a seat, by outcome (\"invalid_token\": refused).",
          {"outcome"})),
      storeTransactions_(registry_.AddCounter(
          "zelmo_store_transactions_total",
          "Transactions of the store's writer, by outcome.", {"outcome"})),
      storeTablesWritten_(registry_
                              .AddCounter("zelmo_store_tables_written_total",
                                          "Table states and deletions in the "
                                          "store's transactions.")
                              .Get()),
      storeQueueSeconds_(
          registry_
              .AddHistogram("zelmo_store_queue_wait_seconds",
                            "Time the oldest batch of a transaction waited "
                            "for the store's writer.",
                            StoreBuckets())
              .Get()),
      storeWriteSeconds_(registry_
                             .AddHistogram("zelmo_store_write_seconds",
                                           "Time of one store transaction, "
                                           "its queue wait excluded.",
                                           StoreBuckets())
                             .Get()),
      storeWriteErrors_(registry_
                            .AddCounter("zelmo_store_write_errors_total",
                                        "Store transactions that failed.")
                            .Get()),
      storeHoldSeconds_(registry_
                            .AddHistogram("zelmo_store_hold_seconds",
                                          "Time a run's frames were held for "
                                          "their store write.",
                                          StoreBuckets())
                            .Get()) {
  AddProcessMetrics(registry_);
  // Registered once for all queues: the callback goes through queues_ at each write, so a queue
  // added later by WatchQueue shows up without a new family. Capturing this is fine because the
  // object is never destroyed.
  registry_.AddRead("zelmo_queued_tasks",
                    "Tasks waiting in a queue of the program.", "gauge",
                    {"queue"}, [this] {
                      ReadFamily::Samples out;
                      // Held while each queue's read runs, so such a function must not call
                      // WatchQueue. At this point the registry's mutex is held too, which makes
                      // the order registry first, then queuesMu_.
                      MutexLock lock(&queuesMu_);
                      for (const auto& [name, read] : queues_)
                        out.push_back({{name}, static_cast<double>(read())});
                      return out;
                    });
  // With() creates a series on first use, so calling it and dropping the result is enough to make
  // the series appear with value 0. The same is done for the other fixed labels below.
  for (std::string_view phase : {"waiting", "playing", "ended"}) {
    tablesByPhase_.With({std::string(phase)});
  }
  for (std::string_view v : {"v1", "v2"}) {
    wsOpen_.With({std::string(v)});
    wsOpened_.With({std::string(v)});
  }
  for (size_t r = 0; r < kCloseReasons.size(); ++r) {
    // The pointer can be kept because the family owns each metric through a unique_ptr and has no
    // way to remove one.
    closesByReason_[r] = &closes_.With({std::string(kCloseReasons[r])});
  }
  // The bound is inclusive to fill the "other" slot too. Stopping one earlier would leave a null
  // pointer there, and the first unlisted message type would dereference it.
  for (size_t i = 0; i <= kMessageTypes.size(); ++i) {
    messageByType_[i] = &messages_.With({MessageLabel(i)});
    refusedByType_[i] = &refused_.With({MessageLabel(i)});
  }
  for (size_t h = 0; h < kHookNames.size(); ++h) {
    std::string hook(kHookNames[h]);
    scriptSecondsByHook_[h] = &scriptSeconds_.With({hook});
    // Fills 4 hooks by 4 outcomes, 16 counters, each at the index that ObserveScriptCall computes
    // from the two enums.
    for (size_t o = 0; o < kOutcomeNames.size(); ++o) {
      scriptByHookOutcome_[h][o] =
          &scriptCalls_.With({hook, std::string(kOutcomeNames[o])});
    }
  }
  // "ok" and "error" come from ObserveRuleGeneration; the other two are passed to
  // CountRuleGeneration by callers.
  for (std::string_view o : {"ok", "error", "busy", "cancelled"}) {
    ruleGenerations_.With({std::string(o)});
  }
  for (std::string_view o : {"ok", "error", "busy"}) {
    playtests_.With({std::string(o)});
  }
  for (std::string_view o : {"ok", "invalid_token"}) {
    rejoins_.With({std::string(o)});
  }
  for (std::string_view o : {"ok", "error"}) {
    storeTransactions_.With({std::string(o)});
  }
}

// A second call with another version would add a series and leave the old one at 1 as well.
void ServerMetrics::SetBuildInfo(std::string_view version) {
  buildInfo_.With({std::string(version)}).Set(1);
}

// The gauge follows what is open now and the counter only grows: after three opens and one close
// of the same protocol they read 2 and 3.
void ServerMetrics::CountWsOpen(std::string_view v) {
  wsOpen_.With({ProtocolLabel(v)}).Add(1);
  wsOpened_.With({ProtocolLabel(v)}).Inc();
}

// Needs the same v that was given to CountWsOpen. With another one, the first protocol's gauge
// would stay too high and the other's could go below zero.
void ServerMetrics::CountWsClose(std::string_view v) {
  wsOpen_.With({ProtocolLabel(v)}).Add(-1);
}

// The enum value is used as the index without a range check, so a new CloseReason needs its name
// in kCloseReasons and a larger closesByReason_.
void ServerMetrics::CountClose(CloseReason reason) {
  closesByReason_[static_cast<size_t>(reason)]->Inc();
}

// Each new pair of route and status creates a series that is kept from then on: "static" with 200
// and with 404 are two. The number of series is bounded only if the caller's routes are.
void ServerMetrics::CountHttpRequest(std::string_view route, int status) {
  http_.With({std::string(route), std::to_string(status)}).Inc();
}

void ServerMetrics::CountRejoin(bool ok) {
  rejoins_.With({ok ? "ok" : "invalid_token"}).Inc();
}

// Failed runs are timed as well, so the histogram's count is the sum of the "ok" and "error"
// counters.
void ServerMetrics::ObservePlaytest(bool ok,
                                    std::chrono::steady_clock::duration d) {
  playtests_.With({ok ? "ok" : "error"}).Inc();
  playtestSeconds_.ObserveSeconds(d);
}

// Records no time, since nothing ran; a zero would pull the play-test quantiles down.
void ServerMetrics::CountPlaytestBusy() { playtests_.With({"busy"}).Inc(); }

// The table count and both times are recorded whatever the outcome. A failure shows in two places,
// the "error" outcome and the separate error counter.
void ServerMetrics::ObserveStoreTransaction(
    std::chrono::steady_clock::duration queueWait,
    std::chrono::steady_clock::duration write, size_t tables, bool ok) {
  storeTransactions_.With({ok ? "ok" : "error"}).Inc();
  if (!ok) storeWriteErrors_.Inc();
  storeTablesWritten_.Inc(tables);
  storeQueueSeconds_.ObserveSeconds(queueWait);
  storeWriteSeconds_.ObserveSeconds(write);
}

// Derives both durations and passes them to the other overload. The write time ends at the now()
// taken here, so this has to be called right after the write, or later work is counted in it.
void ServerMetrics::ObserveStoreTransaction(
    int64_t queuedAtMs, std::chrono::steady_clock::time_point began,
    size_t tables, bool ok) {
  const auto queued = std::chrono::steady_clock::time_point(
      std::chrono::milliseconds(queuedAtMs));
  // Zero means the time is unknown; subtracting it would give a wait as long as the clock's whole
  // reading. A hand-over later than the start would give a negative wait, so it also counts as
  // none. Otherwise, 5000 ms queued and a start at 5030 ms give 30 ms.
  const auto wait = queuedAtMs == 0 || queued > began
                        ? std::chrono::steady_clock::duration::zero()
                        : began - queued;
  ObserveStoreTransaction(wait, std::chrono::steady_clock::now() - began,
                          tables, ok);
}

void ServerMetrics::ObserveStoreHold(std::chrono::steady_clock::duration d) {
  storeHoldSeconds_.ObserveSeconds(d);
}

// Whatever read captures must stay valid for as long as the registry can be written, as there is
// no way to unregister. Use a name once: a second entry would write two samples with the same
// label.
void ServerMetrics::WatchQueue(std::string queue,
                               std::function<int64_t()> read) {
  MutexLock lock(&queuesMu_);
  queues_.emplace_back(std::move(queue), std::move(read));
}

// Costs a scan of the short type list and one atomic add, with no lock and no allocation.
void ServerMetrics::CountMessage(std::string_view type) {
  messageByType_[MessageIndex(type)]->Inc();
}

// Counts in its own family and leaves zelmo_messages_total alone, so the caller reports the
// message itself through CountMessage.
void ServerMetrics::CountRefusedMove(std::string_view type) {
  refusedByType_[MessageIndex(type)]->Inc();
}

void ServerMetrics::ObserveMessageHandling(
    std::chrono::steady_clock::duration d) {
  messageSeconds_.ObserveSeconds(d);
}

// A timed-out onChoice call has hook 2 and outcome 2, so it adds to the counter labelled onChoice
// and timed_out. Its time goes to the hook's histogram, which has no outcome label, so failed
// calls are part of the quantiles too.
void ServerMetrics::ObserveScriptCall(ScriptHook hook, const Status& st,
                                      std::chrono::steady_clock::duration d) {
  auto h = static_cast<size_t>(hook);
  auto o = static_cast<size_t>(ClassifyScriptStatus(st));
  scriptByHookOutcome_[h][o]->Inc();
  scriptSecondsByHook_[h]->ObserveSeconds(d);
}

// Counts the outcome in the same family as "busy" and "cancelled", but adds the time as well, so
// the histogram covers just the generations that ran.
void ServerMetrics::ObserveRuleGeneration(
    bool ok, std::chrono::steady_clock::duration d) {
  CountRuleGeneration(ok ? "ok" : "error");
  ruleGenerationSeconds_.ObserveSeconds(d);
}

// The outcome becomes a label value as it is, so callers must pass one of a fixed set and never an
// error text.
void ServerMetrics::CountRuleGeneration(std::string_view outcome) {
  ruleGenerations_.With({std::string(outcome)}).Inc();
}

// Looks the series up under the family's mutex on each call. A phase other than the three made by
// the constructor would add a new series.
Gauge& ServerMetrics::tables(std::string_view phase) {
  return tablesByPhase_.With({std::string(phase)});
}

}  // namespace zelmo::metrics
