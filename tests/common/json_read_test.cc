/*
 * Checks how JSON text is parsed and decoded into typed fields through a list that ties each key
 * to a variable. Keys match in any letter case, unknown keys are skipped, and a value of the wrong
 * type fails the whole decode.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

namespace zelmo {
namespace {

struct Rec {
  std::string type;
  std::optional<int64_t> idx;
  std::vector<int64_t> list;
  int64_t n = 0;
};

bool Decode(std::string_view text, Rec* r) {
  auto v = ParseJson(text);
  if (!v.ok()) return false;
  return DecodeObject(
      *v,
      {StringField("type", &r->type), OptionalInt64Field("card_idx", &r->idx),
       Int64ListField("card_indices", &r->list), Int64Field("n", &r->n)});
}

TEST(DecodeObjectTest, FollowsTheWireRules) {
  // A later duplicate wins, so "a" then "b" gives "b". A null leaves a string as it was but
  // empties an optional. A top-level null decodes as an object without fields, and 1.0 or 1e0 is
  // refused as an integer although whole.
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::optional<int64_t> idx;
  } cases[] = {
      {R"({"type":"play"})", true, "play", {}},
      {R"({"TYPE":"play"})", true, "play", {}},
      {R"({"type":"a","Type":"b"})", true, "b", {}},
      {R"({"type":"a","TYPE":null})", true, "a", {}},
      {R"({"unknown":[1,{"x":2}],"type":"x"})", true, "x", {}},
      {R"({"card_idx":0})", true, "", 0},
      {R"({"card_idx":1,"CARD_IDX":null})", true, "", {}},
      {R"({"card_idx":"1"})", false, "", {}},
      {R"({"card_idx":1.5})", false, "", {}},
      {R"({"card_idx":1e0})", false, "", {}},
      {R"({"card_idx":1.0})", false, "", {}},
      {R"({"card_idx":9223372036854775807})", true, "", INT64_MAX},
      {R"({"card_idx":9223372036854775808})", false, "", {}},
      {R"({"type":5})", false, "", {}},
      {R"({"card_indices":[1,"2"]})", false, "", {}},
      {R"({"card_indices":{}})", false, "", {}},
      {R"(null)", true, "", {}},
      {R"([1])", false, "", {}},
      {R"("x")", false, "", {}},
      {R"({"type":"a"} x)", false, "", {}},
      {R"({"type":)", false, "", {}},
  };
  for (const auto& c : cases) {
    Rec r;
    bool ok = Decode(c.text, &r);
    EXPECT_EQ(ok, c.ok) << "text: " << c.text;
    // Fields are compared only after success; nothing is expected of them after a failure.
    if (ok && c.ok) {
      EXPECT_EQ(r.type, c.type) << "text: " << c.text;
      EXPECT_EQ(r.idx, c.idx) << "text: " << c.text;
    }
  }
}

TEST(ParseFirstJsonValueTest, IgnoresWhatFollows) {
  // ParseJson, by contrast, refuses text after the value.
  auto v = ParseFirstJsonValue(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(v->is_object());
  EXPECT_FALSE(ParseFirstJsonValue("").ok());
  EXPECT_FALSE(ParseFirstJsonValue("<html>").ok());
}

}  // namespace
}  // namespace zelmo
