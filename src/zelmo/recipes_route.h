#pragma once
// The rule book over HTTP; neither route needs a key or the network.
//
//   GET  /api/rule-recipes        the catalogue (recipes::EncodeCatalogue)
//   POST /api/rule-recipes/apply  {"script","recipe","params"} ->
//                                 {"script","description"}
//
// Apply composes on the caller's thread (text work only) and answers
// request errors there: 405 "method not allowed", 413 "request body too
// large" (the body cap of the other JSON routes), 400 "bad request" for a
// body that does not decode, 400 with the recipe module's text for an
// unknown recipe or a bad parameter. The given script and the result are
// then compiled, as "set_rule" would, on a worker engine of this service,
// never on an I/O or rules thread: 400 "invalid script: <cause>" when
// either fails (a result over the runtime's 256 KB bound gives "invalid
// script: script too large"). Bounds: kWorkers compile checks at once,
// kMaxQueued waiting; past that 503 "server busy". Each compile is under
// the runtime's time and memory bounds.

#include "net/http_server.h"
#include "script/engine_pool.h"

namespace zelmo {

// Thread-safety: the handlers may be called from any thread; the pool is
// the only shared state and is thread-safe.
class RecipeService {
 public:
  static constexpr int kWorkers = 2;
  static constexpr size_t kMaxQueued = 64;

  explicit RecipeService(int workers = kWorkers, size_t maxQueued = kMaxQueued);
  // Answers the checks not yet started with 503 "server shutting down".
  ~RecipeService() = default;
  RecipeService(const RecipeService&) = delete;
  RecipeService& operator=(const RecipeService&) = delete;

  void HandleCatalogue(const net::HttpRequest& req,
                       const net::Responder& respond);
  // Returns at once; `respond` is called exactly once, here or later from
  // a worker thread.
  void HandleApply(net::HttpRequest req, net::Responder respond);
  // Checks waiting for a worker.
  size_t Waiting() { return pool_.Waiting(); }

 private:
  EnginePool pool_;
};

// Registers both routes. The service must outlive the server.
void RegisterRecipeRoutes(net::HttpServer& server, RecipeService& service);

}  // namespace zelmo
