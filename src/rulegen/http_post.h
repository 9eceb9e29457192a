#pragma once
// A blocking HTTP(S) POST on libcurl, used only by the rule generator.
// Thread-safe: every call uses its own transfer handle.

#include <cstddef>
#include <string>
#include <vector>

namespace zelmo::rulegen {

struct HttpPost {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  long timeout_ms = 30000;  // total, reading of the answer included
  size_t max_response_bytes = 8 << 20;
};

struct HttpExchange {
  // Where the exchange stopped. kBuild: the request could not be made up;
  // kSend: no answer headers arrived (connection failure, time-out);
  // kBody: the headers arrived but the body did not end cleanly.
  enum class Failure { kNone, kBuild, kSend, kBody };
  Failure failure = Failure::kNone;
  std::string error;  // the client's text; never holds a header value
  long status = 0;
  std::string body;  // as far as it arrived
};

HttpExchange PostHttp(const HttpPost& post);

}  // namespace zelmo::rulegen
