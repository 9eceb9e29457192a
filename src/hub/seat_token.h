#pragma once
// Seat tokens: the secret that lets a connection take a seat back after a
// reload or a dropped network. A token is 128 bits from the system's random
// source written as 32 lower-case hex digits. Tokens are never logged and
// never part of a view. Pure functions; any thread.

#include <string>
#include <string_view>

namespace zelmo::hub {

inline constexpr size_t kSeatTokenDigits = 32;

// A fresh token; ends the process if the random source is unavailable.
std::string NewSeatToken();

// The SHA-256 of token in lower-case hexadecimal (64 digits): what a seat
// keeps, stores and checks a rejoin against instead of the token itself.
std::string SeatTokenHash(std::string_view token);

// Whether a and b are equal, in time that depends only on their lengths, so
// a guesser learns nothing from how long a wrong token takes.
bool SameSeatToken(std::string_view a, std::string_view b);

}  // namespace zelmo::hub
