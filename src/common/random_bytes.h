#pragma once
// Bytes from the system's cryptographic random source, and their lower-case
// hex form: the one place that reads getrandom for ids and seat tokens.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelmo {

// Fills out[0, n) from getrandom, retrying an interrupted read. A source
// that fails otherwise ends the process with "<what>: random source
// unavailable": an id or token must never be guessable.
void FillRandomBytes(uint8_t* out, size_t n, std::string_view what);

// Two lower-case hex digits per byte, in byte order.
std::string HexDigits(const uint8_t* bytes, size_t n);

}  // namespace zelmo
