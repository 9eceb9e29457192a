// The basic Zelmo server: the standard rules built in, the whole table
// sent to everyone, always on port 8080.
#include <string>

#include "basic/basic_hub.h"
#include "common/log.h"
#include "net/http_server.h"

int main() {
  auto hub = zelmo::basic::NewHub();

  zelmo::net::ServerOptions opts;
  opts.static_root = "./web/static";
  opts.upgrade_log_prefix = "upgrade:";
  opts.log_write_errors = false;  // failed sends are ignored silently
  zelmo::net::HttpServer server(opts);
  server.HandleWebSocket("/ws", hub->HandleWS());
  server.Handle("/api/connections", hub->HandleConnections());

  zelmo::LogLine("Server starting on :8080");
  zelmo::Status s = server.Listen(":8080");
  if (s.ok()) s = server.Run();
  zelmo::LogFatal("ListenAndServe:" + s.message());
}
