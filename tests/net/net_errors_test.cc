// Which network errors are logged, and which only end a connection.
#include "net/net_errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "support/stderr_capture.h"

namespace zelmo::net {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// The two answers are independent: an aborted operation ends a connection silently, end of file
// ends it and is logged, and a bad HTTP version is logged without counting as an end.
TEST(NetErrorsTest, WhatIsLoggedAndWhatEndsAConnection) {
  struct Case {
    beast::error_code ec;
    bool logged;
    bool connection_end;
  } cases[] = {
      {asio::error::operation_aborted, false, true},
      {beast::websocket::error::closed, false, true},
      {asio::error::eof, true, true},
      {beast::http::error::end_of_stream, true, true},
      {asio::error::connection_reset, true, true},
      {asio::error::broken_pipe, true, true},
      {beast::error::timeout, true, true},
      {beast::http::error::bad_version, true, false},
      {asio::error::no_buffer_space, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsConnectionEnd(c.ec), c.connection_end) << c.ec.message();
    // A new capture for each case keeps an earlier case's text from matching.
    zelmo::testutil::StderrCapture log;
    Fail(c.ec, "probe:");
    // Absence cannot be waited for, so a marker is written after Fail. Once it shows up, any line
    // from Fail must already be in the captured text, and the search below is conclusive either
    // way.
    LogWsWriteFailure("marker");
    ASSERT_TRUE(log.WaitFor("ws write: marker", 5s));
    EXPECT_EQ(log.Text().find("probe: " + c.ec.message()) != std::string::npos,
              c.logged)
        << c.ec.message() << " log: " << log.Text();
  }
}

}  // namespace
}  // namespace zelmo::net
