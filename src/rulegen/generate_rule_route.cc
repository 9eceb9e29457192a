// Kept apart from the handler so that code using only the handler does not
// pull in the HTTP server.
#include <utility>

#include "rulegen/generate_rule_handler.h"

namespace zelmo::rulegen {

void RegisterGenerateRuleRoute(net::HttpServer& server,
                               RuleGenerationService& service) {
  server.Handle("/api/generate-rule", [&service](net::HttpRequest req,
                                                 net::Responder respond) {
    service.HandleGenerateRule(std::move(req), std::move(respond));
  });
}

}  // namespace zelmo::rulegen
