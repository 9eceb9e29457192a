#pragma once
// The network settings a deployed server reads from its environment.

#include <string_view>

#include "net/http_server.h"

namespace zelmo::net {

// o with browser caching of the static files and the "listening on" line
// on, and the settings below taken from the environment; a variable that
// is unset or not a whole number >= 0 leaves the default given here.
//   ZELMO_LISTEN                   ""     listen_host (all addresses)
//   ZELMO_WS_PING_MS               15000  ws_ping_interval_ms
//   ZELMO_WS_DEAD_MS               30000  ws_dead_after_ms
//   ZELMO_MAX_CONNS_PER_ADDR        4096  max_conns_per_addr
//   ZELMO_HTTP_REQUEST_TIMEOUT_MS  10000  http_request_timeout_ms
//   ZELMO_WS_MESSAGE_TIMEOUT_MS    15000  ws_message_timeout_ms
//   ZELMO_WS_QUEUE_BYTES         1 MiB    max_queue_bytes
//   ZELMO_INCOMING_BYTES         256 MiB  max_in_bytes
//   ZELMO_INCOMING_BYTES_PER_ADDR 32 MiB  max_in_bytes_per_addr
//   ZELMO_OUTGOING_BYTES         512 MiB  max_out_bytes
//   ZELMO_OUTGOING_BYTES_PER_ADDR 64 MiB  max_out_bytes_per_addr
//   ZELMO_TRUSTED_PROXIES  kLoopbackProxies when ZELMO_INSTANCES > 1, else
//                          "" (nobody)    trusted_proxies
ServerOptions WithEnvironmentSettings(ServerOptions o);

inline constexpr std::string_view kLoopbackProxies = "127.0.0.0/8,::1";

}  // namespace zelmo::net
