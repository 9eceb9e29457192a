/*
 * Checks SeatTokenHash against known digests, one table row per input, each expected as 64
 * lower-case hex digits.
 */
#include "hub/seat_token.h"

#include <gtest/gtest.h>

#include <string>

namespace zelmo::hub {
namespace {

// The hash is SHA-256: the standard vectors, and the lengths around its
// padding.
TEST(SeatTokenHashTest, StandardVectors) {
  struct Case {
    const char* name;
    std::string in;
    const char* hex;
  };
  // SHA-256 appends one marker byte and an eight-byte length, then fills up to a multiple of 64
  // bytes. So 55 bytes just fit one block (55 + 1 + 8 = 64), 56 spill into a second, and 64 need a
  // further block for padding alone.
  const Case kCases[] = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits, padding spills into a second block",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmn"
       "opjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes, the longest one-block tail", std::string(55, 'x'),
       "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {"56 bytes, the length needs a second block", std::string(56, 'x'),
       "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {"64 bytes, one whole block", std::string(64, 'x'),
       "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const Case& c : kCases) {
    // The name tells which row failed; the digests alone would not, and one input is a million
    // characters long.
    EXPECT_EQ(SeatTokenHash(c.in), c.hex) << c.name;
  }
}

}  // namespace
}  // namespace zelmo::hub
