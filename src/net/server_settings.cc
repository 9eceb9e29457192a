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

size_t EnvBytes(const char* name, size_t def) {
  std::optional<int64_t> n = EnvInteger(name);
  return n && *n >= 0 ? static_cast<size_t>(*n) : def;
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
  // A set_rule of the largest script arrives in well under a second on any
  // usable link; a peer that takes this long is dribbling.
  o.ws_message_timeout_ms = EnvInt("ZELMO_WS_MESSAGE_TIMEOUT_MS", 15000);
  o.max_queue_bytes = EnvBytes("ZELMO_WS_QUEUE_BYTES", size_t{1} << 20);
  o.max_in_bytes = EnvBytes("ZELMO_INCOMING_BYTES", size_t{256} << 20);
  o.max_in_bytes_per_addr =
      EnvBytes("ZELMO_INCOMING_BYTES_PER_ADDR", size_t{32} << 20);
  o.max_out_bytes = EnvBytes("ZELMO_OUTGOING_BYTES", size_t{512} << 20);
  o.max_out_bytes_per_addr =
      EnvBytes("ZELMO_OUTGOING_BYTES_PER_ADDR", size_t{64} << 20);
  o.listen_host = EnvString("ZELMO_LISTEN");
  // Instances of a cluster sit behind nginx on the same machine; set but
  // empty, nobody is trusted.
  if (const char* proxies = std::getenv("ZELMO_TRUSTED_PROXIES")) {
    o.trusted_proxies = proxies;
  } else if (EnvInteger("ZELMO_INSTANCES").value_or(1) > 1) {
    o.trusted_proxies = std::string(kLoopbackProxies);
  }
  o.log_listening = true;
  o.static_browser_caching = true;
  return o;
}

}  // namespace zelmo::net
