/*
 * Answers GET and HEAD requests from a directory tree. Serve splits the request path, resolves it
 * against the canonical root, and ends in a file, a redirect, an index page, a listing or an
 * error. With browser caching on, a file reply carries validators, may be a 304, and may take its
 * compressed body from GzipCache; with it off, the file is sent as read. Files are read from disk
 * for each full reply, and only compressed bodies stay in memory, each valid for one size and
 * modification time.
 */
#include "net/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "net/gzip.h"
#include "net/http_date.h"
#include "net/url.h"

namespace zelmo::net {
namespace fs = std::filesystem;
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Extensions are lower case and without the dot, because ContentTypeFor lowers the file's
// extension before comparing. The type chosen here also decides, through Compressible, whether
// gzip is considered.
constexpr TypeEntry kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"pdf", "application/pdf"},
};

HttpResponse NotFound() {
  return HttpResponse::PlainError(404, "404 page not found");
}

// The path's segments, or nullopt when any of them could step outside
// the root or name something no file of ours is called.
std::optional<std::vector<std::string>> SafeSegments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> segs;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    // "/a/b/" yields "a" and "b" and then an empty rest, which ends the loop; "/a//b" yields an
    // empty segment in the middle and is rejected.
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    rest = last ? std::string_view{} : rest.substr(slash + 1);
    // A trailing slash leaves one empty last segment; that one is fine.
    if (seg.empty() && last) break;
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    segs.emplace_back(seg);
  }
  return segs;
}

// Compares whole path components, not characters: with root /srv/www, /srv/www/a is under it but
// /srv/www2 is not. Both paths must be canonical, or a symbolic link or ".." could make the answer
// wrong.
bool IsUnder(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

enum class ReadFailure { kNone, kForbidden, kUnreadable };

// Reads the whole file into out.
ReadFailure ReadFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return errno == EACCES ? ReadFailure::kForbidden : ReadFailure::kUnreadable;
  out.assign(std::istreambuf_iterator<char>(in),
             std::istreambuf_iterator<char>());
  return in.bad() ? ReadFailure::kUnreadable : ReadFailure::kNone;
}

// Calls f on every comma-separated element of a header value, trimmed.
template <typename F>
void ForEachElement(std::string_view value, F f) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Empty elements are passed on too, so "a,,b" calls f three times; the callers' comparisons
    // simply do not match them.
    f(TrimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether Accept-Encoding allows gzip: "gzip" (or "x-gzip", or "*") with
// a quality other than zero.
bool AcceptsGzip(std::string_view accept_encoding) {
  bool yes = false;
  ForEachElement(accept_encoding, [&](std::string_view e) {
    size_t semi = e.find(';');
    std::string_view coding = TrimOws(e.substr(0, semi));
    if (!EqualsNoCase(coding, "gzip") && !EqualsNoCase(coding, "x-gzip") &&
        coding != "*")
      return;
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string_view param = TrimOws(e.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') &&
          param[1] == '=') {
        std::string_view q = param.substr(2);
        // A quality made only of zeros and dots counts as zero, so "gzip;q=0.000" is a no, while
        // "gzip;q=0.5" and a plain "gzip" are a yes.
        zero =
            !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!zero) yes = true;
  });
  return yes;
}

// Whether If-None-Match names one of the tags (weak comparison).
bool NoneMatchHits(std::string_view if_none_match, std::string_view tag,
                   std::string_view gz_tag) {
  bool hit = false;
  ForEachElement(if_none_match, [&](std::string_view e) {
    // Weak comparison ignores the W/ mark; the quotes stay, as tag and gz_tag contain them as
    // well.
    if (e.substr(0, 2) == "W/") e.remove_prefix(2);
    if (e == "*" || e == tag || e == gz_tag) hit = true;
  });
  return hit;
}

// Identifies one version of a file. Both the ETag and the gzip cache rely on it, so a changed file
// gets a new tag and a new compressed body together.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

std::optional<FileStamp> Stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                       st.st_mtim.tv_nsec};
}

std::string Hex(uint64_t v) {
  // A 64-bit value has at most 16 hex digits, which fit with the terminating null.
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

HttpResponse PlainFileReply(const fs::path& p) {
  HttpResponse res;
  switch (ReadFile(p, res.body)) {
    case ReadFailure::kForbidden:
      return HttpResponse::PlainError(403, "403 Forbidden");
    case ReadFailure::kUnreadable:
      return HttpResponse::PlainError(500, "500 Internal Server Error");
    case ReadFailure::kNone:
      break;
  }
  res.headers.emplace_back("Content-Type",
                           ContentTypeFor(p.filename().string()));
  return res;
}

HttpResponse Listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The name is used as a relative link, which works because Serve redirects a directory path
    // without its trailing slash before listing it.
    std::string name = it->path().filename().string();
    std::error_code ec2;
    if (it->is_directory(ec2)) name += "/";
    names.push_back(std::move(name));
  }
  // A failed open or a failed step both end the loop with ec set, so a partial listing is not
  // sent.
  if (ec) return HttpResponse::PlainError(500, "500 Internal Server Error");
  // Directory order is unspecified; sorting makes the page the same on each request.
  std::sort(names.begin(), names.end());
  HttpResponse res;
  res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  res.body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // Two layers of escaping: PathEscape makes the name a valid URL part, then HtmlEscape makes
    // that fit the attribute. The visible text needs only the second.
    res.body += "<a href=\"" + HtmlEscape(PathEscape(n)) + "\">" +
                HtmlEscape(n) + "</a>\n";
  }
  res.body += "</pre>\n";
  return res;
}

}  // namespace

std::string ContentTypeFor(std::string_view filename) {
  // Only the part after the last dot counts: "Page.HTML" becomes "html", and "README", having no
  // dot, gets the fallback type.
  size_t dot = filename.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(filename.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& t : kTypes)
      if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::string root, bool browser_caching,
                         size_t cache_bytes)
    : root_(std::move(root)),
      browser_caching_(browser_caching),
      cache_(cache_bytes) {}

namespace {

// The reply for a file with browser caching: validators, 304, gzip.
HttpResponse CachingFileReply(const fs::path& p, const StaticRequest& req,
                              GzipCache& cache) {
  // Stamped before the file is read. If the file is replaced in between, new bytes go out under
  // the old tag, and the next request sees a new stamp and fetches again. The other order could
  // put the new tag on old bytes, which the browser would then keep.
  auto stamp = Stamp(p);
  if (!stamp) return PlainFileReply(p);
  const std::string type = ContentTypeFor(p.filename().string());
  const bool compressible = Compressible(type);
  const std::string base =
      Hex(stamp->size) + "-" + Hex(static_cast<uint64_t>(stamp->mtime_ns));
  const std::string tag = "\"" + base + "\"";
  // The compressed body is a different sequence of bytes, so it needs its own tag: a file of 1024
  // bytes gets "400-...", its gzip form "400-...-gz".
  const std::string gz_tag = "\"" + base + "-gz\"";
  // HTTP dates have whole seconds. Comparing the nanoseconds would make a file look newer than the
  // Last-Modified date just sent for it.
  const int64_t mtime_s = stamp->mtime_ns / 1000000000;
  const bool html = type.rfind("text/html", 0) == 0;
  const bool want_gzip = compressible && AcceptsGzip(req.accept_encoding);

  HttpResponse res;
  // Shared by the 304 and the full replies so that both carry the same caching rules. HTML is
  // checked with the server on each use, other types are reused for 300 seconds. Vary keeps shared
  // caches from giving a gzip body to a client that did not ask for one.
  auto validators = [&](const std::string& etag) {
    res.headers.emplace_back("ETag", etag);
    res.headers.emplace_back("Last-Modified", FormatHttpDate(mtime_s));
    res.headers.emplace_back("Cache-Control",
                             html ? "no-cache" : "public, max-age=300");
    if (compressible) res.headers.emplace_back("Vary", "Accept-Encoding");
  };
  // If-None-Match decides when present; If-Modified-Since only without.
  bool not_modified = false;
  if (!req.if_none_match.empty()) {
    not_modified = NoneMatchHits(req.if_none_match, tag, gz_tag);
  } else if (auto since = ParseHttpDate(req.if_modified_since)) {
    not_modified = mtime_s <= *since;
  }
  if (not_modified) {
    res.status = 304;
    validators(want_gzip ? gz_tag : tag);
    return res;
  }

  res = PlainFileReply(p);
  // A 403 or 500 leaves without validators, so no browser stores an error under the file's tag.
  if (res.status != 200) return res;
  if (want_gzip) {
    // A null result means the body is not worth compressing or caching; the reply then falls
    // through to the plain body with the plain tag.
    if (auto gz =
            cache.Get(p.string(), stamp->size, stamp->mtime_ns, res.body)) {
      res.body = *gz;
      res.headers.emplace_back("Content-Encoding", "gzip");
      validators(gz_tag);
      return res;
    }
  }
  validators(tag);
  return res;
}

}  // namespace

HttpResponse StaticFiles::Serve(const StaticRequest& req) {
  const std::string_view path = req.path;
  if (req.method != "GET" && req.method != "HEAD") {
    HttpResponse res = HttpResponse::PlainError(405, "method not allowed");
    res.headers.emplace_back("Allow", "GET, HEAD");
    return res;
  }
  auto segs = SafeSegments(path);
  if (!segs) return NotFound();

  std::error_code ec;
  // Resolved on each request, so a root that is a symbolic link can be pointed elsewhere while the
  // server runs.
  fs::path canon_root = fs::canonical(root_, ec);
  if (ec) return NotFound();
  fs::path target = canon_root;
  for (const auto& s : *segs) target /= s;
  // Resolves symbolic links, which SafeSegments cannot see: a link inside the root that leads out
  // of it gives a path that fails IsUnder. A missing file fails here too, with the same 404.
  fs::path canon = fs::canonical(target, ec);
  if (ec || !IsUnder(canon, canon_root)) return NotFound();

  auto reply = [&](const fs::path& file) {
    return browser_caching_ ? CachingFileReply(file, req, cache_)
                            : PlainFileReply(file);
  };
  fs::file_status st = fs::status(canon, ec);
  if (ec) return NotFound();
  if (fs::is_directory(st)) {
    // Without the slash the browser would resolve the link "a.html" on /docs to /a.html instead of
    // /docs/a.html. The query is kept: /docs?x=1 goes to /docs/?x=1.
    if (path.back() != '/') {
      HttpResponse res;
      res.status = 301;
      std::string loc = std::string(req.raw_path) + "/";
      if (!req.raw_query.empty()) loc += "?" + std::string(req.raw_query);
      res.headers.emplace_back("Location", loc);
      res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + HtmlEscape(loc) + "\">Moved Permanently</a>.\n";
      return res;
    }
    fs::path index = canon / "index.html";
    // The index may itself be a link, so it gets its own check against the root; when it is
    // missing or leads outside, the directory is listed instead.
    fs::path canon_index = fs::canonical(index, ec);
    if (!ec && IsUnder(canon_index, canon_root) &&
        fs::is_regular_file(canon_index, ec))
      return reply(canon_index);
    return Listing(canon);
  }
  // Pipes and devices would block or never end.
  // A file named like a directory ("/a.txt/") is not there.
  if (!fs::is_regular_file(st) || path.back() == '/') return NotFound();
  return reply(canon);
}

// Returns the compressed form of body, from the cache if key was stored with the same size and
// mtime, or null when the caller should send body as it is. The result is shared, so it stays
// valid for the caller even if the entry is evicted meanwhile.
std::shared_ptr<const std::string> GzipCache::Get(const std::string& key,
                                                  uint64_t size,
                                                  int64_t mtime_ns,
                                                  std::string_view body) {
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.size == size && it->second.mtime_ns == mtime_ns) {
        it->second.last_use = ++uses_;
        return it->second.gz;
      }
      // The file changed: this body is stale.
      bytes_ -= it->second.gz->size();
      entries_.erase(it);
    }
  }
  // A body that would take more than a quarter of the cache is sent as it
  // is, so that one large file cannot push out all the others.
  if (body.size() > max_bytes_ / 4) return nullptr;
  // Compressed outside the lock: other files are served meanwhile.
  auto gz = Gzip(body);
  // Already dense data can grow under gzip; such a result is dropped and not remembered.
  if (!gz.ok() || gz->size() >= body.size()) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(*gz));
  MutexLock lock(&mu_);
  // The lock was released while compressing, so another request may have stored the same key. Its
  // size is taken off before it is replaced, which keeps bytes_ equal to the sum of the stored
  // bodies.
  auto [it, inserted] = entries_.try_emplace(key);
  if (!inserted) bytes_ -= it->second.gz->size();  // a racing request's
  it->second = Entry{size, mtime_ns, shared, ++uses_};
  bytes_ += shared->size();
  EvictLocked();
  return shared;
}

// Drops the least recently used entries until the total fits; mu_ must be held. The entry just
// added has the highest last_use and is under a quarter of the limit, so it survives. With a limit
// of 100 and 90 held, adding 20 makes 110, and dropping an oldest entry of 15 leaves 95. The scan
// is linear, but runs only when over the limit.
void GzipCache::EvictLocked() {
  while (bytes_ > max_bytes_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    bytes_ -= oldest->second.gz->size();
    entries_.erase(oldest);
  }
}

size_t GzipCache::bytes() const {
  MutexLock lock(&mu_);
  return bytes_;
}

// The substring tests also catch image/svg+xml and application/manifest+json. Formats such as PNG,
// JPEG and WOFF2 are compressed already and stay out.
bool Compressible(std::string_view type) {
  return type.rfind("text/", 0) == 0 ||
         type.find("json") != std::string_view::npos ||
         type.find("xml") != std::string_view::npos ||
         type.find("javascript") != std::string_view::npos ||
         type == "application/wasm";
}

}  // namespace zelmo::net
