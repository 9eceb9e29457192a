#pragma once
// The rule book: well-known house rules as parameterised recipes, each a
// small JavaScript layer put over a table's current rules script.
//
// A layer runs the script it is given inside a function of its own, keeps
// that script's canPlay, onPlayed and onChoice as `base`, and defines the
// three globals again by calling `base` and changing only what its rule
// says. A layer over a script that already has layers (or a rule a model
// wrote) therefore keeps every earlier rule; the newest layer is the
// outermost one and its header comment comes first in the text.
//
// Composing is plain text work: nothing here runs a script, so it is safe on
// any thread. Whether the result compiles is for the caller to check on a
// thread with a script engine. Bounds: a layer adds about 2.5 KB to the
// script and one call level to each hook, so the runtime's 256 KB script
// bound allows about a hundred layers; ten layers over the standard rules
// are some 25 KB, and a call through them takes a few microseconds more
// (see bench/recipes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelmo::recipes {

enum class ParamKind { kRank, kCount };

// One parameter of a recipe. A rank takes one of the eight card values as
// cards write them ("7" … "ace"); a count a whole number from min to max.
struct ParamSpec {
  std::string_view name;
  ParamKind kind;
  int64_t min = 0;  // kCount only
  int64_t max = 0;  // kCount only
};

struct Recipe {
  std::string_view id;
  std::string_view title;
  std::vector<ParamSpec> params;
};

// Every recipe, in the order the rule book lists them.
const std::vector<Recipe>& Catalogue();

// nullptr when no recipe has this id (exact comparison).
const Recipe* FindRecipe(std::string_view id);

// The parameter values of one application; a value the recipe does not
// take is ignored.
struct Params {
  std::optional<std::string> rank;
  std::optional<int64_t> count;
};

struct Applied {
  std::string script;
  std::string description;  // in plain words: "Kings give an extra turn"
};

// Checks the values against the recipe. Errors: `missing parameter "rank"`,
// `"rank" must be one of 7, 8, 9, 10, under, upper, king, ace`,
// `"count" must be a whole number from 1 to 4`.
Status CheckParams(const Recipe& recipe, const Params& params);

// The plain-words description of the rule; params must have passed
// CheckParams.
std::string Describe(const Recipe& recipe, const Params& params);

// `script` with the recipe's layer over it; an empty script stands for the
// standard rules. params must have passed CheckParams.
Applied Compose(const Recipe& recipe, const Params& params,
                std::string_view script);

// FindRecipe, CheckParams and Compose in one. Errors: "recipe is required",
// `unknown recipe "…"` and those of CheckParams.
Result<Applied> ApplyRecipe(std::string_view script, std::string_view recipeId,
                            const Params& params);

// One recipe with its values, for applying several in a row.
struct Step {
  std::string recipe;
  Params params;
};

// ApplyRecipe for each step in order, each over the result of the one
// before; the description is the last step's. Fails at the first step that
// does.
Result<Applied> ApplyInOrder(std::string_view script,
                             const std::vector<Step>& steps);

// The catalogue as the rule-book route sends it:
// [{"id","title","params":[{"name","kind"[,"min","max"]}]}], where a rank
// parameter carries no min and max (its values are the eight card values).
std::string EncodeCatalogue();

}  // namespace zelmo::recipes
