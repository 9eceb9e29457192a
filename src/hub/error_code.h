#pragma once
// What a version 2 client branches on when its message is refused: the
// "code" of an error frame. The text beside it stays the one plain clients
// get; the code never comes from the text.

#include <string_view>

#include "common/error.h"

namespace zelmo::hub {

enum class ErrorCode {
  kNotFound,          // no such table
  kInvalidToken,      // a rejoin whose token does not prove the seat
  kSeatTaken,         // the seat was proved by another connection
  kTableUnavailable,  // the table lives on an instance that is restarting
  kRefused,           // the rules or the table's state refuse the message
  kTooLong,           // a field over its size bound
  kLimit,             // a count bound (tables, house rules)
  kRateLimited,       // too many attempts in a while
  kBusy,              // no worker free to check a script
  kScriptError,       // a script threw or was refused (compile, size)
  kTimedOut,          // a script over its time limit
  kOverMemory,        // a script over its memory limit
  kThrottled,         // a script over its share of the thread
  kOvertaken,         // a winner's rule after the next game was dealt
};

// The lower-snake-case name written as "code".
std::string_view ErrorCodeName(ErrorCode code);

// The code of a failed script call, or of a move the rules refused (no
// script fault: kRefused), from the error's own code.
ErrorCode ErrorCodeOf(const Status& st);

}  // namespace zelmo::hub
