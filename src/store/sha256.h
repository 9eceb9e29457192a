#pragma once
// SHA-256 (FIPS 180-4), used to keep seat tokens only as hashes. Pure
// functions; safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelmo::store {

std::array<uint8_t, 32> Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace zelmo::store
