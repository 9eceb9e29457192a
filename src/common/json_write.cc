/*
 * Builds JSON by appending to one string. Two flags carry the state between calls: need_comma_
 * says that a sibling came before, after_key_ that the next value belongs to a key just written.
 * Values pass through BeforeValue, which turns the flags into a comma or nothing. Nesting is not
 * tracked, so the caller must pair each begin with its end and write keys only inside objects.
 */
#include "common/json_write.h"

#include <array>
#include <charconv>

#include "common/utf8.h"

namespace zelmo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out as they are: printable ASCII other than " \ < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // 0x7f counts as plain too. Bytes from 0x80 up stay false, which sends them to the UTF-8
  // decoding.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'})
    t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Most text is plain: copy each run of it in one go.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run may have reached the end, where s[i] would read past the text.
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // JSON allows these three as they are; escaped, they cannot be read as markup when the
        // text is embedded in HTML.
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      // Skips a single byte, so a valid character right after a bad byte is still found.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (r.code == 0x2028 || r.code == 0x2029) {
      AppendUnicodeEscape(out, r.code);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

void JsonWriter::BeforeValue() {
  // Key has already written any comma due before this pair, so the value after it must not add
  // another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // The first member takes no comma.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed object is itself a value, so its next sibling needs a comma. This holds at any
  // depth, which is why no stack of levels is kept.
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  if (need_comma_) out_.push_back(',');
  AppendJsonString(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

// Copies the key without escaping, so its text must need none.
JsonWriter& JsonWriter::RawKey(PlainKey k) {
  if (need_comma_) out_.push_back(',');
  out_.push_back('"');
  out_.append(k.text());
  out_ += "\":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;  // 24 bytes hold any int64_t
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// Appends the text unchecked and counts it as one value, so json must be exactly one complete JSON
// value; an empty text would leave a key or comma without its value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

}  // namespace zelmo
