/*
 * Checks the JSON output byte for byte. String escaping is compared first with fixed answers and
 * then, over fixed and random inputs, with a slow reference that handles one character at a time.
 * The writer tests then cover number limits, nesting and commas.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace zelmo {
namespace {

TEST(JsonStringTest, EscapesLikeTheWire) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"h\xc3\xa9llo \xe2\x94\x80", "\"h\xc3\xa9llo \xe2\x94\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// The escaping one byte at a time, as the wire defines it; the writer's
// run-at-a-time copy must give the same bytes.
std::string ReferenceEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes four hex digits, highest first: 0x2028 gives 2, 0, 2, 8. Larger code points would lose
  // their top bits, but the calls below pass at most 0x2029.
  auto u = [](std::string& out, unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kHex[(cp >> shift) & 0xf];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\b')
        out += "\\b";
      else if (c == '\f')
        out += "\\f";
      else if (c < 0x20 || c == '<' || c == '>' || c == '&')
        u(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one U+FFFD per byte.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // Keeps the payload bits of the lead byte. For c3 a9 that is 3, and the loop makes it (3 << 6)
    // | 0x29 = 0xe9.
    unsigned cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
    // The length test comes before the loop, so s[i + k] stays inside the text. Leads c0 and c1
    // could only start overlong forms, and those above f4 would pass U+10FFFF.
    bool ok = n != 0 && c <= 0xf4 && c >= 0xc2 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3f);
    }
    // A permitted lead is not enough: f4 90 80 80 decodes to 0x110000. Overlong three- and
    // four-byte forms and surrogates are refused here too.
    ok = ok && !(n == 3 && cp < 0x800) &&
         !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
         !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok) {
      out += "\\ufffd";
      // Advancing by one byte makes each leftover continuation byte fail on its own, so f4 90 80
      // 80 gives four replacements.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      u(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

TEST(JsonStringTest, RunsAndEscapesMixLikeOneByteAtATime) {
  // Runs that start, end or stand between escapes, and random bytes drawn
  // mostly from the characters where the two ways could part.
  std::vector<std::string> inputs = {"",
                                     "<",
                                     "a<",
                                     "<a",
                                     "ab<cd>ef&gh",
                                     std::string(300, 'x') + "\"",
                                     "\x7f\x20~",
                                     "x\xe2\x80\xa8y",
                                     "tail\xc3",
                                     "\xf4\x90\x80\x80z"};
  // The explicit 12 keeps the trailing NUL in the alphabet. Bytes are picked singly, so multi-byte
  // characters often come out broken.
  const std::string alphabet =
      std::string("ab <>&\"\\\n\x01\x7f\0", 12) +
      "\xc3\xa9\xe2\x80\xa8\xff\xf0\x9f\x98\x80\xed\xa0";
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261220);
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  for (const std::string& in : inputs) {
    // Existing content shows that the function appends and does not overwrite.
    std::string out = "prefix";
    AppendJsonString(out, in);
    EXPECT_EQ(out, "prefix" + ReferenceEscape(in)) << "input: " << in;
  }
}

// RawKey and Key must give the same bytes for a plain name, and a repeated key is written twice,
// not merged. The smallest int64 has no positive counterpart, so it cannot be written by negating
// it first.
TEST(JsonWriterTest, RawKeyAndIntEdges) {
  JsonWriter w(64);
  w.BeginObject()
      .RawKey("hand_count")
      .Int(std::numeric_limits<int64_t>::min())
      .Key("hand_count")
      .Int(std::numeric_limits<int64_t>::max())
      .RawKey("z")
      .BeginArray()
      .Int(0)
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"hand_count":-9223372036854775808,)"
                     R"("hand_count":9223372036854775807,"z":[0]})");
}

// Commas go between members and elements only, not after a key or an opening bracket, and Raw
// output counts as a value like the others.
TEST(JsonWriterTest, NestsWithCommas) {
  JsonWriter w;
  w.BeginObject()
      .Key("a")
      .Int(-3)
      .Key("b")
      .BeginArray()
      .Bool(true)
      .Null()
      .String("x")
      .EndArray()
      .Key("c")
      .BeginObject()
      .EndObject()
      .Key("d")
      .Raw("[1]")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":-3,"b":[true,null,"x"],"c":{},"d":[1]})");
}

}  // namespace
}  // namespace zelmo
