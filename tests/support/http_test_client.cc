/*
 * Sends one request and reads one reply over Beast's asynchronous calls, made to look synchronous.
 * HttpRequest chains connect, write and read as nested handlers, and ioc.run() returns once that
 * chain has ended. The handlers capture locals by reference, which holds because they run inside
 * that call.
 */
#include "support/http_test_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/json_read.h"

namespace zelmo::testutil {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

Result<HttpReply> HttpRequest(
    uint16_t port, std::string_view method, std::string_view target,
    std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  // set replaces a field of the same name, so a caller can override Host or Connection, and of two
  // equal names the last one stays.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::string(body);
  // An empty POST or PUT still gets a Content-Length of 0, while a GET without a body gets none.
  if (!body.empty() || method == "POST" || method == "PUT")
    req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // A HEAD reply carries a length but no body.
  parser.skip(method == "HEAD");
  std::string failure;
  // Set once, this deadline covers connect, write and read together.
  stream.expires_after(timeout);
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      [&](beast::error_code ec) {
        if (ec) {
          failure = "connect: " + ec.message();
          return;
        }
        http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
          // The server may answer (413) and close before reading a long
          // body; the reply is still worth reading.
          (void)ec2;
          http::async_read(stream, buffer, parser,
                           [&](beast::error_code ec3, size_t) {
                             if (ec3) failure = "read: " + ec3.message();
                           });
        });
      });
  ioc.run();
  // An error status such as 404 is still a reply; Error means that connecting or reading failed.
  if (!failure.empty()) return Error(failure);
  HttpReply reply;
  const auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res)
    reply.headers.emplace_back(std::string(f.name_string()),
                               std::string(f.value()));
  reply.body = res.body();
  return reply;
}

}  // namespace zelmo::testutil
