#pragma once
// A tiny HTTP/1.1 client for tests: one request per connection to
// 127.0.0.1, with a deadline.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zelmo::testutil {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // First value of the header (name compared without case), empty if none.
  std::string Header(std::string_view name) const;
};

// Sends method target with body (and the extra headers) and reads the
// whole reply. target is sent as given, so it may hold raw "..", "%2e" or
// bytes a URL parser would refuse.
Result<HttpReply> HttpRequest(
    uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

inline Result<HttpReply> HttpGet(uint16_t port, std::string_view target) {
  return HttpRequest(port, "GET", target);
}

}  // namespace zelmo::testutil
