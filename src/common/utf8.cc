/*
 * Decodes one sequence at a time; the trimming and blank checks walk the text by the size it
 * returns. That size is at least 1 even for malformed input, so their loops always advance.
 */
#include "common/utf8.h"

namespace zelmo {

Rune DecodeRune(std::string_view s, size_t i) {
  constexpr Rune kMalformed{kReplacementRune, 1, false};
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  // C0 and C1 could only start overlong forms of ASCII; F5..FF start values
  // above 10FFFF or nothing at all.
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return kMalformed;
  }
  if (i + n > s.size()) return kMalformed;
  // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and r goes from 2 to 0x82 to
  // 0x20AC.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return kMalformed;
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no test here, as the lead range starts at C2.
  const bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    return kMalformed;
  return {r, n, true};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // begin == s.size() means nothing but space so far. " a b " ends with begin 1 and end 4, which
  // keeps the inner space.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A malformed byte decodes to U+FFFD, which is not space.
    if (!IsSpaceRune(r.code)) {
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (end == 0) return {};
  return s.substr(begin, end - begin);
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!IsSpaceRune(r.code)) return false;
    i += r.size;
  }
  return true;
}

}  // namespace zelmo
