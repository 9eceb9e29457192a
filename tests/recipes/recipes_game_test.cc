// Each recipe as a table sees it: a stacked deal, a few moves through the
// engine, and the table afterwards. Also how layers stack.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recipes/recipes.h"
#include "script/script_runtime.h"
#include "tests/recipes/table_view.h"

namespace zelmo::recipes {
namespace {

// Two overloads, so that a row reads like a call: this one leaves the count unset for recipes that
// take only a rank, the next one passes a count such as the 3 of next-draws.
Step R(const char* id, const char* rank) { return {id, {rank, std::nullopt}}; }
Step R(const char* id, const char* rank, int64_t count) {
  return {id, {rank, count}};
}

// The standard rules with an eight that asks a question of its own whose
// answers are the same words as the direction question's: "Left" costs
// the player three cards.
const char* kEightAsks = R"js(
function canPlay(cards, topCard, state) {
    var c = cards[0];
    return c.suit === state.activeSuit || c.value === topCard.value;
}
function onPlayed(cards, state) {
    var r = { penaltyCards: 0, skipNext: false, activeSuit: cards[0].suit };
    if (cards[0].value === "8") {
        r.choicePrompt = "Pick";
        r.choiceOptions = ["Left", "Right"];
    }
    return r;
}
function onChoice(choice, state) {
    return { penaltyCards: choice === "Left" ? 3 : 0 };
})js";

// The standard rules without onChoice.
std::string StandardWithoutOnChoice() {
  // Keeps everything before onChoice and drops the rest, so it relies on onChoice being the last
  // function of the standard script.
  std::string s(StandardRulesScript);
  return s.substr(0, s.find("function onChoice"));
}

// One string per seat, p0 first, four cards each, written as rank and suit letter. On the default
// first card 9H, p0 can follow suit with kingH or 8H, while 10S and 7C match neither suit nor
// rank; the wild row needs such a card.
const std::vector<std::string> kHands = {"kingH 8H 10S 7C", "9S 10H underD 8C",
                                         "aceD 9C 7S underS"};

// One row: rules to build, a deal, moves and the expected table. The members with defaults come
// last, so a row that changes first or hands also has to spell out base.
struct GameCase {
  const char* name;
  std::vector<Step> layers;  // applied in order
  // Each move is "player verb card-or-answer", as in "p0 play kingH" or "p0 choose Right"; "p1
  // draw" has no third word.
  std::vector<std::string> moves;
  const char* want;  // View() after the moves, or "error: <last move's>"
  std::string base = "";
  const char* first = "9H";
  std::vector<std::string> hands = kHands;
};

// Makes gtest show the row's name instead of the bytes of the struct.
void PrintTo(const GameCase& c, std::ostream* os) { *os << c.name; }

class RecipeGames : public testing::TestWithParam<GameCase> {};

// Stacks the layers on the base script, starts a game with the result on a known deal, plays the
// moves through the engine's public calls and compares the table, as one line of text, with want.
TEST_P(RecipeGames, EffectSeenAtTheTable) {
  const GameCase& c = GetParam();
  Result<Applied> a = ApplyInOrder(c.base, c.layers);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto made = NewGame("t", a->script);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Game& g = **made;
  // The ids are p0, p1 and so on in seat order; the moves name players by them, and the digits
  // after the p serve as the index of the hand.
  for (size_t i = 0; i < c.hands.size(); ++i)
    ASSERT_TRUE(g.AddPlayer("p" + std::to_string(i), "P").ok());
  // Comes after the players have joined, since there is a hand for each seat, and before Start, so
  // that the game begins from this deal. The last argument lists the cards to be drawn first.
  StackDeal(g, c.hands, c.first, "8D 9D 10D kingD");
  ASSERT_TRUE(g.Start().ok());

  std::string last;
  for (const std::string& m : c.moves) {
    std::istringstream in(m);
    std::string who, verb, arg;
    in >> who >> verb >> arg;
    Status st;
    if (verb == "play") {
      // The card is looked up again for every move, because positions in a hand shift as cards
      // leave it.
      int64_t idx = CardIndex(g, std::stoul(who.substr(1)), arg);
      ASSERT_GE(idx, 0) << m << ": not in hand; " << View(g);
      st = g.PlayCards(who, {idx}, "");
    } else if (verb == "draw") {
      st = g.Draw(who);
    } else {
      // Any verb other than play and draw ends up here, with the third word as the answer.
      st = g.ApplyChoice(who, arg);
    }
    last = st.ok() ? "" : "error: " + st.message();
    // The loop binds by reference, so comparing addresses finds the last move even if an earlier
    // one has the same text. Every move before it has to succeed; only the last may fail, and its
    // error is then the result.
    if (&m != &c.moves.back()) {
      ASSERT_EQ(last, "") << m << "; " << View(g);
    }
  }
  // Success is compared as the view of the table, failure as "error: " and the message, so one
  // string in the row covers both.
  EXPECT_EQ(last.empty() ? View(g) : last, c.want);
}

// Fills the base position in rows that go on to give a first card or hands of their own.
const std::string kStd;  // the standard rules

// Hands start at 4,4,4, so the counts show who played or drew: next-draws 3 takes p1 from 4 to 7.
// A seven costs 2, as the discarded one shows; with next-draws 1 on sevens it costs 3, so the
// first card 7H and the played 7C make pen=6. With three seats, dir=-1 passes the turn from p0 to
// p2. In the row with the first card kingS, a leftover king question or extra turn would keep the
// turn at p0, so turn=p2 shows that neither survived.
INSTANTIATE_TEST_SUITE_P(
    Table, RecipeGames,
    testing::Values(
        GameCase{"extra turn: a king keeps the turn",
                 {R("extra-turn", "king")},
                 {"p0 play kingH"},
                 "turn=p0 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"extra turn: another rank passes it",
                 {R("extra-turn", "king")},
                 {"p0 play 8H"},
                 "turn=p1 dir=1 pen=0 skip=0 top=8H suit=hearts hands=3,4,4 "
                 "ask=-"},
        GameCase{"skip next: the next player passes without a card",
                 {R("skip-next", "king")},
                 {"p0 play kingH", "p1 draw"},
                 "turn=p2 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"reverse: the turn goes the other way",
                 {R("reverse", "king")},
                 {"p0 play kingH"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"next draws: the next player takes three",
                 {R("next-draws", "king", 3)},
                 {"p0 play kingH", "p1 draw"},
                 "turn=p2 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,7,4 ask=-"},
        GameCase{"next draws: adds to the sevens' own, first card included",
                 {R("next-draws", "7", 1)},
                 {"p0 play 7C"},
                 "turn=p1 dir=1 pen=6 skip=0 top=7C suit=clubs hands=3,4,4 "
                 "ask=-",
                 kStd,
                 "7H"},
        GameCase{"wild: a ten goes on a nine of another suit",
                 {R("wild", "10")},
                 {"p0 play 10S"},
                 "turn=p1 dir=1 pen=0 skip=0 top=10S suit=spades hands=3,4,4 "
                 "ask=-"},
        GameCase{"wild: but not under a penalty",
                 {R("wild", "10")},
                 {"p0 play 10S"},
                 "error: cannot play these cards",
                 kStd,
                 "7H"},
        GameCase{
            "no finish on: a king as the last card is refused",
            {R("no-finish-on", "king")},
            {"p0 play 8H", "p1 draw", "p2 draw", "p0 play 10H", "p1 draw",
             "p2 draw", "p0 play underH", "p1 draw", "p2 draw",
             "p0 play kingH"},
            "error: cannot play these cards",
            kStd,
            "9H",
            {"kingH 8H 10H underH", "9S 10S underD 8C", "aceD 9C 7S underS"}},
        GameCase{"no finish on: a king before the last card is fine",
                 {R("no-finish-on", "king")},
                 {"p0 play kingH"},
                 "turn=p1 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"discard extra: the first remaining card follows",
                 {R("discard-extra", "king")},
                 {"p0 play kingH"},
                 "turn=p1 dir=1 pen=0 skip=0 top=8H suit=hearts hands=2,4,4 "
                 "ask=-"},
        GameCase{"discard extra: a discarded seven still counts",
                 {R("discard-extra", "king")},
                 {"p0 play kingH"},
                 "turn=p1 dir=1 pen=2 skip=0 top=7C suit=clubs hands=2,4,4 "
                 "ask=-",
                 kStd,
                 "9H",
                 {"kingH 7C 8H 10S", "9S 10H underD 8C", "aceD 9C 7S underS"}},
        GameCase{"ask direction: the question",
                 {R("ask-direction", "king")},
                 {"p0 play kingH"},
                 "turn=p0 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=[Left or right?] Left Right"},
        GameCase{"ask direction: Right turns play against seat order",
                 {R("ask-direction", "king")},
                 {"p0 play kingH", "p0 choose Right"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"ask direction: Left keeps seat order",
                 {R("ask-direction", "king")},
                 {"p0 play kingH", "p0 choose Left"},
                 "turn=p1 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"ask direction over a base without onChoice",
                 {R("ask-direction", "king")},
                 {"p0 play kingH", "p0 choose Right"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-",
                 StandardWithoutOnChoice()},
        // Stacking.
        GameCase{"extra turn over ask direction: the question, then the turn",
                 {R("ask-direction", "king"), R("extra-turn", "king")},
                 {"p0 play kingH", "p0 choose Right"},
                 "turn=p0 dir=-1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"ask direction over extra turn: the same",
                 {R("extra-turn", "king"), R("ask-direction", "king")},
                 {"p0 play kingH", "p0 choose Right"},
                 "turn=p0 dir=-1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-"},
        GameCase{"three layers: the lowest still counts",
                 {R("next-draws", "king", 2), R("skip-next", "8"),
                  R("reverse", "10")},
                 {"p0 play kingH", "p1 draw"},
                 "turn=p2 dir=1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,6,4 ask=-"},
        GameCase{"three layers: the middle one",
                 {R("next-draws", "king", 2), R("skip-next", "8"),
                  R("reverse", "10")},
                 {"p0 play 8H", "p1 draw"},
                 "turn=p2 dir=1 pen=0 skip=0 top=8H suit=hearts hands=3,4,4 "
                 "ask=-"},
        GameCase{"three layers: the newest",
                 {R("next-draws", "king", 2), R("skip-next", "8"),
                  R("reverse", "10")},
                 {"p0 play 10H"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=10H suit=hearts "
                 "hands=3,4,4 ask=-",
                 kStd,
                 "9H",
                 {"kingH 8H 10H 7C", "9S 10S underD 8C", "aceD 9C 7S underS"}},
        GameCase{"two direction questions: each answers its own",
                 {R("ask-direction", "king"), R("ask-direction", "8")},
                 {"p0 play 8H", "p0 choose Right"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=8H suit=hearts hands=3,4,4 "
                 "ask=-"},
        GameCase{"a first card's question, never put, leaves nothing behind",
                 {R("ask-direction", "8"), R("ask-direction", "king"),
                  R("extra-turn", "king")},
                 {"p0 play 8S", "p0 choose Right"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=8S suit=spades hands=3,4,4 "
                 "ask=-",
                 kStd,
                 "kingS",
                 {"8S kingH 10S 7C", "9S 10H underD 8C", "aceD 9C 7S underS"}},
        GameCase{"a base's own question with the same words passes through",
                 {R("ask-direction", "king")},
                 {"p0 play 8H", "p0 choose Left"},
                 "turn=p1 dir=1 pen=3 skip=0 top=8H suit=hearts hands=3,4,4 "
                 "ask=-",
                 kEightAsks},
        GameCase{"and the direction question over it still turns play",
                 {R("ask-direction", "king")},
                 {"p0 play kingH", "p0 choose Right"},
                 "turn=p2 dir=-1 pen=0 skip=0 top=kingH suit=hearts "
                 "hands=3,4,4 ask=-",
                 kEightAsks}),
    [](const testing::TestParamInfo<GameCase>& info) {
      // Test names in gtest may hold only letters, digits and underscores, while the rows are
      // named in plain sentences. Each other character becomes one underscore, so names that
      // differ only in punctuation would collide, and gtest refuses duplicates.
      std::string n;
      for (char ch : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
}  // namespace zelmo::recipes
