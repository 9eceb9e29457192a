// The catch-all file route: what it serves, and above all what it must
// never serve (anything outside the root).
#include "net/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/http_test_client.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
using zelmo::testutil::HttpGet;
using zelmo::testutil::HttpRequest;

// The extension is matched without regard to case, and the part after the last dot decides:
// archive.tar.gz counts as gz, which has no type of its own here. Unknown and missing extensions
// both fall back to application/octet-stream.
TEST(ContentTypeTest, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"card.PNG", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"site.webmanifest", "application/manifest+json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ContentTypeFor(c.name), c.type) << "name: " << c.name;
}

class StaticFilesTest : public testing::Test {
 protected:
  // The served root is the subdirectory web, not root_ itself. That puts secret-beside.txt one
  // level above the root, where a ".." that got through would reach it, while outside_ can be
  // reached through the symlinks alone.
  void SetUp() override {
    outside_.Write("secret.txt", "SECRET");
    root_.Write("web/hello.txt", "hello text");
    root_.Write("web/app.js", "console.log(1)");
    root_.Write("web/blob.xyz", "\x01\x02");
    // site has an index.html and so is answered with that page; web and list have none and are
    // answered with a listing.
    root_.Write("web/site/index.html", "<h1>site</h1>");
    // These names need two kinds of escaping in a listing: percent-encoding in the href and HTML
    // entities in the visible text. The ampersand becomes %26 in one and &amp; in the other.
    root_.Write("web/list/a&b.txt", "x");
    root_.Write("web/list/<x>.js", "x");
    root_.Write("web/list/space name.txt", "x");
    root_.Write("web/list/sub/inner.txt", "x");
    root_.Write("secret-beside.txt", "SECRET");
    auto web = root_.path() / "web";
    // One link to a file and one to a directory, both leading out of the root; the table expects
    // 404 through either.
    std::filesystem::create_symlink(outside_.path() / "secret.txt",
                                    web / "link.txt");
    std::filesystem::create_directory_symlink(outside_.path(), web / "linkdir");
    // This link stays inside the root and must be served, so refusing symlinks altogether would
    // fail the test.
    std::filesystem::create_symlink(web / "hello.txt", web / "inside-link.txt");
    ServerOptions opts;
    opts.static_root = web.string();
    server_ = StartServer(std::make_unique<HttpServer>(opts));
  }

  // server_ comes last and is destroyed first, so it has stopped before the directories it serves
  // go away.
  TempDir root_;
  TempDir outside_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(StaticFilesTest, ServesFilesDirectoriesAndRefusesEscapes) {
  // The escape rows try "..", its percent-encoded forms in both letter cases, an encoded slash,
  // backslashes raw and encoded, a NUL before a second extension, and a doubled leading slash.
  // Each must look like a missing file, so the reply gives no hint that something is there.
  struct Case {
    std::string target;
    int status;
    std::string type;     // empty: not checked
    std::string snippet;  // must occur in the body
  } cases[] = {
      {"/hello.txt", 200, "text/plain; charset=utf-8", "hello text"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/blob.xyz", 200, "application/octet-stream", "\x01\x02"},
      {"/hello.txt?v=3", 200, "text/plain; charset=utf-8", "hello text"},
      {"/%68ello.txt", 200, "text/plain; charset=utf-8", "hello text"},
      {"/inside-link.txt", 200, "text/plain; charset=utf-8", "hello text"},
      {"/site/", 200, "text/html; charset=utf-8", "<h1>site</h1>"},
      {"/", 200, "text/html; charset=utf-8",
       "<a href=\"hello.txt\">hello.txt</a>"},
      {"/", 200, "text/html; charset=utf-8", "<a href=\"site/\">site/</a>"},
      {"/list/", 200, "text/html; charset=utf-8",
       "<a href=\"a%26b.txt\">a&amp;b.txt</a>"},
      {"/list/", 200, "text/html; charset=utf-8",
       "<a href=\"%3Cx%3E.js\">&lt;x&gt;.js</a>"},
      {"/list/", 200, "text/html; charset=utf-8",
       "<a href=\"space%20name.txt\">space name.txt</a>"},
      {"/list/", 200, "text/html; charset=utf-8", "<a href=\"sub/\">sub/</a>"},
      {"/list/", 200, "text/html; charset=utf-8", "<pre>"},
      {"/missing.txt", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"/hello.txt/", 404, "", "404 page not found"},
      // Ways out of the root, raw and disguised.
      {"/../secret-beside.txt", 404, "", "404 page not found"},
      {"/list/../../secret-beside.txt", 404, "", "404 page not found"},
      {"/%2e%2e/secret-beside.txt", 404, "", "404 page not found"},
      {"/%2E%2E/secret-beside.txt", 404, "", "404 page not found"},
      {"/..%2fsecret-beside.txt", 404, "", "404 page not found"},
      {"/list/..%5c..%5csecret-beside.txt", 404, "", "404 page not found"},
      {"/list/..\\..\\secret-beside.txt", 404, "", "404 page not found"},
      {"/hello.txt%00.js", 404, "", "404 page not found"},
      {"/./hello.txt", 404, "", "404 page not found"},
      {"//etc/passwd", 404, "", "404 page not found"},
      {"/link.txt", 404, "", "404 page not found"},
      {"/linkdir/secret.txt", 404, "", "404 page not found"},
      {"/linkdir/", 404, "", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(server_->port(), c.target);
    // The target is named in each message because the rows share these checks, and the line number
    // alone would not tell which one failed.
    ASSERT_TRUE(r.ok()) << "target: " << c.target << ": "
                        << r.error().message();
    EXPECT_EQ(r->status, c.status) << "target: " << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r->Header("Content-Type"), c.type) << "target: " << c.target;
    }
    EXPECT_NE(r->body.find(c.snippet), std::string::npos)
        << "target: " << c.target << " body: " << r->body;
    // Checked on the successful rows too. The upper-case word occurs in file contents and not in
    // file names, so a listing or an error page can't set it off by naming a file.
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos)
        << "target: " << c.target;
  }
}

// The slash matters for relative links: from /list/sub, a browser would resolve inner.txt to
// /list/inner.txt, but from /list/sub/ it finds the right file. The query must stay behind the
// added slash, so /site?x=1 becomes /site/?x=1.
TEST_F(StaticFilesTest, DirectoryWithoutSlashRedirects) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/site", "/site/"},
      {"/list/sub", "/list/sub/"},
      {"/site?x=1", "/site/?x=1"},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(server_->port(), c.target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 301) << "target: " << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << "target: " << c.target;
  }
}

TEST_F(StaticFilesTest, HeadGivesLengthWithoutBodyOtherMethodsRefused) {
  auto head = HttpRequest(server_->port(), "HEAD", "/hello.txt");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // "hello text" is 10 bytes: HEAD reports the length that GET would send.
  EXPECT_EQ(head->Header("Content-Length"), "10");
  EXPECT_EQ(head->body, "");

  // The file exists, so the refusal comes from the method and not from a missing path.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto r = HttpRequest(server_->port(), method, "/hello.txt", "x");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 405) << "method: " << method;
    EXPECT_EQ(r->body, "method not allowed\n") << "method: " << method;
  }
}

// StartServer also expects Listen and Start to succeed, so a missing root must not keep the server
// from coming up; it shows as a 404 per request.
TEST(StaticRootTest, MissingRootIsNotFoundNotACrash) {
  ServerOptions opts;
  opts.static_root = "/nonexistent/zelmo/static";
  auto server = StartServer(std::make_unique<HttpServer>(opts));
  auto r = HttpGet(server->port(), "/index.html");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace zelmo::net
