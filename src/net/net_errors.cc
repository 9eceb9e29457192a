/*
 * Sorts network errors into two nested groups. Those this server caused itself are never logged by
 * Fail(); the wider group of ordinary endings tells a session to close without answering.
 */
#include "net/net_errors.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>

#include "common/log.h"

namespace zelmo::net {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Errors of connections that this server ended on purpose.
bool SelfInflicted(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted ||
         ec == beast::websocket::error::closed;
}

}  // namespace

bool IsConnectionEnd(const beast::error_code& ec) {
  // Wider than the test in Fail(): a connection reset by the peer ends a session quietly here, yet
  // is logged when passed to Fail().
  return SelfInflicted(ec) || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

void Fail(const beast::error_code& ec, std::string_view what) {
  if (!ec || SelfInflicted(ec)) return;
  LogLine(std::string(what) + " " + ec.message());
}

void LogWsWriteFailure(std::string_view reason) {
  LogLine(std::string(kWsWrite) + " " + std::string(reason));
}

}  // namespace zelmo::net
