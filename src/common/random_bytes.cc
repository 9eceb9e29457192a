/*
 * Fills buffers from the kernel's random source and spells bytes as hex text.
 */
#include "common/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

#include "common/log.h"

namespace zelmo {

void FillRandomBytes(uint8_t* out, size_t n, std::string_view what) {
  size_t got = 0;
  while (got < n) {
    // A call may deliver less than asked: 256 of 300 bytes leaves 44 to read at out + 256.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) LogFatal(std::string(what) + ": random source unavailable");
    got += static_cast<size_t>(r);
  }
}

std::string HexDigits(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so 0x3f becomes "3f".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace zelmo
