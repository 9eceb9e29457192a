// The bot policy at tables set up mid-game: which card it plays, when it
// draws, how it answers, and that it stops when every move is refused.

#include "bots/bot_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "engine/game.h"
#include "script/script_testing.h"
#include "support/engine_test_util.h"

namespace zelmo::bots {
namespace {

using testutil::C;
using testutil::Cards;
using testutil::Layout;

// A playing two-seat table, p0 to move, with the given script, hands and
// top card.
std::unique_ptr<Game> Table(const std::string& script, std::string_view mine,
                            std::string_view theirs, std::string_view top) {
  // The first hand goes to seat 0, which the tests reach both as "p0" and as Players[0]; the
  // second goes to the opponent, "p1".
  return testutil::PlayingGame(
      script, Layout()
                  .Hands({std::string(mine), std::string(theirs)})
                  .Discard(std::string(top)));
}

// One row describes a table and the move expected on it. The order of the cards in mine matters,
// because the bot takes the first allowed card unless a rule about sevens, aces or uppers outranks
// that order.
struct StandardCase {
  const char* name;
  const char* mine;
  const char* theirs;
  const char* top;
  int64_t penalty;
  bool skip;
  BotMove::Kind kind;
  const char* played;  // card, or "" when none
  // Filled only in the rows that play an upper; every other row expects no suit to be named.
  const char* chosenSuit;
  // The penalty count when one is taken, 1 for an ordinary draw, and 0 when a skip is sat out,
  // although that move is reported as kDrew too.
  int64_t drawn;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the struct's bytes.
void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.name; }

class StandardRules : public testing::TestWithParam<StandardCase> {};

TEST_P(StandardRules, MakesTheExpectedMove) {
  const StandardCase& c = GetParam();
  auto g = Table("", c.mine, c.theirs, c.top);
  // Both fields are overwritten after the table is built, so a row can start with a penalty or a
  // skip already waiting for p0 without playing the card that would cause it.
  g->PenaltyCards = c.penalty;
  g->SkipNext = c.skip;
  std::optional<BotMove> m = BotAct(*g, "p0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, c.kind);
  // A reported card must also lie on top of the discard pile, so the bot's report is checked
  // against the table itself.
  if (std::string_view(c.played).empty()) {
    EXPECT_TRUE(m->cards.empty());
  } else {
    ASSERT_EQ(m->cards.size(), 1u);
    EXPECT_EQ(m->cards[0], C(c.played));
    EXPECT_EQ(g->DiscardPile.back(), C(c.played));
  }
  EXPECT_EQ(m->chosenSuit, c.chosenSuit);
  EXPECT_EQ(m->drawn, c.drawn);
  // The hand must have grown by the reported number: in TakesPenaltyWithoutSeven two cards become
  // four, in SitsOutSkipWithoutAce two stay two.
  if (c.kind == BotMove::Kind::kDrew) {
    EXPECT_EQ(g->Players[0]->Hand.size(),
              Cards(c.mine).size() + static_cast<size_t>(c.drawn));
  }
}

using K = BotMove::Kind;
// Sevens and aces depend on hand sizes. With two cards against three, 7H is kept and 8H goes; with
// three against one, 7H goes although 8H comes first. In UpperNamesMostHeldSuit nothing but upperH
// fits on 7D, and the remaining 9S 10C 8C hold two clubs against one spade, so clubs is named. The
// lambda turns each case name into the test's name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardRules,
    testing::Values(
        StandardCase{"FirstAllowedInHandOrder", "8H 9H", "8S 9S", "10H", 0,
                     false, K::kPlayed, "8H", "", 0},
        StandardCase{"RefusedCardThenNext", "9S 8H", "8S 9S", "10H", 0, false,
                     K::kPlayed, "8H", "", 0},
        StandardCase{"KeepsSevenWhenNextHoldsMore", "7H 8H", "8S 9S 10S", "10H",
                     0, false, K::kPlayed, "8H", "", 0},
        StandardCase{"SheddsSevenWhenNextHoldsFewer", "8H 7H 9S", "8S", "10H",
                     0, false, K::kPlayed, "7H", "", 0},
        StandardCase{"SheddsAceWhenNextHoldsFewer", "8H aceH 9S", "8S", "10H",
                     0, false, K::kPlayed, "aceH", "", 0},
        StandardCase{"CountersPenalty", "8H 7S", "8S 9S 10S", "7H", 2, false,
                     K::kPlayed, "7S", "", 0},
        StandardCase{"TakesPenaltyWithoutSeven", "8H 9S", "8S 9S 10S", "7H", 2,
                     false, K::kDrew, "", "", 2},
        StandardCase{"CountersSkip", "8H aceS", "8S 9S 10S", "aceH", 0, true,
                     K::kPlayed, "aceS", "", 0},
        StandardCase{"SitsOutSkipWithoutAce", "8H 9S", "8S 9S 10S", "aceH", 0,
                     true, K::kDrew, "", "", 0},
        StandardCase{"UpperNamesMostHeldSuit", "9S upperH 10C 8C", "8S 9S",
                     "7D", 0, false, K::kPlayed, "upperH", "clubs", 0},
        StandardCase{"LoneUpperNamesItsOwnSuit", "upperS", "8S 9S", "7D", 0,
                     false, K::kPlayed, "upperS", "spades", 0},
        StandardCase{"DrawsWhenNothingFits", "9S 8C", "8S 9S", "10H", 0, false,
                     K::kDrew, "", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BotAct, NothingToDoWhenNotItsTurnOrNotPlaying) {
  auto g = Table("", "8H", "8S", "10H");
  // "p1" is seated but not to move and "nobody" has no seat; both give an empty optional rather
  // than a stuck move.
  EXPECT_FALSE(BotAct(*g, "p1").has_value());
  EXPECT_FALSE(BotAct(*g, "nobody").has_value());
  // Only the state changes here, so p0 is still the current player and the state alone must stop
  // the bot.
  g->State = std::string(kStateEnded);
  EXPECT_FALSE(BotAct(*g, "p0").has_value());
  auto waiting = testutil::MustNewGame("");
  ASSERT_TRUE(waiting->AddPlayer("p0", "A").ok());
  EXPECT_FALSE(BotAct(*waiting, "p0").has_value());
}

constexpr std::string_view kRefuseAll = R"js(
function canPlay(cards, topCard, state) { return false; }
function onPlayed(cards, state) { return {}; }
)js";

TEST(BotAct, RefusingScriptMakesItDraw) {
  auto g = Table(std::string(kRefuseAll), "8H 9H", "8S", "10H");
  std::optional<BotMove> m = BotAct(*g, "p0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, BotMove::Kind::kDrew);
  EXPECT_EQ(m->drawn, 1);
  // A draw ends the turn, so play has passed from seat 0 to seat 1.
  EXPECT_EQ(g->CurrentPlayer, 1);
}

// A script whose every canPlay runs for seconds: the move's script time is
// bounded as a whole, so the first call is cut off at the move's deadline,
// the other cards are refused without running, and the bot draws.
TEST(BotAct, OneMoveIsBoundedAsAWholeNotPerCall) {
  const auto previous = SetScriptTimeLimitForTesting(std::chrono::seconds(5));
  auto g = Table(R"js(
function canPlay() { var t = Date.now(); while (Date.now() - t < 4000) {} }
function onPlayed() { return {}; }
)js",
                 "8H 9H 10H KH AH", "8S", "10D");
  std::vector<std::string> lines;
  std::optional<BotMove> m;
  {
    ScopedLogRedirect capture([&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    m = BotAct(*g, "p0");
  }
  (void)SetScriptTimeLimitForTesting(previous);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, BotMove::Kind::kDrew);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("its task's time is up"), std::string::npos) << l;
  }
}

TEST(BotAct, StuckWhenDrawingIsRefusedTooAndNothingChanges) {
  auto g = Table(std::string(kRefuseAll), "8H 9H", "8S", "10H");
  g->Deck.clear();  // one discard only: nothing to refill from
  // kStuck differs from an empty optional: it was the bot's turn, but every move it tried was
  // refused.
  std::optional<BotMove> m = BotAct(*g, "p0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, BotMove::Kind::kStuck);
  // The failed attempts must leave no trace in the hand, the pile or the turn.
  EXPECT_EQ(g->Players[0]->Hand, Cards("8H 9H"));
  EXPECT_EQ(g->DiscardPile, Cards("10H"));
  EXPECT_EQ(g->CurrentPlayer, 0);
}

// Allows a play only from the 33rd canPlay call of the table on. Identical
// cards are not offered twice, so a hand of 40 (32 distinct) makes at most
// 32 calls and the bot draws; without that bound it would play.
TEST(BotAct, AttemptsAreBoundedAndDuplicatesSkipped) {
  // The counter is a global of the script, so the test relies on one script context serving all
  // canPlay calls of the table.
  constexpr std::string_view kLate = R"js(
var calls = 0;
function canPlay(cards, topCard, state) { calls++; return calls > 32; }
function onPlayed(cards, state) { return {}; }
)js";
  auto g = Table(std::string(kLate), "", "8S", "10H");
  std::vector<Card> hand = orderedDeck();
  // The first eight cards are appended again, giving 40 cards of which 32 differ. Pushing back an
  // element of the same vector is allowed even when it reallocates.
  for (int i = 0; i < 8; ++i) hand.push_back(hand[i]);
  g->Players[0]->Hand = hand;
  g->Deck = Cards("9C");
  std::optional<BotMove> m = BotAct(*g, "p0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, BotMove::Kind::kDrew);
  // The 40 cards are all still there, plus the 9C that was the whole deck.
  EXPECT_EQ(g->Players[0]->Hand.size(), 41u);
}

// A play the engine refuses after it moved the card (the script returned an
// invalid state change) has happened: the bot reports it and stops there.
TEST(BotAct, PlayRefusedAfterItChangedTheTableCountsAsPlayed) {
  constexpr std::string_view kBadHands = R"js(
function canPlay(cards, topCard, state) { return true; }
function onPlayed(cards, state) { return { playerHands: [] }; }
)js";
  auto g = Table(std::string(kBadHands), "8H 9H", "8S", "10H");
  std::optional<BotMove> m = BotAct(*g, "p0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, BotMove::Kind::kPlayed);
  // 8H is gone and 9H remains: the bot did not go on to its second card, though canPlay would have
  // allowed that one too.
  EXPECT_EQ(m->cards, Cards("8H"));
  EXPECT_EQ(g->Players[0]->Hand, Cards("9H"));
}

// Every king asks; "bad" breaks the table's hands (refused, nothing
// changed), any other answer is taken.
constexpr std::string_view kQuestion = R"js(
function canPlay(cards, topCard, state) { return true; }
function onPlayed(cards, state) {
  if (cards[0].value === "king")
    return { choicePrompt: "Pick one", choiceOptions: OPTIONS };
  return {};
}
function onChoice(choice, state) {
  if (choice === "bad") return { playerHands: [] };
  return { activeSuit: choice === "spades" ? "spades" : state.activeSuit };
}
)js";

std::string QuestionScript(std::string_view options) {
  std::string s(kQuestion);
  // The 7 is the length of "OPTIONS". The search is case-sensitive, so it passes over
  // "choiceOptions" and hits the placeholder; without a placeholder, replace would throw.
  s.replace(s.find("OPTIONS"), 7, options);
  return s;
}

struct AnswerCase {
  const char* name;
  // A script array literal, pasted into the source as it stands.
  const char* options;
  const char* mine;  // before playing the king, which comes first
  BotMove::Kind kind;
  // The answer reported by the second move; empty when the bot is stuck.
  const char* answer;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public testing::TestWithParam<AnswerCase> {};

// The same call is made twice for p0: the first plays the king, which raises the question, and the
// second finds the question pending and answers it.
TEST_P(Answers, AnswersWithAnAcceptedOption) {
  const AnswerCase& c = GetParam();
  auto g = Table(QuestionScript(c.options), c.mine, "8S 9S", "10H");
  std::optional<BotMove> played = BotAct(*g, "p0");
  ASSERT_TRUE(played.has_value());
  ASSERT_EQ(played->kind, BotMove::Kind::kPlayed);
  ASSERT_TRUE(g->PendingChoice.has_value());
  EXPECT_FALSE(BotAct(*g, "p1").has_value());  // not b's question

  std::optional<BotMove> m = BotAct(*g, "p0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, c.kind);
  EXPECT_EQ(m->answer, c.answer);
  // An accepted answer clears the question; when each option is refused it must stay open.
  EXPECT_EQ(g->PendingChoice.has_value(), c.kind == BotMove::Kind::kStuck);
}

// In MostHeldSuitFirst the hand left after the king is 8S 9S 8C, so "spades" is chosen although
// "hearts" is listed first. Where no option is a suit, the list order decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(AnswerCase{"FirstOptionWithoutSuits", "['x', 'y']",
                               "kingH 8C", K::kAnswered, "x"},
                    AnswerCase{"MostHeldSuitFirst", "['hearts', 'spades']",
                               "kingH 8S 9S 8C", K::kAnswered, "spades"},
                    AnswerCase{"RefusedAnswerThenNext", "['bad', 'good']",
                               "kingH 8C", K::kAnswered, "good"},
                    AnswerCase{"StuckWhenEveryAnswerIsRefused", "['bad']",
                               "kingH 8C", K::kStuck, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmo::bots
