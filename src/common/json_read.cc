/*
 * Parses JSON text with Boost.JSON and copies object members into the caller's variables. Each
 * field builder pairs a key with a lambda that holds the output pointer, so the target must
 * outlive the decode. DecodeObject hands a member to the first field whose key matches, and the
 * lambda checks the type before it stores.
 */
#include "common/json_read.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <limits>

namespace zelmo {
namespace json = boost::json;
namespace {

json::parse_options Options() {
  json::parse_options opt;
  // The library's default limit is 32 levels; deeper input than the limit set here is a parse
  // error.
  opt.max_depth = 10000;
  return opt;
}

bool ToInt64(const json::value& v, int64_t* out) {
  if (v.is_int64()) {
    *out = v.get_int64();
    return true;
  }
  // 9223372036854775807 passes, while 9223372036854775808 is refused. 5.0 is held as a double, so
  // it is refused as well.
  if (v.is_uint64() &&
      v.get_uint64() <=
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  // A fraction, an exponent or an out-of-range number is not an integer.
  return false;
}

}  // namespace

Result<json::value> ParseJson(std::string_view text) {
  json::stream_parser p({}, Options());
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  // finish reports text that ended too early, such as an unclosed array; write has already
  // rejected extra text after the value.
  if (!ec) p.finish(ec);
  if (ec) return Error(ec.message());
  return p.release();
}

Result<json::value> ParseFirstJsonValue(std::string_view text) {
  json::stream_parser p({}, Options());
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value.
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 could still go on, so it is complete only once finish marks the end
  // of the input.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error(ec.message());
  if (!p.done()) return Error("unexpected end of JSON input");
  return p.release();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

JsonField StringField(std::string_view key, std::string* out) {
  return {key, [out](const json::value& v) {
            if (v.is_null()) return true;
            if (!v.is_string()) return false;
            *out = std::string(v.get_string());
            return true;
          }};
}

JsonField Int64Field(std::string_view key, int64_t* out) {
  return {key, [out](const json::value& v) {
            if (v.is_null()) return true;
            return ToInt64(v, out);
          }};
}

JsonField OptionalInt64Field(std::string_view key,
                             std::optional<int64_t>* out) {
  return {key, [out](const json::value& v) {
            // Null clears an earlier value here, whereas Int64Field keeps it.
            if (v.is_null()) {
              out->reset();
              return true;
            }
            int64_t n;
            if (!ToInt64(v, &n)) return false;
            *out = n;
            return true;
          }};
}

JsonField Int64ListField(std::string_view key, std::vector<int64_t>* out) {
  return {key, [out](const json::value& v) {
            if (v.is_null()) {
              out->clear();
              return true;
            }
            if (!v.is_array()) return false;
            // Filled separately, so a bad element leaves *out as it was.
            std::vector<int64_t> list;
            list.reserve(v.get_array().size());
            for (const auto& e : v.get_array()) {
              int64_t n = 0;
              // A null element counts as 0: [1, null, 3] becomes 1, 0, 3.
              if (!e.is_null() && !ToInt64(e, &n)) return false;
              list.push_back(n);
            }
            *out = std::move(list);
            return true;
          }};
}

JsonField BoolField(std::string_view key, bool* out) {
  return {key, [out](const json::value& v) {
            if (v.is_null()) return true;
            if (!v.is_bool()) return false;
            *out = v.get_bool();
            return true;
          }};
}

bool DecodeObject(const json::value& v,
                  std::initializer_list<JsonField> fields) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // A mismatch does not stop the walk: later members are still stored, so after false the targets
  // may be partly filled.
  bool ok = true;
  for (const auto& kv : v.get_object()) {
    for (const auto& f : fields) {
      if (EqualFold(kv.key(), f.key)) {
        if (!f.apply(kv.value())) ok = false;
        break;
      }
    }
  }
  return ok;
}

}  // namespace zelmo
