// Static files for browsers: gzip when accepted, validators, 304, the
// bounded cache of compressed bodies, and the plain replies without it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "net/http_date.h"
#include "net/static_files.h"
#include "support/http_test_client.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using zelmo::testutil::HttpReply;

// The inflated gzip member, or "<bad gzip>".
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib accept the gzip wrapper alone, so a body sent as a bare
  // deflate or zlib stream fails here too.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<bad gzip>";
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Z_OK means there is more to do. A body cut short ends the loop as well: with no input left,
  // inflate returns Z_BUF_ERROR, and the caller gets "<bad gzip>", not partial text.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused. A 6000-byte text leaves 10384 of the 16384 bytes, so
    // 6000 are appended.
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Text that compresses, but not to nothing.
std::string Words(size_t n, unsigned seed) {
  // The standard fixes the sequence of mt19937, so the same n and seed give the same text on any
  // platform. Tests rely on this and call Words again to get the expected body.
  std::mt19937 rng(seed);
  static const char* kWords[] = {"card ", "table ", "rule ",  "play ",
                                 "draw ", "suit ",  "upper ", "seven "};
  std::string s;
  while (s.size() < n) s += kWords[rng() % 8];
  // The loop may overshoot by part of a word; the cut makes the length exactly n, which the size
  // limits below depend on.
  s.resize(n);
  return s;
}

class StaticCachingTest : public testing::Test {
 protected:
  void SetUp() override {
    root_.Write("index.html", "<!doctype html>" + Words(4000, 1));
    root_.Write("js/app.js", Words(6000, 2));
    // The explicit length 8 takes just the PNG signature. The rest is compressible text, so a
    // plain reply for this file must come from its type and not from poor compression.
    root_.Write("pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + Words(500, 3));
    ServerOptions opts;
    opts.static_root = root_.path().string();
    opts.static_browser_caching = true;
    server_ = StartServer(std::make_unique<HttpServer>(opts));
  }

  // A transport error is recorded as a test failure and gives a default reply, so the caller's own
  // checks still run.
  HttpReply Get(std::string_view target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = zelmo::testutil::HttpRequest(server_->port(), "GET", target, {},
                                          headers);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpReply{};
  }

  // Reads the file from disk at each call, so after a rewrite it gives the new content. Binary
  // mode keeps the bytes comparable with a reply body.
  std::string File(const std::string& rel) {
    std::ifstream in(root_.path() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before server_ and so destroyed after it: the directory outlives the server that
  // reads from it.
  TempDir root_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(StaticCachingTest, GzipWhenAcceptedWithValidatorsAndCacheControl) {
  // The app.js rows walk through Accept-Encoding: the name matches in any case, "*" covers gzip,
  // and q=0 refuses it. Plain replies for app.js and the page still carry Vary, since another
  // client could get gzip for the same URL; the picture has a single form and so no Vary.
  struct Case {
    const char* target;
    const char* file;
    const char* accept;  // Accept-Encoding, nullptr: none sent
    bool gzip;
    const char* vary;
    const char* cache_control;
  } cases[] = {
      {"/", "index.html", "gzip, deflate, br", true, "Accept-Encoding",
       "no-cache"},
      {"/index.html", "index.html", nullptr, false, "Accept-Encoding",
       "no-cache"},
      {"/js/app.js", "js/app.js", "gzip", true, "Accept-Encoding",
       "public, max-age=300"},
      {"/js/app.js", "js/app.js", "GZIP;q=0.8", true, "Accept-Encoding",
       "public, max-age=300"},
      {"/js/app.js", "js/app.js", "deflate, *;q=0.5", true, "Accept-Encoding",
       "public, max-age=300"},
      {"/js/app.js", "js/app.js", "gzip;q=0", false, "Accept-Encoding",
       "public, max-age=300"},
      {"/js/app.js", "js/app.js", "br", false, "Accept-Encoding",
       "public, max-age=300"},
      {"/pic.png", "pic.png", "gzip", false, "", "public, max-age=300"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // With nullptr the header is left out altogether, which is a different request from one with
    // an empty value.
    if (c.accept) h.emplace_back("Accept-Encoding", c.accept);
    HttpReply r = Get(c.target, h);
    SCOPED_TRACE(std::string(c.target) + " accept " +
                 (c.accept ? c.accept : "(none)"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(c.gzip ? Gunzip(r.body) : r.body, File(c.file));
    // For app.js this means fewer than 3000 of 6000 bytes, so a gzip wrapper around stored,
    // uncompressed data would not pass.
    if (c.gzip) {
      EXPECT_LT(r.body.size(), File(c.file).size() / 2);
    }
    EXPECT_EQ(r.Header("Vary"), c.vary);
    EXPECT_EQ(r.Header("Cache-Control"), c.cache_control);
    const std::string etag = r.Header("ETag");
    // A leading quote also rules out a weak tag, which would begin with W/.
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    // The tag ends in -gz exactly when the body is gzip, so the two forms of one file never share
    // a tag.
    EXPECT_EQ(etag.find("-gz\"") != std::string::npos, c.gzip) << etag;
    EXPECT_TRUE(ParseHttpDate(r.Header("Last-Modified")).has_value())
        << r.Header("Last-Modified");
  }
}

// Takes the validators from a first gzip reply and sends them back in various forms. A tag matches
// when it is weak, when it stands in a list, or as "*". A date matches when it is at or after the
// file's time; one second earlier gives the full file, and so does a date that can't be parsed.
TEST_F(StaticCachingTest, ConditionalRequestsGet304) {
  HttpReply first = Get("/js/app.js", {{"Accept-Encoding", "gzip"}});
  const std::string etag = first.Header("ETag");
  const std::string modified = first.Header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  const auto mtime = ParseHttpDate(modified);
  ASSERT_TRUE(mtime.has_value());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", FormatHttpDate(*mtime + 3600)}}, 304},
      {{{"If-Modified-Since", FormatHttpDate(*mtime - 1)}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      // If-None-Match decides when both are there.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
  };
  for (auto& c : cases) {
    // Appended last, so that front() below is still the conditional header. The same encoding as
    // in the first request is needed for the ETag comparison to hold.
    c.headers.emplace_back("Accept-Encoding", "gzip");
    HttpReply r = Get("/js/app.js", c.headers);
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    EXPECT_EQ(r.status, c.status);
    // Both 200 and 304 must carry the tag and the cache lifetime, so that a browser can refresh
    // its stored copy from a 304.
    EXPECT_EQ(r.Header("ETag"), etag);
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=300");
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Length"), "");
      EXPECT_EQ(r.Header("Content-Encoding"), "");
    } else {
      EXPECT_EQ(Gunzip(r.body), File("js/app.js"));
    }
  }
  // The same version without gzip has its own tag, and the gzip one still
  // counts as a match for it.
  HttpReply plain = Get("/js/app.js", {{"If-None-Match", etag}});
  EXPECT_EQ(plain.status, 304);
  EXPECT_NE(plain.Header("ETag"), etag);
}

TEST_F(StaticCachingTest, ChangedFileIsServedAnewNotFromTheCache) {
  HttpReply before = Get("/js/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(Gunzip(before.body), File("js/app.js"));
  // Same size, different content, a later modification time.
  root_.Write("js/app.js", Words(6000, 99));
  const auto p = root_.path() / "js/app.js";
  // HTTP dates count whole seconds, and the rewrite can fall in the same second as the first
  // write. Five seconds on, the change is visible at that resolution.
  std::filesystem::last_write_time(
      p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
  // Sends the old tag along, so a tag that had not changed would show up as a 304.
  HttpReply after = Get(
      "/js/app.js",
      {{"Accept-Encoding", "gzip"}, {"If-None-Match", before.Header("ETag")}});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Gunzip(after.body), Words(6000, 99));
  EXPECT_NE(after.Header("ETag"), before.Header("ETag"));
}

TEST(GzipCacheTest, CompressedBodiesStayWithinTheBound) {
  TempDir root;
  // Each file has its own seed, so a body kept under the wrong path would inflate to the wrong
  // text.
  for (int i = 0; i < 12; ++i)
    root.Write("f" + std::to_string(i) + ".txt", Words(1000, 10 + i));
  root.Write("big.txt", Words(3000, 50));
  // A quarter of 4096 is 1024: the 1000-byte files lie below it and the 3000-byte one above.
  StaticFiles files(root.path().string(), true, 4096);
  // The second round asks for the same paths again. Whether a body is still held or has to be
  // compressed anew, it must inflate to the same text.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 12; ++i) {
      const std::string path = "/f" + std::to_string(i) + ".txt";
      StaticRequest req{"GET", path, path, "", "gzip", "", ""};
      HttpResponse res = files.Serve(req);
      ASSERT_EQ(res.status, 200);
      EXPECT_EQ(Gunzip(res.body), Words(1000, 10 + i)) << path;
      // Checked after each request, because a bound that held just at the end could have been
      // passed on the way.
      EXPECT_LE(files.cache().bytes(), 4096u);
    }
  }
  // Without this, a cache that never kept anything would pass the bound check.
  EXPECT_GT(files.cache().bytes(), 0u);
  // Over a quarter of the cache: sent as it is, and not kept.
  const size_t held = files.cache().bytes();
  StaticRequest big{"GET", "/big.txt", "/big.txt", "", "gzip", "", ""};
  HttpResponse res = files.Serve(big);
  EXPECT_EQ(res.body, Words(3000, 50));
  for (const auto& [k, v] : res.headers) EXPECT_NE(k, "Content-Encoding");
  EXPECT_EQ(files.cache().bytes(), held);
}

TEST(PlainStaticFilesTest, WithoutBrowserCachingOnlyTheFile) {
  TempDir root;
  root.Write("app.js", Words(6000, 2));
  ServerOptions opts;
  // static_browser_caching is left at its default here. The request still asks for gzip and sends
  // "*", which would give a 304 with caching on, yet the whole plain file must come back.
  opts.static_root = root.path().string();
  auto server = StartServer(std::make_unique<HttpServer>(opts));
  auto r = zelmo::testutil::HttpRequest(
      server->port(), "GET", "/app.js", {},
      {{"Accept-Encoding", "gzip"}, {"If-None-Match", "*"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Words(6000, 2));
  for (const char* h :
       {"Content-Encoding", "ETag", "Last-Modified", "Cache-Control", "Vary"})
    EXPECT_EQ(r->Header(h), "") << h;
}

TEST(HttpDateTest, FormatsAndParsesImfFixdate) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two older HTTP date forms are refused as well. The others each break one part: month name,
  // hour, zone or day digits.
  for (const char* bad :
       {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
        "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 0x Nov 1994 08:49:37 GMT"})
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zelmo::net
