/*
 * Reports whether rule generation is configured, from one settings lookup made inside the handler,
 * so no state is kept between requests.
 */
#include "zelmo/features_route.h"

#include "common/settings.h"

namespace zelmo {

void RegisterFeaturesRoute(net::HttpServer& server) {
  server.Handle(
      "/api/features", [](net::HttpRequest req, const net::Responder& respond) {
        // The match is exact, so HEAD is refused too.
        if (req.method != "GET") {
          respond(net::HttpResponse::PlainError(405, "method not allowed"));
          return;
        }
        const bool generation = settings::IsSet("OPENROUTER_API_KEY");
        respond(net::HttpResponse::Json(generation
                                            ? "{\"rule_generation\":true}\n"
                                            : "{\"rule_generation\":false}\n"));
      });
}

}  // namespace zelmo
