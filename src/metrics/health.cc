#include "metrics/health.h"

#include <charconv>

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

InstanceSetting ParseInstance(std::string_view env) {
  InstanceSetting s;
  if (env.empty()) return s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(env.data(), env.data() + env.size(), v);
  if (ec != std::errc() || end != env.data() + env.size() || v < 0) {
    s.error = "ZELMO_INSTANCE must be a non-negative integer";
    return s;
  }
  s.value = v;
  return s;
}

void PublishCounts(const HealthCounts& c) {
  ServerMetrics& m = ServerMetrics::Get();
  m.tables("waiting").Set(c.waiting);
  m.tables("playing").Set(c.playing);
  m.tables("ended").Set(c.ended);
  m.connections().Set(c.connections);
}

}  // namespace zelmo::metrics
