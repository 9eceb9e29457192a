/*
 * Serves the recipe catalogue and applies a recipe to a script. HandleApply decodes the body and
 * composes the new script on the caller's thread, then posts a task that compiles the given and
 * the composed text and sends the result. The given script, the composed result and the responder
 * travel in one shared tuple, so the task, its cancel path and the refusal after a failed post all
 * answer through the same responder.
 */
#include "zelmo/recipes_route.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json_read.h"
#include "common/json_write.h"
#include "recipes/recipes.h"
#include "script/script_runtime.h"
#include "zelmo/generate_rule_route.h"

namespace zelmo {
namespace {

struct ApplyRequest {
  std::string script;
  std::string recipe;
  recipes::Params params;
};

// A parameter of the wrong JSON type is a bad value of that parameter, so
// it is answered with the same text as an out-of-range one: a rank that is
// no card value, a count below every range.
// A later "params" key replaces an earlier one as a whole.
bool DecodeParams(const boost::json::value& v, recipes::Params* out) {
  *out = {};
  // null is accepted as no parameters, with out at the defaults just set; any other non-object
  // fails the whole decode.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // Keys match whatever their case, and unknown ones are skipped. If "rank" and "Rank" both occur,
  // the later one that is not null wins.
  for (const auto& kv : v.as_object()) {
    const boost::json::value& x = kv.value();
    if (x.is_null()) continue;  // null leaves a field as it is
    if (EqualFold(kv.key(), "rank")) {
      out->rank = x.is_string() ? std::string(x.as_string()) : std::string();
    } else if (EqualFold(kv.key(), "count")) {
      if (x.is_int64()) {
        out->count = x.as_int64();
      } else if (x.is_uint64()) {
        // Boost.JSON parses an integer as uint64 only when it does not fit int64, so
        // 9223372036854775808 becomes the largest int64 instead of wrapping to a negative count.
        out->count = std::numeric_limits<int64_t>::max();
      } else {
        // Strings and booleans land here, and so does 3.0, which is parsed as a double although
        // its value is whole.
        out->count = std::numeric_limits<int64_t>::min();
      }
    }
  }
  return true;
}

bool Decode(std::string_view body, ApplyRequest* r) {
  Result<boost::json::value> v = ParseFirstJsonValue(body);
  if (!v.ok()) return false;
  return DecodeObject(
      *v, {StringField("script", &r->script), StringField("recipe", &r->recipe),
           JsonField{"params", [r](const boost::json::value& p) {
                       return DecodeParams(p, &r->params);
                     }}});
}

std::string EncodeApplied(const recipes::Applied& a) {
  JsonWriter w(a.script.size() + 256);
  w.BeginObject();
  w.RawKey("script").String(a.script);
  w.RawKey("description").String(a.description);
  w.EndObject();
  std::string out = w.Take();
  out += "\n";
  return out;
}

// Both texts as a runtime would take them; "" when both compile.
std::string CompileCheck(const std::string& given,
                         const std::string& composed) {
  // The given script is compiled first, so a fault already in it is reported from that text and
  // not from the composed one. An empty one is skipped.
  if (!given.empty()) {
    auto base = NewScriptRuntime(given);
    if (!base.ok()) return "invalid script: " + base.error().message();
  }
  auto result = NewScriptRuntime(composed);
  if (!result.ok()) return "invalid script: " + result.error().message();
  return "";
}

}  // namespace

RecipeService::RecipeService(int workers, size_t maxQueued)
    : pool_(workers, maxQueued) {}

void RecipeService::HandleCatalogue(const net::HttpRequest& req,
                                    const net::Responder& respond) {
  if (req.method != "GET") {
    respond(net::HttpResponse::PlainError(405, "method not allowed"));
    return;
  }
  // Encoded on the first GET and kept until the process ends; the language runs this initialiser
  // once even when several threads arrive together.
  static const std::string kBody = recipes::EncodeCatalogue() + "\n";
  respond(net::HttpResponse::Json(kBody));
}

void RecipeService::HandleApply(net::HttpRequest req, net::Responder respond) {
  if (auto refusal = RefuseNonPost(req)) {
    respond(std::move(*refusal));
    return;
  }
  ApplyRequest ar;
  if (!Decode(req.body, &ar)) {
    respond(net::HttpResponse::PlainError(400, "bad request"));
    return;
  }
  Result<recipes::Applied> applied =
      recipes::ApplyRecipe(ar.script, ar.recipe, ar.params);
  if (!applied.ok()) {
    respond(net::HttpResponse::PlainError(400, applied.error().message()));
    return;
  }
  // Shared by the task and its cancel path; exactly one of them runs.
  auto shared = std::make_shared<
      std::tuple<std::string, recipes::Applied, net::Responder>>(
      std::move(ar.script), std::move(applied).value(), std::move(respond));
  // Captures shared and not the service, since the check uses none of its members.
  auto task = [shared] {
    auto& [given, result, answer] = *shared;
    std::string why = CompileCheck(given, result.script);
    if (!why.empty()) {
      answer(net::HttpResponse::PlainError(400, why));
      return;
    }
    answer(net::HttpResponse::Json(EncodeApplied(result)));
  };
  auto cancel = [shared] {
    std::get<2> (*shared)(
        net::HttpResponse::PlainError(503, "server shutting down"));
  };
  // When TryPost refuses, neither closure runs, so the answer is sent here. It goes through shared
  // because respond was moved into it.
  if (!pool_.TryPost(std::move(task), std::move(cancel)))
    std::get<2> (*shared)(net::HttpResponse::PlainError(503, "server busy"));
}

void RegisterRecipeRoutes(net::HttpServer& server, RecipeService& service) {
  server.Handle("/api/rule-recipes",
                [&service](net::HttpRequest req, net::Responder respond) {
                  // The catalogue is answered before HandleCatalogue returns, so lending both
                  // arguments is enough; HandleApply keeps the responder for later and has to own
                  // it.
                  service.HandleCatalogue(req, respond);
                });
  server.Handle("/api/rule-recipes/apply",
                [&service](net::HttpRequest req, net::Responder respond) {
                  service.HandleApply(std::move(req), std::move(respond));
                });
}

}  // namespace zelmo
