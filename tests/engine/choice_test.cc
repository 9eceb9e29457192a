// ApplyChoice: its checks, the answer's result, the extra discard and what
// follows; plus a house rule from tests/testdata played end to end.

#include <string>

#include "support/engine_test_util.h"

namespace zelmo {
namespace {

using testutil::Brief;
using testutil::Dump;
using testutil::Layout;
using testutil::PlayingGame;
using testutil::ScriptByValue;
using testutil::ScriptWith;
using testutil::Show;

// Three players, p0 to move and asked "pick" with options yes/no.
std::unique_ptr<Game> Asked(const std::string& script,
                            const char* hand0 = "8H 9H") {
  // A failed setup gives a null game, which is passed on so that each caller's ASSERT_TRUE(g)
  // stops the test instead of a crash here.
  auto g =
      PlayingGame(script, Layout().Hands({hand0, "7S", "7C"}).Discard("9C"));
  // The question is written straight into the field, so no card is played and no onPlayed runs
  // before the answer under test. Whatever the table shows afterwards comes from the answer.
  if (g) g->PendingChoice = PendingChoice{"p0", "pick", {"yes", "no"}};
  return g;
}

// The checks run in the order state, open question, answering player, option, and the first
// failure gives the message. Several cases break more than one: p1 answering "zzz" is both the
// wrong player and an unknown option, and must hear "not your choice". Options are compared
// exactly, so "Yes" does not match "yes".
TEST(ApplyChoiceTest, RefusalsInOrderLeaveTheTableUnchanged) {
  struct Case {
    const char* name;
    const char* state;
    bool pending;
    const char* player;
    const char* choice;
    const char* want;
  } cases[] = {
      {"ended", "ended", true, "p0", "yes", "game not in playing state"},
      {"waiting", "waiting", false, "p1", "x", "game not in playing state"},
      {"nothing asked, current player", "playing", false, "p0", "yes",
       "no pending choice"},
      {"someone else answers", "playing", true, "p1", "yes", "not your choice"},
      {"someone else, unknown option", "playing", true, "p1", "zzz",
       "not your choice"},
      {"case differs", "playing", true, "p0", "Yes", "invalid choice option"},
      {"empty answer", "playing", true, "p0", "", "invalid choice option"},
  };
  for (const auto& c : cases) {
    // The onChoice body sets a penalty of 9, so a refusal that still ran the script and applied
    // its result would change the table.
    auto g = Asked(ScriptWith("return {};", "return {penaltyCards: 9};"));
    ASSERT_TRUE(g);
    g->State = c.state;
    if (!c.pending) g->PendingChoice.reset();
    // Taken after the case has set the state and cleared the question, so the comparison covers
    // ApplyChoice alone.
    std::string before = Dump(*g);
    EXPECT_EQ(g->ApplyChoice(c.player, c.choice).message(), c.want) << c.name;
    EXPECT_EQ(Dump(*g), before) << c.name;
  }
}

// With no onChoice result to apply, an answer still closes the question and moves the turn from
// seat 0 to seat 1. The penalty of 2 and the skip flag are set beforehand to show that passing the
// turn here does not use them up; they stay on the table for the next player.
TEST(ApplyChoiceTest, NoOrStandardOnChoiceClearsAndPassesTheTurn) {
  for (const std::string& script : {ScriptWith("return {};"), std::string()}) {
    auto g = Asked(script);
    ASSERT_TRUE(g);
    g->PenaltyCards = 2;
    g->SkipNext = true;
    ASSERT_TRUE(g->ApplyChoice("p0", "no").ok());
    EXPECT_EQ(Brief(*g),
              "hand0=8H 9H; discard=9C; pen=2; skip=1; suit=clubs; dir=1; "
              "cur=1; playing; winner=-; pending=-")
        << (script.empty() ? "standard" : "no onChoice");
  }
}

// The script must be called while the table is still as the question left it. Each value set below
// differs from a fresh table, so a field that was reset or left out of the snapshot would show in
// the text.
TEST(ApplyChoiceTest, OnChoiceSeesTheTableBeforeAnyEffect) {
  // The suit text carries the snapshot and the answer back.
  auto g = Asked(ScriptWith(
      "return {};", "return {activeSuit: describe(state) + '/' + choice};"));
  ASSERT_TRUE(g);
  g->PenaltyCards = 2;
  g->SkipNext = true;
  g->Direction = -1;
  g->ActiveSuit = "spades";
  ASSERT_TRUE(g->ApplyChoice("p0", "yes").ok());
  // Reading the text from the left: active suit, chosen suit, penalty, skip, direction, number of
  // players, hand sizes and the hand of the player to move, then the answer after the slash.
  // ApplyChoice takes no suit, so the second field repeats the active suit, unlike in PlayCards,
  // where it holds the suit passed in.
  EXPECT_EQ(g->ActiveSuit, "spades|spades|2|true|-1|3|2,1,1|8H 9H/yes");
}

// An error in onChoice counts as an empty result: the call succeeds, the question closes and the
// usual ending follows. That ending includes the win check, so an empty hand ends the game with
// the seat still at 0, while a hand with cards passes the turn to seat 1.
TEST(ApplyChoiceTest, ThrowingOnChoiceLogsAndGoesOn) {
  struct Case {
    const char* hand;
    const char* want;
  } cases[] = {
      {"8H 9H",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      // A seat move by the asking play can leave the answerer empty-handed.
      {"",
       "hand0=; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; ended; "
       "winner=p0; pending=-"},
  };
  for (const auto& c : cases) {
    auto g =
        Asked(ScriptWith("return {};", "throw new Error('no idea');"), c.hand);
    ASSERT_TRUE(g);
    std::string log = testutil::StderrOf(
        [&] { EXPECT_TRUE(g->ApplyChoice("p0", "yes").ok()); });
    EXPECT_NE(log.find("script onChoice error: "), std::string::npos) << log;
    EXPECT_NE(log.find("no idea"), std::string::npos) << log;
    EXPECT_EQ(Brief(*g), c.want) << c.hand;
  }
}

// The rows pin down an order. Penalty, skip, suit and direction apply first, then replacements,
// then the win check on the answer, then the extra discard with its own effects and win check,
// then the extra card's question, then an extra turn from either result, and last the pass. An
// error stops the sequence but keeps what was already applied, and the question stays open so that
// it can be answered again.
TEST(ApplyChoiceTest, AnswerAndExtraDiscard) {
  // `answer` is what onChoice returns; `fx` maps a card value to the extra
  // card's onPlayed result. p0 holds "8H 9H" unless stated.
  struct Case {
    const char* name;
    const char* hand;
    const char* answer;
    const char* fx;
    // Empty when the answer must be accepted, since an ok status carries no message.
    const char* wantErr;
    // The turn passes from the seat the answer set: with three players, seat 2 going forward gives
    // (2 + 1) % 3 = 0, and seat 0 reversed gives 2. In the row of ignored replacements, cur=2
    // proves that the extra card's currentPlayerIndex of 1 was dropped, because a reversed pass
    // from seat 1 would have ended at 0.
    const char* want;
  } cases[] = {
      {"penalty, skip, suit, direction", "8H 9H",
       "{penaltyCards: 2, skipNext: true, activeSuit: 'hearts',"
       " reverseDir: true}",
       "{}", "",
       "hand0=8H 9H; discard=9C; pen=2; skip=1; suit=hearts; dir=-1; cur=2; "
       "playing; winner=-; pending=-"},
      {"the answer's own question is never put", "8H 9H",
       "{choicePrompt: 'again', choiceOptions: ['x']}", "{}", "",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"extra turn", "8H 9H", "{extraTurn: true}", "{}", "",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=-"},
      {"instant win", "8H 9H", "{instantWin: true}", "{}", "",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"seat moved, turn passes from it", "8H 9H", "{currentPlayerIndex: 2}",
       "{}", "",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=-"},
      {"seat moved with extra turn", "8H 9H",
       "{currentPlayerIndex: 2, extraTurn: true}", "{}", "",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=2; "
       "playing; winner=-; pending=-"},
      {"failed replacement keeps the question", "8H 9H",
       "{penaltyCards: 3, playerHands: [[]]}", "{}",
       "playerHands length mismatch",
       "hand0=8H 9H; discard=9C; pen=3; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=p0 [pick] yes no"},
      {"discard index equal to hand size", "8H 9H",
       "{penaltyCards: 4, skipNext: true, activeSuit: 'spades',"
       " reverseDir: true, discardIndex: 2}",
       "{}", "invalid discard index",
       "hand0=8H 9H; discard=9C; pen=4; skip=1; suit=spades; dir=-1; cur=0; "
       "playing; winner=-; pending=p0 [pick] yes no"},
      {"negative discard index", "8H 9H", "{discardIndex: -1}", "{}",
       "invalid discard index",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=p0 [pick] yes no"},
      {"plain extra discard", "8H 9H", "{discardIndex: 0}", "{}", "",
       "hand0=9H; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"extra card's effects", "8H 9H", "{discardIndex: 1}",
       "{'9': {penaltyCards: 2, skipNext: true, activeSuit: 'diamonds',"
       " reverseDir: true}}",
       "",
       "hand0=8H; discard=9C 9H; pen=2; skip=1; suit=diamonds; dir=-1; "
       "cur=2; playing; winner=-; pending=-"},
      {"extra card's question, before its extra turn", "8H 9H",
       "{discardIndex: 0, activeSuit: 'spades', penaltyCards: 1}",
       "{'8': function (state) { return {choicePrompt: describe(state),"
       " choiceOptions: ['ok'], extraTurn: true}; }}",
       "",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=spades; dir=1; cur=0; "
       "playing; winner=-; pending=p0 [spades|spades|1|false|1|3|1,1,1|9H] ok"},
      {"answer's extra turn, extra card without", "8H 9H",
       "{discardIndex: 0, extraTurn: true}", "{}", "",
       "hand0=9H; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=-"},
      {"extra card's extra turn", "8H 9H", "{discardIndex: 0}",
       "{'8': {extraTurn: true}}", "",
       "hand0=9H; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=-"},
      {"extra card's instant win", "8H 9H", "{discardIndex: 0}",
       "{'8': {instantWin: true}}", "",
       "hand0=9H; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"extra discard of the last card wins", "8H", "{discardIndex: 0}",
       "{'8': {choicePrompt: 'q', choiceOptions: ['a']}}", "",
       "hand0=; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"extra card's replacements are ignored", "8H 9H", "{discardIndex: 0}",
       "{'8': {playerHands: [[], [], []], deck: [], currentPlayerIndex: 1,"
       " discardPile: parse('aceC'), reverseDir: true, penaltyCards: 6}}",
       "",
       "hand0=9H; discard=9C 8H; pen=6; skip=0; suit=clubs; dir=-1; cur=2; "
       "playing; winner=-; pending=-"},
      {"answer's instant win comes before the extra card", "8H 9H",
       "{instantWin: true, discardIndex: 0}",
       "{'8': {choicePrompt: 'q', choiceOptions: ['a']}}", "",
       "hand0=8H 9H; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"answer emptying the hand wins before the extra card", "8H 9H",
       "{playerHands: [[], parse('7S'), parse('7C')], discardIndex: 0}", "{}",
       "",
       "hand0=; discard=9C; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"answer's question with an extra discard", "8H 9H",
       "{discardIndex: 0, choicePrompt: 'q', choiceOptions: ['z']}", "{}", "",
       "hand0=9H; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
  };
  for (const auto& c : cases) {
    // The first argument supplies onPlayed, which here runs for the extra card alone, and the
    // second is the body of onChoice.
    auto g = Asked(ScriptByValue(c.fx, std::string("return ") + c.answer + ";"),
                   c.hand);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->ApplyChoice("p0", "yes").message(), c.wantErr) << c.name;
    // Compared after failures too, because a refused replacement or discard index must still show
    // the effects applied before it, such as the penalty of 4 when index 2 is out of range for two
    // cards.
    EXPECT_EQ(Brief(*g), c.want) << c.name;
    // The extra card's replacements must leave the other hands and the deck.
    EXPECT_EQ(Show(g->Players[1]->Hand), "7S") << c.name;
    // This is the draw pile Layout deals by default. The row that replaces all hands gives p1 its
    // own 7S back, so the same two checks can hold for every row.
    EXPECT_EQ(Show(g->Deck), "7D 8D 9D 10D") << c.name;
  }
}

// The card leaves the hand before its onPlayed runs, so an error there cannot bring it back. The
// answer's penalty of 2 also stays, and the turn passes as if the card had returned nothing. The
// log text names the extra discard, which tells this error from one in an ordinary play.
TEST(ApplyChoiceTest, ThrowingExtraCardLogsAndThePassFollows) {
  auto g =
      Asked(ScriptByValue("{'8': function () { throw new Error('gone'); }}",
                          "return {discardIndex: 0, penaltyCards: 2};"));
  ASSERT_TRUE(g);
  std::string log = testutil::StderrOf(
      [&] { EXPECT_TRUE(g->ApplyChoice("p0", "yes").ok()); });
  EXPECT_NE(log.find("script onPlayed error on extra discard: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("gone"), std::string::npos) << log;
  EXPECT_EQ(Brief(*g),
            "hand0=9H; discard=9C 8H; pen=2; skip=0; suit=clubs; dir=1; cur=1; "
            "playing; winner=-; pending=-");
}

// Two different players matter here: the question's PlayerID decides who may answer, while the
// current seat decides whose hand the discard index refers to and who wins when that hand runs
// out.
TEST(ApplyChoiceTest, ThePlayerAtTheCurrentSeatDiscardsAndWins) {
  // The asking play moved the seat: p1 answers, but the seat is p0's.
  auto g = Asked(ScriptWith("return {};", "return {discardIndex: 0};"), "8H");
  ASSERT_TRUE(g);
  g->PendingChoice->PlayerID = "p1";
  // Holding the current seat gives p0 no right to answer a question addressed to p1.
  EXPECT_EQ(g->ApplyChoice("p0", "yes").message(), "not your choice");
  ASSERT_TRUE(g->ApplyChoice("p1", "yes").ok());
  EXPECT_EQ(Brief(*g),
            "hand0=; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
            "ended; winner=p0; pending=-");
  // Index 0 would also have been valid in p1's hand, so this shows that the card came from the
  // seat and not from the answerer.
  EXPECT_EQ(Show(g->Players[1]->Hand), "7S");
}

TEST(ApplyChoiceTest, DiscardOneMoreHouseRuleEndToEnd) {
  // A king lets its player throw away one more card; the thrown card acts
  // under the standard rules.
  auto g =
      PlayingGame(testutil::ReadTestData("engine_discard_one_more.js"),
                  Layout().Hands({"kingH 7H 9S 10S", "8S 8D"}).Discard("9H"));
  ASSERT_TRUE(g);
  // Index 0 is the king, and no suit is chosen. Once it is gone, the hand is "7H 9S 10S", which is
  // what the answer picks from.
  ASSERT_TRUE(g->PlayCards("p0", {0}, "").ok());
  ASSERT_TRUE(g->PendingChoice.has_value());
  EXPECT_EQ(g->PendingChoice->Prompt, "Discard one more card?");
  // The open question is checked before the turn: p1, who is not to move, gets the same refusal as
  // p0, who is.
  EXPECT_EQ(g->Draw("p1").message(), "resolve pending choice first");
  EXPECT_EQ(g->Draw("p0").message(), "resolve pending choice first");
  ASSERT_TRUE(g->ApplyChoice("p0", "first").ok());
  // The answer throws away the 7H, whose standard effect raises the penalty to 2 and leaves hearts
  // as the suit. It asks nothing and gives no extra turn, so the move passes to seat 1.
  EXPECT_EQ(Brief(*g),
            "hand0=9S 10S; discard=9H kingH 7H; pen=2; skip=0; suit=hearts; "
            "dir=1; cur=1; playing; winner=-; pending=-");
  // The seven's penalty falls on p1, who cannot answer it.
  EXPECT_EQ(g->PlayCards("p1", {0}, "").message(), "cannot play these cards");
  ASSERT_TRUE(g->Draw("p1").ok());
  // Two cards held plus the two of the penalty. Taking them ends p1's turn, and with two players
  // the seat returns to 0.
  EXPECT_EQ(g->Players[1]->Hand.size(), 4u);
  EXPECT_EQ(g->CurrentPlayer, 0);
}

}  // namespace
}  // namespace zelmo
