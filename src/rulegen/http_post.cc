#include "rulegen/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace zelmo::rulegen {
namespace {

// curl_global_init is not safe to race with other libcurl calls, so it runs
// once, before the first transfer of the process.
void EnsureCurlInitialised() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Per-transfer state shared with the callbacks; touched only by the thread
// running curl_easy_perform.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    // The blank line closes a header block; interim 1xx blocks do not count.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done = true;
  }
  return len;
}

// A header value may not carry a line break or NUL: libcurl would send it
// as is and split the header.
bool ValidHeader(std::string_view h) {
  return h.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

std::string HeaderName(std::string_view h) {
  return std::string(h.substr(0, h.find(':')));
}

}  // namespace

HttpExchange PostHttp(const HttpPost& post) {
  EnsureCurlInitialised();
  HttpExchange out;
  // Declared before the handle, which may write to them until it is gone.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  auto fail = [&out](HttpExchange::Failure f, std::string text) {
    out.failure = f;
    out.error = std::move(text);
    return out;
  };

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(HttpExchange::Failure::kBuild, "out of memory");
  if (CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, post.url.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(HttpExchange::Failure::kBuild,
                std::string("parse URL: ") + curl_url_strerror(rc));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return fail(HttpExchange::Failure::kBuild, "curl_easy_init failed");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : post.headers) {
    if (!ValidHeader(h)) {
      // Only the name: the value may be a secret.
      return fail(HttpExchange::Failure::kSend,
                  "invalid header field value for \"" + HeaderName(h) + "\"");
    }
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return fail(HttpExchange::Failure::kBuild, "out of memory");
    headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise wait for "100 Continue" on larger bodies.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  }

  t.handle = easy.get();
  t.max_body = post.max_response_bytes;

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, post.timeout_ms);
  // Worker threads must not get SIGALRM from the resolver's time-out.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  if (rc == CURLE_OK) return out;

  std::string text = t.too_large ? "response body too large"
                     : errbuf[0] ? std::string(errbuf)
                                 : std::string(curl_easy_strerror(rc));
  return fail(t.headers_done ? HttpExchange::Failure::kBody
                             : HttpExchange::Failure::kSend,
              std::move(text));
}

}  // namespace zelmo::rulegen
