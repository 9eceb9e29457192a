/*
 * Turns a recipe id and its values into a new rules script and a sentence that describes it. The
 * id is looked up in one static table, the values are checked against that recipe's parameter
 * list, and the description is then built and becomes the header line of the wrapped script. The
 * check has to come before the composing, which does no validation of its own. Layer code and
 * wording are picked by comparing id strings, so an id added to the table also needs a branch in
 * LayerBody and, unless its title will do, in Describe.
 */
#include "recipes/recipes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "common/cards.h"
#include "common/json_write.h"
#include "recipes/layers.h"
#include "script/script_runtime.h"

namespace zelmo::recipes {
namespace {

constexpr ParamSpec kRank{"rank", ParamKind::kRank};
// Both limits are inclusive. The check, its error text and the encoded catalogue read them from
// here, so a change shows up in all three.
constexpr ParamSpec kCount{"count", ParamKind::kCount, 1, 4};

// Longest piece of an unknown recipe id repeated in the error.
constexpr size_t kMaxEchoedId = 64;

struct RankWords {
  std::string_view plural;    // "Kings"
  std::string_view singular;  // "a king"
};

// A known rank gives views of string literals, which outlive the argument; any other rank gives
// the argument's own view back for both forms.
RankWords WordsFor(std::string_view rank) {
  static const std::map<std::string_view, RankWords> kWords = {
      {"7", {"Sevens", "a seven"}},      {"8", {"Eights", "an eight"}},
      {"9", {"Nines", "a nine"}},        {"10", {"Tens", "a ten"}},
      {"under", {"Unders", "an under"}}, {"upper", {"Uppers", "an upper"}},
      {"king", {"Kings", "a king"}},     {"ace", {"Aces", "an ace"}}};
  auto it = kWords.find(rank);
  return it == kWords.end() ? RankWords{rank, rank} : it->second;
}

// The surrounding quotes are part of the result, so error texts add none themselves.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string RankChoices() {
  std::string s;
  for (std::string_view v : kValues) {
    if (!s.empty()) s += ", ";
    s += v;
  }
  return s;
}

}  // namespace

// Built on the first call and never changed afterwards, so the pointers FindRecipe hands out stay
// valid while the program runs.
const std::vector<Recipe>& Catalogue() {
  static const std::vector<Recipe> kCatalogue = {
      {"extra-turn", "Extra turn", {kRank}},
      {"skip-next", "Skip the next player", {kRank}},
      {"reverse", "Reverse the direction", {kRank}},
      {"next-draws", "Next player draws", {kRank, kCount}},
      {"wild", "Wild card", {kRank}},
      {"no-finish-on", "Not the last card", {kRank}},
      {"discard-extra", "Discard one more", {kRank}},
      {"ask-direction", "Choose the direction", {kRank}},
  };
  return kCatalogue;
}

const Recipe* FindRecipe(std::string_view id) {
  for (const Recipe& r : Catalogue())
    if (r.id == id) return &r;
  return nullptr;
}

// Stops at the first value that fails, in the order of the recipe's list: "next-draws" with
// neither value reports the rank. A count of 4 passes and 5 is refused.
Status CheckParams(const Recipe& recipe, const Params& params) {
  for (const ParamSpec& p : recipe.params) {
    const std::string name = Quoted(p.name);
    if (p.kind == ParamKind::kRank) {
      if (!params.rank) return Error("missing parameter " + name);
      if (!isValidValue(*params.rank))
        return Error(name + " must be one of " + RankChoices());
    } else {
      if (!params.count) return Error("missing parameter " + name);
      if (*params.count < p.min || *params.count > p.max)
        return Error(name + " must be a whole number from " +
                     std::to_string(p.min) + " to " + std::to_string(p.max));
    }
  }
  return Status::Ok();
}

std::string Describe(const Recipe& recipe, const Params& params) {
  const RankWords w = WordsFor(params.rank.value_or(""));
  const std::string plural(w.plural);
  const std::string_view id = recipe.id;
  if (id == "extra-turn") return plural + " give an extra turn";
  if (id == "skip-next") return plural + " make the next player miss a turn";
  if (id == "reverse") return plural + " reverse the direction of play";
  if (id == "next-draws") {
    int64_t n = params.count.value_or(0);
    // A count of 1 gives "Kings make the next player draw 1 card", 2 gives "draw 2 cards".
    return plural + " make the next player draw " + std::to_string(n) +
           (n == 1 ? " card" : " cards");
  }
  if (id == "wild") return plural + " may be played on any card";
  if (id == "no-finish-on") {
    std::string s(w.singular);
    // The article starts the sentence here, so "a king" becomes "A king". The cast is needed
    // because toupper is undefined for negative char values.
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + " may not be your last card";
  }
  if (id == "discard-extra")
    return "After " + std::string(w.singular) +
           " the player also discards their first remaining card";
  if (id == "ask-direction")
    return plural + " let the player choose the direction of play";
  return std::string(recipe.title);
}

Applied Compose(const Recipe& recipe, const Params& params,
                std::string_view script) {
  if (script.empty()) script = StandardRulesScript;
  // The rank is one of the card values and the count a small number, so
  // both go into the text as they are.
  std::string decl = "    var RANK = \"" + params.rank.value_or("") + "\";\n";
  // Declared whenever a count is given, even for a recipe that takes none; only the "next-draws"
  // body reads it.
  if (params.count)
    decl += "    var COUNT = " + std::to_string(*params.count) + ";\n";
  Applied a;
  a.description = Describe(recipe, params);
  a.script = WrapLayer(a.description, decl, LayerBody(recipe.id), script);
  return a;
}

Result<Applied> ApplyRecipe(std::string_view script, std::string_view recipeId,
                            const Params& params) {
  if (recipeId.empty()) return Error("recipe is required");
  const Recipe* r = FindRecipe(recipeId);
  // The id is cut before it is quoted, so escaping can make the echoed text longer than the limit.
  if (r == nullptr)
    return Error("unknown recipe " + Quoted(recipeId.substr(0, kMaxEchoedId)));
  if (Status st = CheckParams(*r, params); !st.ok()) return st.error();
  return Compose(*r, params, script);
}

Result<Applied> ApplyInOrder(std::string_view script,
                             const std::vector<Step>& steps) {
  // With no steps the script comes back unchanged with an empty description, and an empty script
  // stays empty; the standard rules are filled in only by the first step.
  Applied a{std::string(script), ""};
  for (const Step& s : steps) {
    // The step reads a view of a.script, so its result is kept apart and moved into a only once
    // the call is over.
    Result<Applied> next = ApplyRecipe(a.script, s.recipe, s.params);
    if (!next.ok()) return next.error();
    a = std::move(next).value();
  }
  return a;
}

std::string EncodeCatalogue() {
  JsonWriter w;
  w.BeginArray();
  for (const Recipe& r : Catalogue()) {
    w.BeginObject();
    w.RawKey("id").String(r.id);
    w.RawKey("title").String(r.title);
    w.RawKey("params").BeginArray();
    for (const ParamSpec& p : r.params) {
      w.BeginObject();
      w.RawKey("name").String(p.name);
      w.RawKey("kind").String(p.kind == ParamKind::kRank ? "rank" : "count");
      if (p.kind == ParamKind::kCount) {
        w.RawKey("min").Int(p.min);
        w.RawKey("max").Int(p.max);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace zelmo::recipes
