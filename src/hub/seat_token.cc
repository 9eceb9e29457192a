/*
 * Makes a random token, hashes it for keeping, and compares strings without stopping at the first
 * difference; a rejoin hashes the offered token and compares that hash with the kept one.
 */
#include "hub/seat_token.h"

#include <openssl/evp.h>

#include <cstdint>

#include "common/log.h"
#include "common/random_bytes.h"

namespace zelmo::hub {

std::string NewSeatToken() {
  // Each byte gives two hex digits, so 32 digits take 16 bytes.
  uint8_t bytes[kSeatTokenDigits / 2];
  FillRandomBytes(bytes, sizeof bytes, "seat token");
  return HexDigits(bytes, sizeof bytes);
}

std::string SeatTokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(),
                 nullptr) != 1) {
    LogFatal("seat token: SHA-256 is unavailable");
  }
  // Only the first size bytes are filled: 32 for SHA-256, hence 64 digits.
  return HexDigits(digest, size);
}

bool SameSeatToken(std::string_view a, std::string_view b) {
  // Lengths are not secret (every token has 32 digits); the bytes are.
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from ending the loop early once a difference is found; OR never
  // clears a bit, so one mismatch ('a' ^ 'b' is 3) lasts to the end.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zelmo::hub
