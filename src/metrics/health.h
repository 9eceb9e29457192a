#pragma once
// The one-line answer of "/healthz" and the counts behind it. Pure; any
// thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelmo::metrics {

struct HealthCounts {
  int64_t waiting = 0;  // tables by phase
  int64_t playing = 0;
  int64_t ended = 0;
  int64_t connections = 0;  // open WebSocket connections
  // "ok", "off" (no store configured), "lagging" (writes wait past the
  // stall bound) or "failing" (the last write failed).
  std::string store = "off";
  // False while the server starts (loads its tables) or stops.
  bool serving = true;
  int64_t tables() const { return waiting + playing + ended; }
};

// {"connections":N,"instance":N,"store":"ok","tables":N} and a newline,
// keys in alphabetical order.
std::string EncodeHealth(int64_t instance, const HealthCounts& c);

// 200 while serving with a store that is "ok" or "off", else 503: what a
// load balancer or probe acts on; the body says why.
int HealthStatus(const HealthCounts& c);

// Sets the tables and connections gauges of the server metrics.
void PublishCounts(const HealthCounts& c);

}  // namespace zelmo::metrics
