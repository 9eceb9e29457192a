#pragma once
// Calling a route's handler directly, the way the HTTP front would, and
// waiting for its answer wherever it comes from.

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_read.h"
#include "net/http_server.h"

namespace zelmo {

// Hands the request to handler; the future holds its answer.
inline std::future<net::HttpResponse> SubmitTo(const net::HttpHandler& handler,
                                               std::string method,
                                               std::string path,
                                               std::string body) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.target = req.path = std::move(path);
  req.body = std::move(body);
  auto promise = std::make_shared<std::promise<net::HttpResponse>>();
  std::future<net::HttpResponse> f = promise->get_future();
  handler(std::move(req),
          [promise](net::HttpResponse r) { promise->set_value(std::move(r)); });
  return f;
}

inline std::string HeaderOf(const net::HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

}  // namespace zelmo
