#pragma once
#include <cstddef>
#include <string_view>

// UTF-8 decoding and Unicode white space, shared by everything that reads
// text from outside (JSON output, settings, model replies) so that they agree
// on what a malformed byte is and on what counts as space.
namespace zelmo {

inline constexpr char32_t kReplacementRune = 0xFFFD;

struct Rune {
  char32_t code;  // kReplacementRune when the sequence is malformed
  size_t size;    // bytes taken; 1 for a malformed sequence
  bool valid;     // false when the bytes are not well-formed UTF-8
};

// Decodes the sequence that starts at s[i] (i < s.size()). Well-formed means
// the shortest form of a scalar value: overlong forms (C0 80, E0 82 A0), the
// surrogates D800..DFFF and values above 10FFFF are malformed, as are a
// stray continuation byte and a sequence cut short. A malformed sequence is
// one byte long, so the next call starts at the following byte.
Rune DecodeRune(std::string_view s, size_t i);

// The White_Space characters of Unicode, the ASCII ones included (tab,
// line feed, vertical tab, form feed, carriage return, space).
bool IsSpaceRune(char32_t r);

// s without the white space at both ends; malformed bytes are not space.
std::string_view TrimSpace(std::string_view s);

// Whether s is empty or holds only white space.
bool IsBlank(std::string_view s);

}  // namespace zelmo
