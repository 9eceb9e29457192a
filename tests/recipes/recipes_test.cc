// The catalogue, its parameters and texts, and the composed scripts as a
// runtime runs them: every recipe and rank, odd base scripts, ten layers
// and the size bound.

#include "recipes/recipes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"
#include "recipes/recipe_sweep.h"
#include "script/script_runtime.h"

namespace zelmo::recipes {
namespace {

// Parameters for the recipes that take a rank and no count.
Params Rank(std::string r) { return {std::move(r), std::nullopt}; }

// The text is compared whole, so the order of the recipes and of the keys is fixed too. Only
// "next-draws" has a second parameter, and its "min" and "max" are the 1 and 4 that ApplyRecipe
// enforces.
TEST(Catalogue, EncodedAsTheRouteSendsIt) {
  EXPECT_EQ(
      EncodeCatalogue(),
      R"([{"id":"extra-turn","title":"Extra turn","params":[{"name":"rank","kind":"rank"}]},)"
      R"({"id":"skip-next","title":"Skip the next player","params":[{"name":"rank","kind":"rank"}]},)"
      R"({"id":"reverse","title":"Reverse the direction","params":[{"name":"rank","kind":"rank"}]},)"
      R"({"id":"next-draws","title":"Next player draws","params":[{"name":"rank","kind":"rank"},{"name":"count","kind":"count","min":1,"max":4}]},)"
      R"({"id":"wild","title":"Wild card","params":[{"name":"rank","kind":"rank"}]},)"
      R"({"id":"no-finish-on","title":"Not the last card","params":[{"name":"rank","kind":"rank"}]},)"
      R"({"id":"discard-extra","title":"Discard one more","params":[{"name":"rank","kind":"rank"}]},)"
      R"({"id":"ask-direction","title":"Choose the direction","params":[{"name":"rank","kind":"rank"}]}])");
}

TEST(ApplyRecipe, RefusesUnknownRecipesAndBadParameters) {
  const std::string kRanks =
      R"("rank" must be one of 7, 8, 9, 10, under, upper, king, ace)";
  const std::string kCounts = R"("count" must be a whole number from 1 to 4)";
  constexpr std::optional<int64_t> kNone;
  // The unknown id of 102 characters is cut to its first 64, so the quote and the "<" at its end
  // do not reach the message.
  struct Case {
    const char* name;
    std::string recipe;
    const char* rank;  // nullptr: not given
    std::optional<int64_t> count;
    std::string want;  // "" for success
  } cases[] = {
      {"no recipe", "", "king", kNone, "recipe is required"},
      {"unknown recipe", "double-turn", "king", kNone,
       R"(unknown recipe "double-turn")"},
      {"ids are exact", "Extra-Turn", "king", kNone,
       R"(unknown recipe "Extra-Turn")"},
      {"unknown id is quoted and cut", std::string(100, 'x') + "\"<", "king",
       kNone, "unknown recipe \"" + std::string(64, 'x') + "\""},
      {"no rank", "extra-turn", nullptr, kNone, R"(missing parameter "rank")"},
      {"rank in capitals", "wild", "King", kNone, kRanks},
      {"rank that is no card value", "wild", "2", kNone, kRanks},
      {"empty rank", "reverse", "", kNone, kRanks},
      {"no count", "next-draws", "king", kNone, R"(missing parameter "count")"},
      {"count 0", "next-draws", "king", 0, kCounts},
      {"count 5", "next-draws", "king", 5, kCounts},
      {"count 1", "next-draws", "king", 1, ""},
      {"count 4", "next-draws", "king", 4, ""},
      {"a count the recipe does not take is ignored", "skip-next", "ace", 99,
       ""},
  };
  for (const auto& c : cases) {
    Params p;
    // A null pointer must not be assigned to a string, so the rank stays unset. That differs from
    // an empty rank: the one gives "missing parameter", the other the list of card values.
    if (c.rank) p.rank = c.rank;
    p.count = c.count;
    Result<Applied> r = ApplyRecipe("", c.recipe, p);
    // Success is mapped to the empty string, so one column holds both outcomes.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.name;
  }
}

// Besides the plural card names, the rows cover the places where the wording bends to the
// parameters: the article ("An ace", "an upper") and the noun after the count ("1 card", "3
// cards").
TEST(Describe, PlainWords) {
  struct Case {
    const char* recipe;
    Params params;
    const char* want;
  } cases[] = {
      {"extra-turn", Rank("king"), "Kings give an extra turn"},
      {"skip-next", Rank("8"), "Eights make the next player miss a turn"},
      {"reverse", Rank("under"), "Unders reverse the direction of play"},
      {"next-draws", {"10", 1}, "Tens make the next player draw 1 card"},
      {"next-draws", {"9", 3}, "Nines make the next player draw 3 cards"},
      {"wild", Rank("7"), "Sevens may be played on any card"},
      {"no-finish-on", Rank("ace"), "An ace may not be your last card"},
      {"discard-extra", Rank("upper"),
       "After an upper the player also discards their first remaining card"},
      {"ask-direction", Rank("king"),
       "Kings let the player choose the direction of play"},
  };
  for (const auto& c : cases) {
    Result<Applied> r = ApplyRecipe("", c.recipe, c.params);
    ASSERT_TRUE(r.ok()) << c.recipe;
    EXPECT_EQ(r->description, c.want);
    // The rule is also named in the script, for whoever reads it.
    EXPECT_NE(r->script.find(std::string("House rule: ") + c.want),
              std::string::npos);
  }
}

using sweep::ParamsFor;
using sweep::StackUnder;

// With eight recipes, eight card values and two bases this compiles 128 composed scripts. The
// stack is built once per recipe, as it depends on the recipe's index and not on the rank.
TEST(Compose, EveryRecipeAndRankCompilesAloneAndStacked) {
  const auto& all = Catalogue();
  for (size_t i = 0; i < all.size(); ++i) {
    Result<Applied> stack = ApplyInOrder("", StackUnder(i));
    ASSERT_TRUE(stack.ok()) << stack.error().message();
    for (std::string_view rank : kValues) {
      // The empty string stands for the standard rules, the other base for a script that already
      // has layers on it.
      for (const std::string& base : {std::string(), stack->script}) {
        Result<Applied> a =
            ApplyRecipe(base, all[i].id, ParamsFor(all[i], rank));
        ASSERT_TRUE(a.ok()) << a.error().message();
        auto rt = NewScriptRuntime(a->script);
        EXPECT_TRUE(rt.ok())
            << all[i].id << " " << rank << ": " << rt.error().message();
      }
    }
  }
}

// A state for three players in which the first holds the given hand and the other two hold four
// cards each. The count is read from s.Hand, because the parameter has been moved from by then.
GameScriptState StateWith(std::vector<Card> hand, int64_t penalty = 0) {
  GameScriptState s;
  s.ActiveSuit = "hearts";
  s.PenaltyCards = penalty;
  s.Hand = std::move(hand);
  s.PlayerCount = 3;
  s.HandCounts = {static_cast<int64_t>(s.Hand.size()), 4, 4};
  s.Direction = 1;
  return s;
}

// Both cards are hearts, the active suit of StateWith, and differ only in value, so a layer on
// kings must tell them apart by value.
const Card kKing{"hearts", "king"};
const Card kEight{"hearts", "8"};

// Bases a layer must keep as they are: what their onPlayed gives for a
// king and then for an eight, under "extra-turn" on kings.
TEST(Compose, KeepsOddBasesAsTheyAre) {
  // Where the base answers without penaltyCards, the 3 of the state must come through. The rows
  // with 1 then 2 and 10 then 20 show that the base keeps its variables between calls and that its
  // onPlayed runs once for each play; a layer that called it twice would give higher numbers.
  struct Case {
    const char* name;
    std::string base;
    int64_t kingPenalty;  // state penalty is 3
    int64_t eightPenalty;
  } cases[] = {
      {"an answer object the base keeps and froze",
       "var SAME = Object.freeze({ penaltyCards: 1 });\n"
       "function canPlay() { return true; }\n"
       "function onPlayed() { return SAME; }",
       1, 1},
      {"no answer at all: the state's values stand",
       "function canPlay() { return true; }\nfunction onPlayed() {}", 3, 3},
      {"a number as the answer",
       "function canPlay() { return true; }\n"
       "function onPlayed() { return 5; }",
       3, 3},
      {"strict mode, let and a last line comment without newline",
       "\"use strict\";\nlet n = 0;\nconst canPlay = () => true;\n"
       "function onPlayed() { n += 1; return { penaltyCards: n }; }\n// end",
       1, 2},
      {"a sloppy base keeping its count on the global object",
       "function canPlay() { return true; }\n"
       "function onPlayed() { this.n = (this.n || 0) + 10;"
       " return { penaltyCards: this.n }; }",
       10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base must compile by itself, so that a failure further down points at the layer.
    ASSERT_TRUE(NewScriptRuntime(c.base).ok());
    Result<Applied> a = ApplyRecipe(c.base, "extra-turn", Rank("king"));
    ASSERT_TRUE(a.ok());
    auto rt = NewScriptRuntime(a->script);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    // The king and the eight go to the same runtime, in this order, since the expected values of
    // the counting bases build on each other.
    auto [king, e1] = (*rt)->OnPlayed({kKing}, StateWith({kKing, kEight}, 3));
    ASSERT_TRUE(e1.ok()) << e1.message();
    // The first base returns a frozen object, which cannot take a new property, so the extra turn
    // has to reach the engine in another object.
    EXPECT_TRUE(king.ExtraTurn);
    EXPECT_EQ(king.PenaltyCards, c.kingPenalty);
    auto [eight, e2] = (*rt)->OnPlayed({kEight}, StateWith({kEight}, 3));
    ASSERT_TRUE(e2.ok()) << e2.message();
    EXPECT_FALSE(eight.ExtraTurn) << "the layer changed a kept object";
    EXPECT_EQ(eight.PenaltyCards, c.eightPenalty);
    // Each base allows any card, and the layer on kings must not change that for an eight.
    EXPECT_TRUE((*rt)->CanPlay({kEight}, kKing, StateWith({kEight})).first);
  }
}

// The king is the wild rank here, so a layer that answered for it without heeding the base would
// allow the card. The error thrown by the base has to come out instead, with its own text, from
// both hooks.
TEST(Compose, BaseErrorsStayErrors) {
  const std::string base =
      "function canPlay() { throw new Error('no'); }\n"
      "function onPlayed() { throw new Error('never'); }";
  Result<Applied> a = ApplyRecipe(base, "wild", Rank("king"));
  ASSERT_TRUE(a.ok());
  auto rt = NewScriptRuntime(a->script);
  ASSERT_TRUE(rt.ok());
  auto [ok, err] = (*rt)->CanPlay({kKing}, kEight, StateWith({kKing}));
  EXPECT_FALSE(ok);
  EXPECT_NE(err.message().find("no"), std::string::npos) << err.message();
  auto [res, err2] = (*rt)->OnPlayed({kKing}, StateWith({kKing}));
  EXPECT_NE(err2.message().find("never"), std::string::npos);
}

// Ten layers over the standard rules: the newest first in the text, within
// the size the runtime takes, and every hook still answers.
TEST(Compose, TenLayersStayWithinTheBounds) {
  const std::vector<Step> steps = sweep::TenLayers();
  Result<Applied> a = ApplyInOrder("", steps);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // A bound far below the runtime's own, to notice when a layer's text grows.
  EXPECT_LT(a->script.size(), 32u * 1024) << a->script.size();
  // The description belongs to the step applied last, so it finds the newest layer's text. If it
  // is not found, find gives npos, the largest size_t, and the comparison below fails.
  size_t newest = a->script.find("House rule: " + a->description);
  size_t first = a->script.find("House rule: Sevens give an extra turn");
  EXPECT_LT(newest, first);
  EXPECT_NE(a->script.find("Standard Zelmo rules"), std::string::npos);

  auto rt = NewScriptRuntime(a->script);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  // Only errors are checked, not whether the card is allowed, since the layers may change that for
  // a value. "Left" is sent after each card, whether or not the play asked a question.
  for (std::string_view v : kValues) {
    Card c{"hearts", std::string(v)};
    auto [allowed, e1] = (*rt)->CanPlay({c}, kEight, StateWith({c, kEight}));
    EXPECT_TRUE(e1.ok()) << v << ": " << e1.message();
    auto [res, e2] = (*rt)->OnPlayed({c}, StateWith({c, kEight}));
    EXPECT_TRUE(e2.ok()) << v << ": " << e2.message();
    auto [ch, e3] = (*rt)->OnChoice("Left", StateWith({kEight}));
    EXPECT_TRUE(e3.ok()) << v << ": " << e3.message();
  }
}

// The runtime's bound on a script's size holds for a composed one: a base
// just under it compiles, with a layer over it it does not.
TEST(Compose, ScriptSizeBoundHolds) {
  std::string base(StandardRulesScript);
  // The slashes, the space and the newline add 4 bytes to the padding, so the base has 256 * 1024
  // - 6 = 262138 bytes and a layer has only 6 bytes left.
  base += "// " + std::string(256 * 1024 - base.size() - 10, 'x') + "\n";
  ASSERT_TRUE(NewScriptRuntime(base).ok());
  Result<Applied> a = ApplyRecipe(base, "reverse", Rank("king"));
  // Composing succeeds whatever the size; it is the runtime that refuses the script.
  ASSERT_TRUE(a.ok());
  auto rt = NewScriptRuntime(a->script);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().message(), "script too large");
}

}  // namespace
}  // namespace zelmo::recipes
