#include "net/static_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "net/url.h"

namespace zelmo::net {
namespace fs = std::filesystem;
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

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

HttpResponse FileReply(const fs::path& p) {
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
    std::string name = it->path().filename().string();
    std::error_code ec2;
    if (it->is_directory(ec2)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return HttpResponse::PlainError(500, "500 Internal Server Error");
  std::sort(names.begin(), names.end());
  HttpResponse res;
  res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  res.body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    res.body += "<a href=\"" + HtmlEscape(PathEscape(n)) + "\">" +
                HtmlEscape(n) + "</a>\n";
  }
  res.body += "</pre>\n";
  return res;
}

}  // namespace

std::string ContentTypeFor(std::string_view filename) {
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

HttpResponse ServeStatic(const std::string& root, std::string_view method,
                         std::string_view path, std::string_view raw_path,
                         std::string_view raw_query) {
  if (method != "GET" && method != "HEAD") {
    HttpResponse res = HttpResponse::PlainError(405, "method not allowed");
    res.headers.emplace_back("Allow", "GET, HEAD");
    return res;
  }
  auto segs = SafeSegments(path);
  if (!segs) return NotFound();

  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return NotFound();
  fs::path target = canon_root;
  for (const auto& s : *segs) target /= s;
  fs::path canon = fs::canonical(target, ec);
  if (ec || !IsUnder(canon, canon_root)) return NotFound();

  fs::file_status st = fs::status(canon, ec);
  if (ec) return NotFound();
  if (fs::is_directory(st)) {
    if (path.back() != '/') {
      HttpResponse res;
      res.status = 301;
      std::string loc = std::string(raw_path) + "/";
      if (!raw_query.empty()) loc += "?" + std::string(raw_query);
      res.headers.emplace_back("Location", loc);
      res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + HtmlEscape(loc) + "\">Moved Permanently</a>.\n";
      return res;
    }
    fs::path index = canon / "index.html";
    fs::path canon_index = fs::canonical(index, ec);
    if (!ec && IsUnder(canon_index, canon_root) &&
        fs::is_regular_file(canon_index, ec))
      return FileReply(canon_index);
    return Listing(canon);
  }
  // Pipes and devices would block or never end.
  // A file named like a directory ("/a.txt/") is not there.
  if (!fs::is_regular_file(st) || path.back() == '/') return NotFound();
  return FileReply(canon);
}

}  // namespace zelmo::net
