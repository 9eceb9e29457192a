#include "net/server_settings.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "common/env.h"
#include "common/settings.h"

namespace zelmo::net {
namespace {

// Every ZELMO_* number is read through the one settings table, which has
// already stopped the program on a bad value.
int EnvInt(const char* name) {
  return static_cast<int>(settings::Integer(name));
}

size_t EnvSize(const char* name) {
  return static_cast<size_t>(settings::Integer(name));
}

}  // namespace

ServerOptions WithEnvironmentSettings(ServerOptions o) {
  o.ws_ping_interval_ms = EnvInt("ZELMO_WS_PING_MS");
  o.ws_dead_after_ms = EnvInt("ZELMO_WS_DEAD_MS");
  // Far above the ~1,000 loopback connections of the load benchmark, far
  // below what one address needs to use up the descriptors.
  o.max_conns_per_addr = EnvSize("ZELMO_MAX_CONNS_PER_ADDR");
  o.http_request_timeout_ms = EnvInt("ZELMO_HTTP_REQUEST_TIMEOUT_MS");
  // A set_rule of the largest script arrives in well under a second on any
  // usable link; a peer that takes this long is dribbling.
  o.ws_message_timeout_ms = EnvInt("ZELMO_WS_MESSAGE_TIMEOUT_MS");
  o.max_queue_bytes = EnvSize("ZELMO_WS_QUEUE_BYTES");
  o.max_in_bytes = EnvSize("ZELMO_INCOMING_BYTES");
  o.max_in_bytes_per_addr = EnvSize("ZELMO_INCOMING_BYTES_PER_ADDR");
  o.max_out_bytes = EnvSize("ZELMO_OUTGOING_BYTES");
  o.max_out_bytes_per_addr = EnvSize("ZELMO_OUTGOING_BYTES_PER_ADDR");
  o.listen_host = EnvString("ZELMO_LISTEN");
  // Instances of a cluster sit behind nginx on the same machine; set but
  // empty, nobody is trusted.
  if (const char* proxies = std::getenv("ZELMO_TRUSTED_PROXIES")) {
    o.trusted_proxies = proxies;
  } else if (settings::Integer("ZELMO_INSTANCES") > 1) {
    o.trusted_proxies = std::string(kLoopbackProxies);
  }
  o.log_listening = true;
  o.static_browser_caching = true;
  return o;
}

}  // namespace zelmo::net
