#pragma once
// The one policy for failed network operations: which errors end a
// connection without a word, and the log lines of the ones that do not.
//
// Thread-safety: free functions without state; logging is thread-safe.

#include <boost/beast/core/error.hpp>
#include <string_view>

namespace zelmo::net {

// The connection is over the ordinary way: the peer left or reset it, we
// closed it ourselves or are stopping, a deadline of ours passed. There is
// nobody left to answer.
bool IsConnectionEnd(const boost::beast::error_code& ec);

// Logs "what" and the error after one space (what ends with its colon,
// e.g. "ws upgrade:"), unless the error is one this server caused itself:
// operation_aborted (it closed the socket or is stopping) or a finished
// close handshake. Everything else the peer or the network did is logged.
void Fail(const boost::beast::error_code& ec, std::string_view what);

// What the line of a failed WebSocket write starts with.
inline constexpr std::string_view kWsWrite = "ws write:";

// The line of a message that could not be written to a WebSocket:
// "ws write: " and the reason. The write loop logs its failures with it,
// and so should an application whose Send failed, so that the text is
// defined in one place.
void LogWsWriteFailure(std::string_view reason);

}  // namespace zelmo::net
