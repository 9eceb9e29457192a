// Creating tables, seating, the deal, drawing and the turn order.

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/engine_test_util.h"

namespace zelmo {
namespace {

using testutil::C;
using testutil::Cards;
using testutil::Dump;
using testutil::Layout;
using testutil::MustNewGame;
using testutil::PlayingGame;
using testutil::ScriptWith;
using testutil::Show;

// Reduces cards to suit and value pairs, so hands and piles can be compared without regard to
// order. A duplicate collapses into one entry, so a set as large as its source shows that no card
// occurs twice; comparing two sets alone would not notice a duplicate.
std::set<std::pair<std::string, std::string>> AsSet(
    const std::vector<Card>& cards) {
  std::set<std::pair<std::string, std::string>> s;
  for (const auto& c : cards) s.insert({c.Suit, c.Value});
  return s;
}

// The checks work together: 32 cards forming 32 distinct pairs rule out duplicates, and equality
// with the set of orderedDeck() rules out a wrong card. The size is asserted first because a set
// would hide an extra copy.
TEST(CreateDeckTest, HoldsEachCardOnceInShuffledOrder) {
  std::vector<Card> deck = createDeck();
  ASSERT_EQ(deck.size(), 32u);
  EXPECT_EQ(AsSet(deck).size(), 32u);
  EXPECT_EQ(AsSet(deck), AsSet(orderedDeck()));
  // One chance in 32! to fail.
  EXPECT_NE(deck, orderedDeck());
}

TEST(NewGameTest, FreshTableIsWaitingWithFullDeck) {
  auto g = MustNewGame("");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, "t1");
  EXPECT_EQ(g->State, "waiting");
  EXPECT_EQ(AsSet(g->Deck).size(), 32u);
  EXPECT_TRUE(g->Players.empty());
  EXPECT_TRUE(g->DiscardPile.empty());
  EXPECT_EQ(g->CurrentPlayer, 0);
  EXPECT_EQ(g->ActiveSuit, "");
  EXPECT_EQ(g->PenaltyCards, 0);
  EXPECT_FALSE(g->SkipNext);
  // Zero means that no direction has been chosen yet; Start() sets it to 1. Code that steps the
  // turn must therefore not run on a waiting table.
  EXPECT_EQ(g->Direction, 0);
  EXPECT_EQ(g->Winner, nullptr);
  EXPECT_FALSE(g->PendingChoice.has_value());
  EXPECT_TRUE(g->ActiveRules.empty());
  // An empty text selects the standard rules.
  EXPECT_EQ(g->script().Source(), StandardRulesScript);
}

TEST(NewGameTest, KeepsGivenScriptAndRelaysCompileErrors) {
  std::string own = ScriptWith("return {};");
  auto g = MustNewGame(own);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->script().Source(), own);

  // The script has canPlay but no onPlayed, so it compiles and fails at the later check for
  // required functions. The error names the function that is absent.
  auto missing = NewGame("t2", "function canPlay() { return true; }");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "script is missing required function \"onPlayed\"");

  auto broken = NewGame("t3", "function canPlay( {");
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 tests for a prefix. What follows the prefix is the script engine's own
  // wording, so it is printed on failure but not compared.
  EXPECT_EQ(broken.error().message().rfind("script compile error: ", 0), 0u)
      << broken.error().message();
}

// The script engine belongs to a thread, so the same call that works on the test's thread fails on
// a new one that has set none up. NewGame reports this as an error result even for the empty
// script.
TEST(NewGameTest, NeedsAScriptEngineOnItsThread) {
  std::string error;
  std::thread bare([&] {
    auto g = NewGame("t4", "");
    error = g.ok() ? "created" : g.error().message();
  });
  // The join must come before error is read: it ends the thread's write to the shared string and
  // makes it visible here.
  bare.join();
  EXPECT_EQ(error, "no script engine on this thread");
}

TEST(AddPlayerTest, SeatsFourInJoinOrderAndRefusesTheFifth) {
  auto g = MustNewGame("");
  ASSERT_TRUE(g);
  for (int i = 0; i < 4; ++i) {
    std::string id = "id" + std::to_string(i);
    ASSERT_TRUE(g->AddPlayer(id, "N" + id).ok()) << id;
  }
  ASSERT_EQ(g->Players.size(), 4u);
  // Seat numbers follow the order of joining, and the turn order and the deal both count by these
  // indices.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g->Players[i]->ID, "id" + std::to_string(i));
    EXPECT_EQ(g->Players[i]->Name, "Nid" + std::to_string(i));
    EXPECT_TRUE(g->Players[i]->Hand.empty());
  }
  EXPECT_EQ(g->AddPlayer("id4", "x").message(), "game full");
  // The count is tested before the duplicate.
  EXPECT_EQ(g->AddPlayer("id0", "x").message(), "game full");
  EXPECT_EQ(g->Players.size(), 4u);
}

TEST(AddPlayerTest, RejoinWhileWaitingChangesNothing) {
  auto g = MustNewGame("");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "Alice").ok());
  ASSERT_TRUE(g->AddPlayer("b", "Bob").ok());
  // A seated id may join again while the table waits. The call succeeds, but the second name is
  // dropped and no seat is added, so a client can repeat its join without harm.
  EXPECT_TRUE(g->AddPlayer("a", "Another name").ok());
  ASSERT_EQ(g->Players.size(), 2u);
  EXPECT_EQ(g->Players[0]->Name, "Alice");
  // Empty texts are ids and names like any others.
  EXPECT_TRUE(g->AddPlayer("", "").ok());
  EXPECT_EQ(g->Players.size(), 3u);
}

TEST(AddPlayerTest, RefusedOnceStartedEvenForSeatedIds) {
  for (const char* state : {"playing", "ended"}) {
    auto g = MustNewGame("");
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->AddPlayer("a", "Alice").ok());
    // The state is set by hand to reach the refusal without a second player or a finished game. A
    // seated id is refused here too, unlike on a waiting table.
    g->State = state;
    EXPECT_EQ(g->AddPlayer("b", "Bob").message(), "game already started")
        << state;
    EXPECT_EQ(g->AddPlayer("a", "Alice").message(), "game already started")
        << state;
    EXPECT_EQ(g->Players.size(), 1u);
  }
}

// Each row checks both the message and that a refused Start() changes nothing. The row with one
// player and state "playing" breaks both rules, so it fixes which one is reported.
TEST(StartTest, RefusesTooFewPlayersThenARunningGame) {
  struct Case {
    int players;
    const char* state;
    const char* want;
  } cases[] = {
      {0, "waiting", "not enough players"},
      {1, "waiting", "not enough players"},
      {1, "playing", "not enough players"},  // the count comes first
      {2, "playing", "already started"},
  };
  for (const auto& c : cases) {
    auto g = MustNewGame("");
    ASSERT_TRUE(g);
    for (int i = 0; i < c.players; ++i)
      ASSERT_TRUE(g->AddPlayer("p" + std::to_string(i), "n").ok());
    g->State = c.state;
    // The dump is taken after the state is overwritten, so the comparison covers Start() alone and
    // not the test's own setup.
    std::string before = Dump(*g);
    EXPECT_EQ(g->Start().message(), c.want) << c.players << " " << c.state;
    EXPECT_EQ(Dump(*g), before);
  }
}

TEST(StartTest, AlreadyStartedLeavesTheRunningGameAlone) {
  auto g = MustNewGame("");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  ASSERT_TRUE(g->Start().ok());
  // Taken after a real deal, so a second Start() that reshuffled, dealt again or moved the turn
  // would show up as a difference in the dump.
  std::string before = Dump(*g);
  EXPECT_EQ(g->Start().message(), "already started");
  EXPECT_EQ(Dump(*g), before);
}

TEST(StartTest, DealsFourEachAndTurnsANonUpper) {
  for (int n = 2; n <= 4; ++n) {
    auto g = MustNewGame("");
    ASSERT_TRUE(g);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(g->AddPlayer("p" + std::to_string(i), "n").ok());
    ASSERT_TRUE(g->Start().ok());
    // Gathers the draw pile, the hands and the turned card in one list. If it holds 32 distinct
    // cards, the deal has neither lost nor copied one.
    std::vector<Card> all = g->Deck;
    for (const auto& p : g->Players) {
      EXPECT_EQ(p->Hand.size(), 4u) << n;
      all.insert(all.end(), p->Hand.begin(), p->Hand.end());
    }
    ASSERT_EQ(g->DiscardPile.size(), 1u);
    all.push_back(g->DiscardPile[0]);
    EXPECT_NE(g->DiscardPile[0].Value, "upper");
    // With four players 16 cards are dealt and one is turned, which leaves 32 - 16 - 1 = 15; with
    // two players 23 are left.
    EXPECT_EQ(g->Deck.size(), static_cast<size_t>(32 - 4 * n - 1));
    EXPECT_EQ(AsSet(all).size(), 32u);
    EXPECT_EQ(g->CurrentPlayer, 0);
    EXPECT_EQ(g->Direction, 1);
    EXPECT_EQ(g->State, "playing");
    EXPECT_EQ(g->Winner, nullptr);
  }
}

// Cards are dealt one at a time around the table, not four at once. With three players seat 1 gets
// draws 1, 4, 7 and 10, and draw 12 becomes the first card.
TEST(StartTest, SeatIGetsDrawsIThenEveryNth) {
  for (int n = 2; n <= 4; ++n) {
    auto g = MustNewGame(ScriptWith("return {};"));
    ASSERT_TRUE(g);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(g->AddPlayer("p" + std::to_string(i), "n").ok());
    // A shuffle that does nothing makes the deal predictable. It has to be set before Start(),
    // which shuffles the deck before dealing.
    g->SetShuffle([](std::vector<Card>&) {});
    ASSERT_TRUE(g->Start().ok());
    // Unshuffled, draw k takes orderedDeck()[31 - k].
    std::vector<Card> ordered = orderedDeck();
    // Cards leave the deck from the back, so draw 0 is index 31 and draw 8 is index 23.
    auto draw = [&](int k) { return ordered[31 - k]; };
    for (int i = 0; i < n; ++i) {
      std::vector<Card> want = {draw(i), draw(n + i), draw(2 * n + i),
                                draw(3 * n + i)};
      EXPECT_EQ(Show(g->Players[i]->Hand), Show(want)) << n << " seat " << i;
    }
    EXPECT_EQ(Show(g->DiscardPile), Show({draw(4 * n)}));
    // After 4n + 1 draws the front 31 - 4n cards must remain in their old order. For two players
    // these are indices 0 to 22.
    EXPECT_EQ(Show(g->Deck),
              Show({ordered.begin(), ordered.begin() + (31 - 4 * n)}));
  }
}

TEST(StartTest, UpperAsFirstCardGoesBackAndTheDeckIsShuffledAgain) {
  auto g = MustNewGame(ScriptWith("return {};"));
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  int shuffles = 0;
  // The first call prepares the deal and the second answers the returned upper. Counting the calls
  // shows that exactly one reshuffle followed.
  g->SetShuffle([&](std::vector<Card>& d) {
    if (++shuffles == 1) {
      // With two players the ninth draw, index 23, is the first card.
      std::swap(d[23], d[21]);
      ASSERT_EQ(d[23].Value, "upper");
    } else {
      // Moves the last card to the front. The returned upper lies at the back of the 24 cards, so
      // it goes to index 0 and the card that was at index 22, kingS, becomes the next draw.
      std::rotate(d.begin(), d.end() - 1, d.end());
    }
  });
  ASSERT_TRUE(g->Start().ok());
  EXPECT_EQ(shuffles, 2);
  EXPECT_EQ(Show(g->DiscardPile), "kingS");
  EXPECT_EQ(g->ActiveSuit, "spades");
  // The upper went back before the second draw, so the total is the same as in a deal without one:
  // 32 - 8 - 1 = 23.
  ASSERT_EQ(g->Deck.size(), 23u);
  EXPECT_EQ(Show({g->Deck.front()}), "upperS");
}

TEST(StartTest, RealShufflesNeverTurnAnUpper) {
  auto g = MustNewGame("");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  // One deal could miss an upper by luck, so the deal is repeated with the real shuffle on the
  // same table.
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(g->Start().ok());
    ASSERT_NE(g->DiscardPile.at(0).Value, "upper") << round;
    ASSERT_EQ(g->Deck.size(), 23u);
    // Start() refuses a playing table but accepts an ended one, so this lets the next round deal
    // again to the same two players.
    g->State = "ended";
  }
}

// Puts `first` where a two-player deal turns its first card.
void TurnFirst(Game& g, Card first) {
  // The card is captured by value because the game keeps the function after TurnFirst has
  // returned. Swapping instead of inserting leaves the deck complete. Eight draws use up indices
  // 31 to 24, so index 23 is turned next; the size test restricts the swap to a full deck.
  g.SetShuffle([first](std::vector<Card>& d) {
    auto it = std::find(d.begin(), d.end(), first);
    if (it != d.end() && d.size() == 32) std::iter_swap(it, d.begin() + 23);
  });
}

// The first card acts as if it had been played against seat 0. A turned 7 makes that seat draw
// two, 4 + 2 = 6; an ace makes its draw pass without a card, so it stays at 4; a king does
// nothing, so a plain draw gives 5.
TEST(StartTest, StandardFirstCardEffectFallsOnSeatZero) {
  struct Case {
    const char* first;
    int64_t penalty;
    bool skip;
    size_t handAfterDraw;  // seat 0's hand after it draws
  } cases[] = {
      {"7H", 2, false, 6},
      {"aceH", 0, true, 4},
      {"kingH", 0, false, 5},
  };
  for (const auto& c : cases) {
    auto g = MustNewGame("");
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->AddPlayer("a", "A").ok());
    ASSERT_TRUE(g->AddPlayer("b", "B").ok());
    TurnFirst(*g, C(c.first));
    ASSERT_TRUE(g->Start().ok());
    ASSERT_EQ(Show(g->DiscardPile), c.first);
    EXPECT_EQ(g->PenaltyCards, c.penalty) << c.first;
    EXPECT_EQ(g->SkipNext, c.skip) << c.first;
    EXPECT_EQ(g->ActiveSuit, "hearts");
    ASSERT_TRUE(g->Draw("a").ok());
    EXPECT_EQ(g->Players[0]->Hand.size(), c.handAfterDraw) << c.first;
    // The draw serves the effect, so neither the penalty nor the skip may reach seat 1.
    EXPECT_EQ(g->PenaltyCards, 0);
    EXPECT_FALSE(g->SkipNext);
    EXPECT_EQ(g->CurrentPlayer, 1);
  }
}

// An open penalty or skip narrows what seat 0 may lay. After 7H the matching 9H is refused while
// 7S passes the penalty on, raised from 2 to 4; after aceH only the ace of the two answers, and
// the skip moves on. The king row is plain matching: 9S shares neither suit nor value with kingH,
// 9H shares the suit.
TEST(StartTest, StandardFirstCardDecidesSeatZerosPlay) {
  struct Case {
    const char* first;
    const char* hand;  // seat 0's hand, put in after the deal
    int64_t refused;   // a card that would match without the effect
    int64_t answer;
    int64_t penalty;  // after the answer
    bool skip;
  } cases[] = {
      {"7H", "9H 7S", 0, 1, 4, false},
      {"aceH", "9H aceS", 0, 1, 0, true},
      {"kingH", "9S 9H", 0, 1, 0, false},
  };
  for (const auto& c : cases) {
    auto g = MustNewGame("");
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->AddPlayer("a", "A").ok());
    ASSERT_TRUE(g->AddPlayer("b", "B").ok());
    TurnFirst(*g, C(c.first));
    ASSERT_TRUE(g->Start().ok());
    // The hand is replaced after Start(), so the penalty or skip comes from the real deal while
    // the indices 0 and 1 name known cards.
    g->Players[0]->Hand = Cards(c.hand);
    EXPECT_EQ(g->PlayCards("a", {c.refused}, "").message(),
              "cannot play these cards")
        << c.first;
    ASSERT_TRUE(g->PlayCards("a", {c.answer}, "").ok()) << c.first;
    EXPECT_EQ(g->PenaltyCards, c.penalty) << c.first;
    EXPECT_EQ(g->SkipNext, c.skip) << c.first;
    EXPECT_EQ(g->CurrentPlayer, 1) << c.first;
  }
}

// The script returns nearly every kind of result at once, and the checks below show that just
// three of them take effect at the deal. The others would end the game, ask a question, move the
// turn or change hands and piles before anyone has played.
TEST(StartTest, FirstCardTakesOnlyPenaltySkipAndSuit) {
  // The suit text carries the snapshot the script saw.
  auto g = MustNewGame(ScriptWith(R"js(
    return {penaltyCards: 3, skipNext: true, activeSuit: describe(state),
            instantWin: true, extraTurn: true, reverseDir: true,
            choicePrompt: "q", choiceOptions: ["a"], discardIndex: 0,
            playerHands: [[], []], discardPile: [{suit: "clubs", value: "7"}],
            deck: [], currentPlayerIndex: 1};)js"));
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  TurnFirst(*g, C("9D"));
  ASSERT_TRUE(g->Start().ok());
  EXPECT_EQ(g->PenaltyCards, 3);
  EXPECT_TRUE(g->SkipNext);
  // The snapshot still shows penalty 0 and no skip, though the script returns 3 and true: it is
  // built before the result is applied. The hand counts 4,4 show that the deal was already
  // complete.
  EXPECT_EQ(g->ActiveSuit,
            "diamonds|diamonds|0|false|1|2|4,4|" + Show(g->Players[0]->Hand));
  EXPECT_EQ(g->State, "playing");
  EXPECT_EQ(g->Winner, nullptr);
  EXPECT_FALSE(g->PendingChoice.has_value());
  EXPECT_EQ(g->Direction, 1);
  EXPECT_EQ(g->CurrentPlayer, 0);
  EXPECT_EQ(g->Players[0]->Hand.size(), 4u);
  EXPECT_EQ(g->Players[1]->Hand.size(), 4u);
  EXPECT_EQ(Show(g->DiscardPile), "9D");
  EXPECT_EQ(g->Deck.size(), 23u);
}

// A script error on the first card is written to stderr and the game starts without an effect.
// Even a turned 7 leaves the penalty at 0, because penalties come from the script, while the
// active suit still comes from the card.
TEST(StartTest, ThrowingFirstCardScriptStillStarts) {
  auto g = MustNewGame(ScriptWith("throw new Error('boom');"));
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  TurnFirst(*g, C("7S"));
  std::string log = testutil::StderrOf([&] { EXPECT_TRUE(g->Start().ok()); });
  EXPECT_NE(log.find("script onPlayed error on first card: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("boom"), std::string::npos) << log;
  EXPECT_EQ(g->State, "playing");
  EXPECT_EQ(g->PenaltyCards, 0);
  EXPECT_FALSE(g->SkipNext);
  EXPECT_EQ(g->ActiveSuit, "spades");
}

TEST(StartTest, RestartOfEndedGameDealsAgainToTheSameSeats) {
  auto g = MustNewGame("");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  ASSERT_TRUE(g->AddPlayer("c", "C").ok());
  ASSERT_TRUE(g->Start().ok());
  // Sets up the leftovers of a finished game: a winner, an open question, a penalty, reversed
  // play, a late seat and an empty hand. Start() has to clear them, or the new game would begin
  // blocked or out of order.
  g->State = "ended";
  g->Winner = g->Players[1].get();
  g->PendingChoice = PendingChoice{"b", "q", {"x"}};
  g->PenaltyCards = 6;
  g->Direction = -1;
  g->CurrentPlayer = 2;
  g->Players[1]->Hand.clear();
  ASSERT_TRUE(g->Start().ok());
  ASSERT_EQ(g->Players.size(), 3u);
  EXPECT_EQ(g->Players[0]->ID, "a");
  EXPECT_EQ(g->Players[1]->ID, "b");
  EXPECT_EQ(g->Players[2]->ID, "c");
  for (const auto& p : g->Players) EXPECT_EQ(p->Hand.size(), 4u);
  EXPECT_EQ(g->Winner, nullptr);
  EXPECT_FALSE(g->PendingChoice.has_value());
  EXPECT_EQ(g->State, "playing");
  EXPECT_EQ(g->Direction, 1);
  EXPECT_EQ(g->CurrentPlayer, 0);
  EXPECT_EQ(g->Deck.size(), 32u - 12u - 1u);
}

// The top is the last card of the list, so taking it leaves the front of the pile as it was.
TEST(DrawCardTest, TakesTheTopOfTheDrawPile) {
  auto g = PlayingGame("", Layout().Hands({"", ""}).Deck("7D 8D"));
  ASSERT_TRUE(g);
  auto c = GameTestPeer::drawCard(*g);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Show({*c}), "8D");
  EXPECT_EQ(Show(g->Deck), "7D");
}

// With an empty draw pile the three cards under the top of the discard pile become the new one.
// One of them is drawn at once and two stay; kingH has to remain so there is still a card to
// match.
TEST(DrawCardTest, RefillsFromDiscardPileKeepingItsTop) {
  auto g = PlayingGame(
      "", Layout().Hands({"", ""}).Discard("7C 8C 9C kingH").Deck(""));
  ASSERT_TRUE(g);
  auto c = GameTestPeer::drawCard(*g);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Show(g->DiscardPile), "kingH");
  ASSERT_EQ(g->Deck.size(), 2u);
  std::vector<Card> seen = g->Deck;
  seen.push_back(*c);
  // Compared as sets, so the test does not depend on the order in which the refilled cards lie.
  EXPECT_EQ(AsSet(seen), AsSet(Cards("7C 8C 9C")));
}

// A lone discarded card is the top and may not be taken, so nothing can be refilled. The failed
// call must leave both piles as they were.
TEST(DrawCardTest, FailsWhenNothingCanBeRefilled) {
  auto g = PlayingGame("", Layout().Hands({"", ""}).Discard("kingH").Deck(""));
  ASSERT_TRUE(g);
  std::string before = Dump(*g);
  auto c = GameTestPeer::drawCard(*g);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "no cards available to draw");
  EXPECT_EQ(Dump(*g), before);
}

// Draw() tests the state first, then an open question, then the turn. The first row breaks all
// three rules and the third row the last two, so they fix that order.
TEST(DrawTest, RefusalsInOrderLeaveTheTableUnchanged) {
  struct Case {
    const char* name;
    const char* state;
    bool pending;
    const char* player;
    const char* want;
  } cases[] = {
      {"waiting", "waiting", true, "p1", "game not in playing state"},
      {"ended", "ended", false, "p0", "game not in playing state"},
      {"pending before turn", "playing", true, "p1",
       "resolve pending choice first"},
      {"pending for current", "playing", true, "p0",
       "resolve pending choice first"},
      {"other player", "playing", false, "p1", "not your turn"},
      {"ids are case-sensitive", "playing", false, "P0", "not your turn"},
  };
  for (const auto& c : cases) {
    auto g = PlayingGame("", Layout().Hands({"7H", "8H"}));
    ASSERT_TRUE(g);
    g->State = c.state;
    if (c.pending) g->PendingChoice = PendingChoice{"p0", "q", {"a"}};
    std::string before = Dump(*g);
    EXPECT_EQ(g->Draw(c.player).message(), c.want) << c.name;
    EXPECT_EQ(Dump(*g), before) << c.name;
  }
}

// An open penalty takes precedence over a skip. In the last row the player draws three cards,
// clears the penalty and leaves the skip set, so the next seat is the one that sits out.
TEST(DrawTest, PlainSkipAndPenaltyDraws) {
  struct Case {
    const char* name;
    int64_t penalty;
    bool skip;
    const char* handAfter;
    int64_t penaltyAfter;
    bool skipAfter;
  } cases[] = {
      {"plain", 0, false, "7H 10D", 0, false},
      {"skip passes without a card", 0, true, "7H", 0, false},
      {"penalty", 2, false, "7H 10D 9D", 0, false},
      {"penalty first, skip stays for the next", 3, true, "7H 10D 9D 8D", 0,
       true},
  };
  for (const auto& c : cases) {
    auto g = PlayingGame("", Layout().Hands({"7H", "8H", "9S"}));
    ASSERT_TRUE(g);
    g->PenaltyCards = c.penalty;
    g->SkipNext = c.skip;
    ASSERT_TRUE(g->Draw("p0").ok()) << c.name;
    EXPECT_EQ(Show(g->Players[0]->Hand), c.handAfter) << c.name;
    EXPECT_EQ(g->PenaltyCards, c.penaltyAfter) << c.name;
    EXPECT_EQ(g->SkipNext, c.skipAfter) << c.name;
    EXPECT_EQ(g->CurrentPlayer, 1) << c.name;
  }
}

// A penalty of 3 meets a draw pile of one card. The first draw takes 7D, the second refills from
// 8C and 9C, and the third takes the rest, so the hand grows from 1 to 4.
TEST(DrawTest, PenaltyRefillsMidwayFromTheDiscardPile) {
  auto g = PlayingGame(
      "", Layout().Hands({"7H", "8H"}).Discard("8C 9C 10C").Deck("7D"));
  ASSERT_TRUE(g);
  g->PenaltyCards = 3;
  ASSERT_TRUE(g->Draw("p0").ok());
  EXPECT_EQ(g->Players[0]->Hand.size(), 4u);
  EXPECT_EQ(Show(g->DiscardPile), "10C");
  EXPECT_TRUE(g->Deck.empty());
  EXPECT_EQ(g->PenaltyCards, 0);
  EXPECT_EQ(g->CurrentPlayer, 1);
}

// The two available cards are drawn and the third draw fails. The cards are not taken back, the
// penalty is not reduced to 2, and the turn stays, so a caller must treat this error as one that
// may have changed the table.
TEST(DrawTest, PenaltyRunningOutKeepsDrawnCardsPenaltyAndTurn) {
  auto g = PlayingGame(
      "", Layout().Hands({"7H", "8H"}).Discard("kingC").Deck("7D 8D"));
  ASSERT_TRUE(g);
  g->PenaltyCards = 4;
  EXPECT_EQ(g->Draw("p0").message(), "no cards available to draw");
  EXPECT_EQ(Show(g->Players[0]->Hand), "7H 8D 7D");
  EXPECT_EQ(g->PenaltyCards, 4);
  EXPECT_EQ(g->CurrentPlayer, 0);
}

TEST(DrawTest, FailedPlainDrawKeepsTheTurn) {
  auto g =
      PlayingGame("", Layout().Hands({"7H", "8H"}).Discard("kingC").Deck(""));
  ASSERT_TRUE(g);
  std::string before = Dump(*g);
  EXPECT_EQ(g->Draw("p0").message(), "no cards available to draw");
  EXPECT_EQ(Dump(*g), before);
}

// The step has to wrap at both ends. Going from seat 0 in direction -1 at a table of three gives
// 2, where a bare remainder in C++ would give -1.
TEST(NextTurnTest, StepsByDirectionAndWraps) {
  struct Case {
    int players;
    int64_t direction;
    int64_t from;
    int64_t to;
  } cases[] = {
      {3, -1, 0, 2}, {3, 1, 2, 0},  {3, 1, 0, 1},  {3, -1, 2, 1},
      {2, 1, 1, 0},  {2, -1, 0, 1}, {4, -1, 3, 2}, {4, 1, 3, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hands(c.players, "");
    auto g = PlayingGame(
        "", Layout().Hands(hands).Current(c.from).Direction(c.direction));
    ASSERT_TRUE(g);
    // The skip flag is served by the skipped player's draw, not here.
    g->SkipNext = true;
    GameTestPeer::nextTurn(*g);
    EXPECT_EQ(g->CurrentPlayer, c.to)
        << c.players << " players, dir " << c.direction << " from " << c.from;
  }
}

TEST(BuildStateTest, CopiesTheTableAtThatMoment) {
  auto g = PlayingGame("", Layout()
                               .Hands({"7H 8H", "9S", "aceC kingC upperC"})
                               .Current(1)
                               .Direction(-1)
                               .Suit("clubs"));
  ASSERT_TRUE(g);
  g->PenaltyCards = 4;
  g->SkipNext = true;
  // The state is built for seat 2 while seat 1 is to move, so the hand must come from the player
  // passed in. The chosen suit is handed through unchecked: "purple" arrives as given.
  GameScriptState s = GameTestPeer::buildState(*g, *g->Players[2], "purple");
  EXPECT_EQ(s.ActiveSuit, "clubs");
  EXPECT_EQ(s.PenaltyCards, 4);
  EXPECT_TRUE(s.SkipNext);
  EXPECT_EQ(s.ChosenSuit, "purple");
  EXPECT_EQ(Show(s.Hand), "aceC kingC upperC");
  EXPECT_EQ(s.PlayerCount, 3);
  EXPECT_EQ(s.HandCounts, (std::vector<int64_t>{2, 1, 3}));
  EXPECT_EQ(s.Direction, -1);
  // Emptying the real hand shows that the script state owns a copy and does not follow later
  // changes to the table.
  g->Players[2]->Hand.clear();
  EXPECT_EQ(s.Hand.size(), 3u);
}

}  // namespace
}  // namespace zelmo
