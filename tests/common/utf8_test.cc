/*
 * Checks UTF-8 decoding at a byte offset and the white-space functions for such text. The rule
 * that joins them is how malformed input is treated: it decodes to the replacement rune, one byte
 * wide and marked invalid, and it does not count as space, so trimming stops there and a text
 * holding it is not blank.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zelmo {
namespace {

TEST(DecodeRuneTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    char32_t code;
    size_t size;
    // Tells an error from a real U+FFFD in the text: both have the same code, but the real one is
    // valid and three bytes long.
    bool valid;
  };
  // E2 82 AC carries the bits 2, 02 and 2C, which join to 0x20AC. E0 82 A0 would come out as 0xA0,
  // a no-break space, if overlong forms were accepted.
  const Case kCases[] = {
      {"ascii", "a", 'a', 1, true},
      {"nul", std::string(1, '\0'), 0, 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x82\xA1", 0x1F0A1, 4, true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"literal replacement", "\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"overlong two bytes", "\xC0\x80", kReplacementRune, 1, false},
      {"overlong no-break space", "\xE0\x82\xA0", kReplacementRune, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\x80", kReplacementRune, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacementRune, 1, false},
      {"above 10FFFF", "\xF4\x90\x80\x80", kReplacementRune, 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", kReplacementRune, 1, false},
      {"stray continuation", "\x80", kReplacementRune, 1, false},
      {"cut short", "\xE2\x80", kReplacementRune, 1, false},
      {"bad continuation", "\xE2\x41\x41", kReplacementRune, 1, false},
  };
  for (const Case& c : kCases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }
}

TEST(DecodeRuneTest, DecodesFromTheGivenOffset) {
  // The two-byte character fills offsets 1 and 2, so 'z' is at offset 3.
  std::string s = "a\xC3\xA9z";
  EXPECT_EQ(DecodeRune(s, 1).code, 0xE9u);
  EXPECT_EQ(DecodeRune(s, 3).code, U'z');
  // A sequence cut off by the end of the text, not by a short buffer.
  EXPECT_FALSE(DecodeRune(std::string_view(s).substr(0, 2), 1).valid);
}

// The values include both sides of range edges: 0x2000 and 0x200A are spaces, while 0x1FFF and
// 0x200B are not.
TEST(IsSpaceRuneTest, WhiteSpaceAndNeighbours) {
  for (char32_t r :
       {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(IsSpaceRune(r)) << std::hex << static_cast<unsigned>(r);
  // Format characters and separators that are not White_Space.
  for (char32_t r : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E,
                     0x1FFF, 0x200B, 0x2060, 0xFEFF, 0xFFFD})
    EXPECT_FALSE(IsSpaceRune(r)) << std::hex << static_cast<unsigned>(r);
}

TEST(TrimSpaceTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes all hex digits that follow: "\xA09000"
  // would be read as one escape too large for a char.
  const Case kCases[] = {
      {"empty", "", ""},
      {"nothing to trim", "9000", "9000"},
      {"ascii both ends", " \t9000\r\n", "9000"},
      {"inner space stays", " a b ", "a b"},
      {"no-break and ideographic",
       "\xC2\xA0"
       "9000\xE3\x80\x80",
       "9000"},
      {"only space", " \xE2\x80\x83\n", ""},
      {"overlong space is kept",
       "\xE0\x82\xA0"
       "9000",
       "\xE0\x82\xA0"
       "9000"},
      {"malformed at the end is kept", " 9000\xC2", "9000\xC2"},
      {"zero width space is kept",
       "\xE2\x80\x8B"
       "1",
       "\xE2\x80\x8B"
       "1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
}

TEST(IsBlankTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool want;
  };
  // An empty text counts as blank. One malformed byte is enough to make a text not blank, and so
  // is C0 A0, an overlong form of the ASCII space.
  const Case kCases[] = {
      {"empty", "", true},
      {"ascii space", " \t\r\n\v\f", true},
      {"unicode space", "\xC2\x85\xE1\x9A\x80\xE2\x80\xA8\xE2\x81\x9F", true},
      {"a letter", "  x ", false},
      {"overlong no-break space", "\xE0\x82\xA0", false},
      {"overlong ascii space", "\xC0\xA0", false},
      {"lone lead byte", " \xE2", false},
      {"replacement character", "\xEF\xBF\xBD", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsBlank(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zelmo
