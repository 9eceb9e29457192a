#pragma once
// The catch-all route: files under one root directory.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "net/http_server.h"

namespace zelmo::net {

// Content-Type for a file name, by its extension (case ignored);
// "application/octet-stream" when unknown.
std::string ContentTypeFor(std::string_view filename);

// Whether a body of this Content-Type is worth compressing (text, JSON,
// XML, SVG, JavaScript, WebAssembly).
bool Compressible(std::string_view content_type);

// What of a request the file route looks at.
struct StaticRequest {
  std::string_view method;
  std::string_view path;       // decoded, starts with "/"
  std::string_view raw_path;   // as sent, still escaped
  std::string_view raw_query;  // as sent, without "?"
  // Request headers, "" when absent; used with browser caching only.
  std::string_view accept_encoding;
  std::string_view if_none_match;
  std::string_view if_modified_since;
};

// Compressed bodies of recently served files, bounded in bytes; an entry
// is used only while the file's size and modification time are the ones
// it was made from.
// Thread-safety: every member takes mu_.
class GzipCache {
 public:
  explicit GzipCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The compressed body of the file at key with that size and mtime, from
  // the cache or made from body (read by the caller). nullptr when the
  // body does not fit the cache or does not compress.
  std::shared_ptr<const std::string> Get(const std::string& key, uint64_t size,
                                         int64_t mtime_ns,
                                         std::string_view body);
  size_t bytes() const;

 private:
  struct Entry {
    uint64_t size;
    int64_t mtime_ns;
    std::shared_ptr<const std::string> gz;
    uint64_t last_use;
  };
  void EvictLocked() REQUIRES(mu_);

  const size_t max_bytes_;
  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t uses_ GUARDED_BY(mu_) = 0;
};

// Answers requests from root. Never reads outside root: "." and ".."
// segments, empty segments, backslashes and NUL bytes are refused with
// 404, and the resolved file must stay under root after following
// symlinks. A directory is answered by its index.html, else a listing; a
// directory path without its final "/" is redirected (301) to the path
// with it, the Location built from the raw path. For HEAD the body is
// left in the reply; the session drops it.
//
// With browser caching, files also carry ETag, Last-Modified,
// Cache-Control and (for compressible types) Vary: Accept-Encoding; a
// matching If-None-Match (or, without one, If-Modified-Since) is answered
// 304; and a compressible file goes out gzip-compressed when the request
// accepts gzip, the compressed body kept in a GzipCache of
// cache_bytes. HTML must be revalidated every time ("no-cache": the page
// names the other files, and they are not versioned by name); everything
// else may be reused for five minutes without asking, which makes a
// repeat visit one 304 for the page while an update reaches every browser
// within minutes.
// Thread-safety: Serve may be called from any thread.
class StaticFiles {
 public:
  StaticFiles(std::string root, bool browser_caching, size_t cache_bytes);

  HttpResponse Serve(const StaticRequest& req);
  const GzipCache& cache() const { return cache_; }

 private:
  const std::string root_;
  const bool browser_caching_;
  GzipCache cache_;
};

}  // namespace zelmo::net
