#include "hub/seat_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/log.h"

namespace zelmo::hub {

std::string NewSeatToken() {
  uint8_t bytes[kSeatTokenDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) LogFatal("seat token: random source unavailable");
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kSeatTokenDigits);
  for (uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

bool SameSeatToken(std::string_view a, std::string_view b) {
  // Lengths are not secret (every token has 32 digits); the bytes are.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zelmo::hub
