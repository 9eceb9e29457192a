#pragma once
// Writes JSON text byte for byte as the wire expects: no spaces, keys in the
// order the caller writes them, and inside strings "<", ">" and "&" as
// \u003c, \u003e, \u0026 (also U+2028/U+2029 escaped and invalid UTF-8
// replaced by U+FFFD), so a page that embeds the text cannot be tricked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelmo {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// A key known when compiling to need no escaping (printable ASCII other
// than " \\ < > &); anything else does not compile.
class PlainKey {
 public:
  template <size_t N>
  consteval PlainKey(const char (&k)[N]) : text_(k, N - 1) {
    for (char c : text_) {
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '<' ||
          c == '>' || c == '&')
        throw "key needs escaping";  // a compile error, never thrown
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A minimal streaming writer. The caller is responsible for well-formed
// nesting; commas are inserted automatically.
class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for this many bytes up front, for output of a known typical size.
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  // The same output as Key(k), without looking at the characters.
  JsonWriter& RawKey(PlainKey k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // Appends already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace zelmo
