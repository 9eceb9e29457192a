/*
 * Maps error codes to their wire names and script faults to error codes; both switches list their
 * cases without a default, so a compiler can warn when an enumerator is added and not handled.
 */
#include "hub/error_code.h"

#include "script/script_runtime.h"

namespace zelmo::hub {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNotFound:
      return "not_found";
    case ErrorCode::kInvalidToken:
      return "invalid_token";
    case ErrorCode::kSeatTaken:
      return "seat_taken";
    case ErrorCode::kTableUnavailable:
      return "table_unavailable";
    case ErrorCode::kRefused:
      return "refused";
    case ErrorCode::kTooLong:
      return "too_long";
    case ErrorCode::kLimit:
      return "limit";
    case ErrorCode::kRateLimited:
      return "rate_limited";
    case ErrorCode::kBusy:
      return "busy";
    case ErrorCode::kScriptError:
      return "script_error";
    case ErrorCode::kTimedOut:
      return "timed_out";
    case ErrorCode::kOverMemory:
      return "over_memory";
    case ErrorCode::kThrottled:
      return "throttled";
    case ErrorCode::kOvertaken:
      return "overtaken";
  }
  // Reached only when code holds a value outside the enumerators; the client still gets a known
  // name.
  return "refused";
}

ErrorCode ErrorCodeOf(const Status& st) {
  switch (ScriptFaultOf(st)) {
    case ScriptFault::kNone:
      return ErrorCode::kRefused;
    case ScriptFault::kTimedOut:
      return ErrorCode::kTimedOut;
    case ScriptFault::kOverMemory:
      return ErrorCode::kOverMemory;
    case ScriptFault::kThrottled:
      return ErrorCode::kThrottled;
    case ScriptFault::kNoEngine:
      return ErrorCode::kBusy;
    // A script that threw and one that was refused share a code, so the code alone cannot tell
    // them apart.
    case ScriptFault::kThrew:
    case ScriptFault::kRefused:
      return ErrorCode::kScriptError;
  }
  return ErrorCode::kScriptError;
}

}  // namespace zelmo::hub
