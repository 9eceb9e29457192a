#pragma once
// One line per event on standard error, prefixed with the local date and
// time as "2006/01/02 15:04:05 ". Safe to call from any thread.

#include <string_view>

namespace zelmo {

void LogLine(std::string_view line);

// Logs the line, then ends the process with exit status 1.
[[noreturn]] void LogFatal(std::string_view line);

}  // namespace zelmo
