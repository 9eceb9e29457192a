// Listening, exact routes, query parsing, body limits and keep-alive.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include "support/http_test_client.h"
#include "support/stderr_capture.h"
#include "test_server.h"

namespace zelmo::net {
namespace {
namespace zt = zelmo::testutil;
using zt::HttpGet;

// The addresses cover a missing colon, one colon too many, a host where only a port may stand, and
// ports that are empty, not a number or above 65535. Each error must start with the operation and
// name its own reason.
TEST(ListenTest, OnlyColonPortIsAccepted) {
  struct Case {
    const char* addr;
    const char* error_part;
  } cases[] = {
      {":localhost:9000", "too many colons"},
      {"8080", "missing port"},
      {"localhost:8080", "only a port"},
      {":abc", "unknown port"},
      {":", "unknown port"},
      {":70000", "invalid port"},
  };
  for (const auto& c : cases) {
    HttpServer server(ServerOptions{});
    Status s = server.Listen(c.addr);
    ASSERT_FALSE(s.ok()) << "addr: " << c.addr;
    // A search backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(s.message().rfind("listen tcp", 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.error_part), std::string::npos)
        << "addr: " << c.addr << " error: " << s.message();
  }
}

// The kernel chooses the port for ":0", and port() must then report the real one. The first server
// stays in scope, still bound, while the second tries the same port; otherwise that bind could
// succeed.
TEST(ListenTest, PortZeroPicksAFreePortAndATakenPortFails) {
  HttpServer first(ServerOptions{});
  ASSERT_TRUE(first.Listen(":0").ok());
  ASSERT_NE(first.port(), 0);
  HttpServer second(ServerOptions{});
  const std::string addr = ":" + std::to_string(first.port());
  Status s = second.Listen(addr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "listen tcp " + addr + ": bind: Address already in use");
}

TEST(ListenTest, ListenHostIsBoundAndLoggedOnceBound) {
  struct Case {
    const char* host;
    const char* logged_host;  // nullptr: the bind fails
  } cases[] = {
      {"", "0.0.0.0"},        {"127.0.0.1", "127.0.0.1"},
      {"localhost", nullptr}, {"127.0.0.1:80", nullptr},
      {"::1", "[::1]"},  // last: skipped where there is no IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("host: ") + c.host);
    ServerOptions opts;
    opts.listen_host = c.host;
    opts.log_listening = true;
    HttpServer server(opts);
    // The capture spans only the Listen call, so the log compared below holds nothing from gtest
    // or from another row.
    zt::StderrCapture capture;
    Status s = server.Listen(":0");
    const std::string log = capture.Finish();
    if (!c.logged_host) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), "listen tcp " + std::string(c.host) +
                                 ":0: not an IP address (an IPv4 or IPv6 "
                                 "address such as 127.0.0.1 or ::1)");
      EXPECT_EQ(log, "");
      continue;
    }
    if (!s.ok() && std::string(c.host) == "::1") {
      // GTEST_SKIP returns from the whole test body, not just from this row, which is why the IPv6
      // row has to come last.
      GTEST_SKIP() << "no IPv6 loopback here: " << s.message();
    }
    ASSERT_TRUE(s.ok()) << s.message();
    // Listen was given port 0, so finding server.port() in the line proves that it was written
    // after the bind had settled the port.
    EXPECT_NE(log.find(" listening on " + std::string(c.logged_host) + ":" +
                       std::to_string(server.port()) + "\n"),
              std::string::npos)
        << log;
  }
  // Off (the basic server's way), nothing is logged.
  HttpServer quiet(ServerOptions{});
  zt::StderrCapture capture;
  ASSERT_TRUE(quiet.Listen(":0").ok());
  EXPECT_EQ(capture.Finish(), "");
}

// Run has to return an error here rather than block, since no other thread would stop it.
TEST(ListenTest, RunWithoutListenFails) {
  HttpServer server(ServerOptions{});
  EXPECT_EQ(server.Run().message(), "not listening");
}

// A running server with one handler that echoes the parsed request and one that answers late from
// its own thread. gtest builds a new fixture for each test, so calls_ starts at 0 every time.
class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.max_http_body_bytes = 1024;
    auto server = std::make_unique<HttpServer>(opts);
    server->Handle("/api/echo", [this](HttpRequest r, Responder w) {
      ++calls_;
      // The parts are joined with "|" and the query pairs follow in order, so one string
      // comparison covers the decoded path, the raw target, the body and the pairs.
      std::string out =
          r.method + "|" + r.path + "|" + r.target + "|" + r.body + "|";
      for (const auto& [k, v] : r.query) out += "[" + k + "=" + v + "]";
      w(HttpResponse::Json(out));
    });
    server->Handle("/api/later", [](HttpRequest, Responder w) {
      // Answered from another thread, and twice: only the first counts.
      std::thread([w] {
        w(HttpResponse::PlainError(202, "later"));
        w(HttpResponse::PlainError(500, "twice"));
      }).detach();
    });
    server_ = StartServer(std::move(server));
  }

  // Atomic because the handler adds to it on a server thread while the test reads it. Declared
  // before server_, so it is destroyed after the server whose handler uses it.
  std::atomic<int> calls_{0};
  std::unique_ptr<HttpServer> server_;
};

// Pairs are split before they are decoded: in "c=%26%3D" the value becomes "&=" without starting a
// new pair. "+" becomes a space, a repeated key keeps both values in order, "flag" gets an empty
// value, and "bad=%zz" is dropped for its broken escape while its neighbours stay. Routes match on
// the decoded path, so "/api/%65cho" reaches the echo.
TEST_F(RoutesTest, ExactPathAndDecodedQuery) {
  struct Case {
    std::string target;
    std::string body;  // of the echo
  } cases[] = {
      {"/api/echo", "GET|/api/echo|/api/echo||"},
      {"/api/echo?game_id=ab12",
       "GET|/api/echo|/api/echo?game_id=ab12||[game_id=ab12]"},
      {"/api/echo?a=1&b=hello+world&c=%26%3D&a=2",
       "GET|/api/echo|/api/echo?a=1&b=hello+world&c=%26%3D&a=2||"
       "[a=1][b=hello world][c=&=][a=2]"},
      {"/api/echo?flag&bad=%zz&ok=",
       "GET|/api/echo|/api/echo?flag&bad=%zz&ok=||[flag=][ok=]"},
      {"/api/%65cho", "GET|/api/echo|/api/%65cho||"},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(server_->port(), c.target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200) << "target: " << c.target;
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, c.body) << "target: " << c.target;
  }
  // Not a prefix match: this falls through to the (empty) static root.
  auto r = HttpGet(server_->port(), "/api/echo/more");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
}

// The handler has returned by the time the answer may come, so the thread holds its own copy of
// the responder. PlainError adds the newline seen in the body.
TEST_F(RoutesTest, ResponderFromAnotherThreadOnlyFirstAnswerCounts) {
  auto r = HttpGet(server_->port(), "/api/later");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "later\n");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
}

// Exactly 1024 bytes pass, and 1025 is the first size refused. With 300000 the client may still be
// sending when the server decides, yet it must be able to read the 413 rather than see a reset.
TEST_F(RoutesTest, BodyOverLimitIs413AndNeverReachesTheHandler) {
  auto at_limit = zt::HttpRequest(server_->port(), "POST", "/api/echo",
                                  std::string(1024, 'a'));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(calls_, 1);

  for (size_t size : {1025, 300000}) {
    auto over = zt::HttpRequest(server_->port(), "POST", "/api/echo",
                                std::string(size, 'a'));
    ASSERT_TRUE(over.ok()) << "size " << size << ": " << over.error().message();
    EXPECT_EQ(over->status, 413) << "size " << size;
    EXPECT_EQ(over->body, "request body too large\n");
    EXPECT_EQ(over->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Still the one call from the request at the limit: neither larger body got to the handler.
  EXPECT_EQ(calls_, 1);
}

TEST_F(RoutesTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  // Shared by all the reads, because a read may take in bytes past the end of one response and the
  // next read needs them.
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> req(
        http::verb::get, "/api/echo?i=" + std::to_string(i), 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.keep_alive());
    // The echoed index shows that each answer belongs to its own request and not to an earlier
    // one.
    EXPECT_NE(res.body().find("[i=" + std::to_string(i) + "]"),
              std::string::npos);
  }
}

// The server runs in this process, so its side of a connection is one of
// our descriptors: the socket whose local port is the server's and whose
// peer is the client's local port. -1 when there is none.
int ServerSideOf(uint16_t server_port, uint16_t client_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    // "." and ".." turn into 0 here; descriptor 0 is then judged by the socket checks below like
    // the others.
    int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    // Files fail getsockname, and a listening socket fails getpeername because it has no peer.
    // That rules out the listener, which has the same local port as the connection sought.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        local.sin_family != AF_INET)
      continue;
    // Ports are stored in network byte order. The client's own socket is in this process too, but
    // has the two ports the other way round, so it does not match.
    if (ntohs(local.sin_port) == server_port &&
        ntohs(peer.sin_port) == client_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The option is read from the server's own descriptor, as the client's socket would say nothing
// about it. The stream stays open until the end, which keeps that descriptor there to be found.
TEST_F(RoutesTest, AcceptedSocketsHaveNagleOff) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  // One answered request: the server has accepted and set up the socket.
  http::request<http::string_body> req(http::verb::get, "/api/echo", 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  ASSERT_EQ(res.result_int(), 200);

  int fd =
      ServerSideOf(server_->port(), stream.socket().local_endpoint().port());
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t len = sizeof(on);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

// A positive count is taken as it is; 0 or less means one thread for each CPU this process may run
// on, held between 1 and 4.
TEST(IoThreadsTest, GivenCountOrFromTheCpuAffinity) {
  EXPECT_EQ(ResolveIoThreads(1), 1);
  EXPECT_EQ(ResolveIoThreads(7), 7);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // With 2 allowed CPUs this gives 2, with 16 it gives 4.
  const int want = std::max(1, std::min(4, CPU_COUNT(&set)));
  EXPECT_EQ(ResolveIoThreads(0), want);
  EXPECT_EQ(ResolveIoThreads(-3), want);
}

}  // namespace
}  // namespace zelmo::net
