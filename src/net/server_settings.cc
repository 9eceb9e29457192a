#include "net/server_settings.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "common/env.h"

namespace zelmo::net {
namespace {

long EnvNonNegative(const char* name, long def) {
  std::optional<int64_t> n = EnvInteger(name);
  return n && *n >= 0 && *n <= INT_MAX ? static_cast<long>(*n) : def;
}

int EnvInt(const char* name, int def) {
  return static_cast<int>(EnvNonNegative(name, def));
}

}  // namespace

ServerOptions WithEnvironmentSettings(ServerOptions o) {
  o.ws_ping_interval_ms = EnvInt("ZELMO_WS_PING_MS", 15000);
  o.ws_dead_after_ms = EnvInt("ZELMO_WS_DEAD_MS", 30000);
  // Far above the ~1,000 loopback connections of the load benchmark, far
  // below what one address needs to use up the descriptors.
  o.max_conns_per_addr =
      static_cast<size_t>(EnvNonNegative("ZELMO_MAX_CONNS_PER_ADDR", 4096));
  o.http_request_timeout_ms = EnvInt("ZELMO_HTTP_REQUEST_TIMEOUT_MS", 10000);
  o.static_browser_caching = true;
  return o;
}

}  // namespace zelmo::net
