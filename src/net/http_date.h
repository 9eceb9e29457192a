#pragma once
// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), as used by
// Last-Modified and If-Modified-Since.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::net {

// Seconds since the Unix epoch as an IMF-fixdate.
std::string FormatHttpDate(int64_t unix_seconds);

// The seconds of an IMF-fixdate; nullopt for anything else (the obsolete
// formats included: a browser sends back what we sent).
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace zelmo::net
