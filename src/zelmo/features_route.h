#pragma once
// "/api/features": what this server can do, so the page offers only that.
//
//   GET /api/features -> {"rule_generation":true|false}
//
// "rule_generation" is true while OPENROUTER_API_KEY is set (read at each
// request, as the rule generator reads it); the key itself never leaves
// the process. Other methods get 405 "method not allowed".

#include "net/http_server.h"

namespace zelmo {

void RegisterFeaturesRoute(net::HttpServer& server);

}  // namespace zelmo
