#pragma once
// Reads JSON objects into records the way every incoming message and body is
// read: keys are matched to fields ignoring ASCII letter case, a later key
// overrides an earlier one, unknown keys are ignored, JSON null leaves a text
// or number field as it is (and empties a list or optional field), and a
// value of the wrong JSON type makes the whole decode fail.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelmo {

// Parses text that must hold exactly one JSON value (white space around it
// allowed).
Result<boost::json::value> ParseJson(std::string_view text);

// Parses the first JSON value of text; anything after it is ignored.
Result<boost::json::value> ParseFirstJsonValue(std::string_view text);

// One record field: its JSON key and how to store a value into it. `apply`
// returns false for a value of the wrong type.
struct JsonField {
  std::string_view key;
  std::function<bool(const boost::json::value&)> apply;
};

JsonField StringField(std::string_view key, std::string* out);
JsonField Int64Field(std::string_view key, int64_t* out);
JsonField OptionalInt64Field(std::string_view key, std::optional<int64_t>* out);
JsonField Int64ListField(std::string_view key, std::vector<int64_t>* out);
JsonField BoolField(std::string_view key, bool* out);

// Decodes v into the fields. v must be an object or null (null decodes to
// nothing). Returns false when the value cannot be decoded.
bool DecodeObject(const boost::json::value& v,
                  std::initializer_list<JsonField> fields);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zelmo
