/*
 * Turns one HealthCounts into a JSON line, an HTTP status and gauge values; it gathers no figures
 * itself.
 */
#include "metrics/health.h"

#include "common/json_write.h"
#include "metrics/server_metrics.h"

namespace zelmo::metrics {

std::string EncodeHealth(int64_t instance, const HealthCounts& c) {
  JsonWriter w(96);
  w.BeginObject();
  w.RawKey("connections").Int(c.connections);
  w.RawKey("instance").Int(instance);
  w.RawKey("store").String(c.store);
  w.RawKey("tables").Int(c.tables());
  w.EndObject();
  return w.Take() + "\n";
}

int HealthStatus(const HealthCounts& c) {
  // The conditional binds last, so both tests must hold for 200: serving with a "lagging" store
  // gives 503.
  return c.serving && (c.store == "ok" || c.store == "off") ? 200 : 503;
}

void PublishCounts(const HealthCounts& c) {
  ServerMetrics& m = ServerMetrics::Get();
  m.tables("waiting").Set(c.waiting);
  m.tables("playing").Set(c.playing);
  m.tables("ended").Set(c.ended);
  m.connections().Set(c.connections);
}

}  // namespace zelmo::metrics
