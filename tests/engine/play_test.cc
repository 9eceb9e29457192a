// PlayCards: its checks, the script calls and how their results apply,
// including the extra discard a play's result may ask for.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "engine/script_observer.h"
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

// Most cases break several rules at once, so the message that comes back shows which check runs
// first: game state, then number of cards, pending choice, turn, index range, and last the script.
// For example, p1 with index 9 and a choice pending hears about the choice, and without it about
// the turn, so the bad index is not reached in either case.
TEST(PlayCardsTest, RefusalsInOrderLeaveTheTableUnchanged) {
  struct Case {
    const char* name;
    const char* state;
    // When set, the open choice belongs to p0. The cases with p1 therefore also show that another
    // player's choice blocks a play.
    bool pending;
    const char* player;
    std::vector<int64_t> indices;
    const char* want;
  } cases[] = {
      {"waiting", "waiting", false, "p0", {}, "game not in playing state"},
      {"ended", "ended", true, "p0", {0}, "game not in playing state"},
      {"no index, pending", "playing", true, "p1", {}, "no cards selected"},
      {"two indices, pending",
       "playing",
       true,
       "p1",
       {0, 1},
       "only one card can be played per turn"},
      {"pending", "playing", true, "p1", {9}, "resolve pending choice first"},
      {"other player", "playing", false, "p1", {9}, "not your turn"},
      {"index equal to hand size",
       "playing",
       false,
       "p0",
       {3},
       "invalid card index 3"},
      {"negative index", "playing", false, "p0", {-1}, "invalid card index -1"},
      {"script refuses",
       "playing",
       false,
       "p0",
       {2},
       "cannot play these cards"},
  };
  for (const auto& c : cases) {
    // canPlay refuses only the value '10', which sits at index 2 of p0's hand. If onPlayed ran
    // despite a refusal, its penalty of 9 would show up in the dump.
    auto g = PlayingGame(ScriptWith("return {penaltyCards: 9};", "",
                                    "return cards[0].value !== '10';"),
                         Layout().Hands({"8H 9H 10H", "7S"}));
    ASSERT_TRUE(g);
    g->State = c.state;
    if (c.pending) g->PendingChoice = PendingChoice{"p0", "q", {"a"}};
    // The dump is taken after the state and the pending choice are set, so a difference can only
    // come from PlayCards itself.
    std::string before = Dump(*g);
    EXPECT_EQ(g->PlayCards(c.player, c.indices, "").message(), c.want)
        << c.name;
    EXPECT_EQ(Dump(*g), before) << c.name;
  }
}

// A table whose canPlay throws thrown, its error-log windows on clock.
std::unique_ptr<Game> ThrowingCanPlay(std::string_view thrown,
                                      const FakeClock& clock) {
  // The third argument of ScriptWith is the body of canPlay and the first that of onPlayed, so the
  // throw happens before a card moves and the play can be repeated with the same index.
  auto g = PlayingGame(ScriptWith("return {};", "", thrown),
                       Layout().Hands({"8H 9H", "7S"}));
  // A failed setup is passed on as null for the caller to check, because gtest's ASSERT macros
  // work only in functions that return void. The game must see later steps of the clock, so
  // callers declare the clock before the game and it is destroyed after it.
  if (g) g->SetClock(clock);
  return g;
}

// A script that fails every call with a huge text must not flood the log:
// each line is cut, a table logs a few lines per second, and the next line
// after a quiet second counts the ones left out. The windows are stepped.
TEST(PlayCardsTest, RepeatedScriptErrorsAreCutAndThrottled) {
  FakeClock clock;
  // Each call throws a text of three million characters, so 50 uncut log lines would come to about
  // 150 MB.
  auto g = ThrowingCanPlay("throw 'x'.repeat(3e6);", clock);
  ASSERT_TRUE(g);
  // Collects each logged error from its prefix to the end of its line. If the last line has no
  // newline, end is npos: substr then takes the rest of the text, and the next find starts at npos
  // and ends the loop.
  auto lines = [](const std::string& log) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = log.find("script canPlay error: ", at)) != std::string::npos) {
      size_t end = log.find('\n', at);
      out.push_back(log.substr(at, end - at));
      at = end;
    }
    return out;
  };
  const auto start = clock.Now();
  std::string burst = testutil::StderrOf([&] {
    for (int i = 0; i < 50; ++i) {
      // The refusal is the same for each of the 50 calls. Leaving a line out of the log does not
      // change what the player is told.
      EXPECT_EQ(g->PlayCards("p0", {0}, "").message(),
                "cannot play these cards");
    }
  });
  // A loaded machine may spread the burst over more than one window; each
  // window still logs at most its share.
  const auto windows = 1 + (clock.Now() - start) / ScriptErrorLog::kWindow;
  std::vector<std::string> logged = lines(burst);
  // The first window alone must log its full share of 5, since the burst has far more failures
  // than that.
  EXPECT_GE(logged.size(), 5u) << burst.size() << " bytes logged";
  EXPECT_LE(logged.size(), 5u * windows) << burst.size() << " bytes logged";
  // The limit leaves room for the prefix and a cut piece of the text, yet is tiny next to the
  // three million characters thrown.
  for (const std::string& line : logged) EXPECT_LT(line.size(), 400u);
  // Bounds everything written, not just the lines found by prefix: with one window the whole burst
  // stays under 2500 bytes.
  EXPECT_LT(burst.size(), 5u * windows * 500);

  // Steps past the end of the last window, so the next failure opens a new one and may log again.
  clock.Advance(std::chrono::milliseconds(1050));
  std::string later = testutil::StderrOf(
      [&] { EXPECT_FALSE(g->PlayCards("p0", {0}, "").ok()); });
  logged = lines(later);
  // Exactly one line is expected, because the count of left-out errors is part of the new error's
  // line and not a line of its own.
  ASSERT_EQ(logged.size(), 1u) << later;
  // Only a burst inside one window knows how many it left out.
  if (windows == 1) {
    // 50 failures less the 5 logged leave 45. With more windows the count would be split between
    // them, and this text would not match.
    EXPECT_NE(
        logged[0].find("(45 more script errors of this table not logged)"),
        std::string::npos)
        << logged[0];
  }
}

// A window ends exactly kWindow after it began: the call 1 ms before is
// still counted in it, the one at its end starts a new window and logs.
TEST(PlayCardsTest, ScriptErrorWindowEndsAtItsLength) {
  FakeClock clock;
  auto g = ThrowingCanPlay("throw 'no';", clock);
  ASSERT_TRUE(g);
  // Makes one failing play and tells whether it reached the log. Each use counts as a failure in
  // the current window, so the number and order of the calls below matter.
  auto logs = [&] {
    return testutil::StderrOf([&] {
             (void)g->PlayCards("p0", {0}, "");
           }).find("script canPlay error: ") != std::string::npos;
  };
  // Uses up the window's share without moving the clock, so the window is full but still open
  // afterwards.
  for (int i = 0; i < ScriptErrorLog::kLinesPerWindow; ++i)
    EXPECT_TRUE(logs()) << i;
  // The clock now stands at kWindow minus 1 ms, counted from the first failure. The share is
  // spent, so the next call must stay silent.
  clock.Advance(ScriptErrorLog::kWindow - std::chrono::milliseconds(1));
  EXPECT_FALSE(logs());
  // This last millisecond brings the clock to exactly kWindow, which already belongs to the new
  // window.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(logs());
}

// Every script call of a play is told to the observer, by hook and with
// its outcome.
TEST(PlayCardsTest, ScriptCallsAreToldToTheObserver) {
  // Keeps the hook and whether it succeeded, in the order of the calls. The duration is dropped,
  // as it differs from run to run and could not be compared.
  struct Seen : ScriptCallObserver {
    void OnScriptCall(ScriptCall hook, const Status& outcome,
                      Clock::duration) override {
      calls.push_back({hook, outcome.ok()});
    }
    std::vector<std::pair<ScriptCall, bool>> calls;
  } seen;
  // canPlay allows the card and onPlayed throws, so one play yields both a good and a failed
  // outcome.
  auto g = PlayingGame(ScriptWith("throw 'no';", "", "return true;"),
                       Layout().Hands({"8H 9H", "7S"}));
  ASSERT_TRUE(g);
  // The observer is set through a free function, not on the game, so it would outlast this test.
  // It is cleared again before seen goes out of scope, and no ASSERT stands between the two calls,
  // since an early return would leave a dangling pointer.
  SetScriptCallObserver(&seen);
  std::string log =
      testutil::StderrOf([&] { (void)g->PlayCards("p0", {0}, ""); });
  SetScriptCallObserver(nullptr);
  EXPECT_EQ(seen.calls,
            (std::vector<std::pair<ScriptCall, bool>>{
                {ScriptCall::kCanPlay, true}, {ScriptCall::kOnPlayed, false}}))
      << log;
}

// An exception in canPlay counts as a refusal with the same message as a plain false. The thrown
// text goes to the log and not to the player, and the table stays as it was.
TEST(PlayCardsTest, ThrowingCanPlayRefusesAndLogs) {
  auto g = PlayingGame(ScriptWith("return {};", "", "throw new Error('nope');"),
                       Layout().Hands({"8H 9H", "7S"}));
  ASSERT_TRUE(g);
  std::string before = Dump(*g);
  std::string log = testutil::StderrOf([&] {
    EXPECT_EQ(g->PlayCards("p0", {0}, "").message(), "cannot play these cards");
  });
  EXPECT_NE(log.find("script canPlay error: "), std::string::npos) << log;
  EXPECT_NE(log.find("nope"), std::string::npos) << log;
  EXPECT_EQ(Dump(*g), before);
}

TEST(PlayCardsTest, BothCallsSeeTheSnapshotBeforeThePlay) {
  // canPlay records what it saw; onPlayed hands both back as a question.
  auto g = PlayingGame(ScriptWith(R"js(
        return {choicePrompt: seen + "#" + describe(state),
                choiceOptions: ["ok"]};)js",
                                  "",
                                  R"js(
        seen = describe(state) + "/" + card(topCard) + "/" +
               cards.map(card).join(" ");
        return true;)js"),
                       Layout().Hands({"8H 9H 10H", "7S"}).Discard("9C"));
  ASSERT_TRUE(g);
  // A penalty other than zero makes the third field of the snapshot tell something: it must read 1
  // in both calls.
  g->PenaltyCards = 1;
  // The chosen suit reaches the script untested.
  ASSERT_TRUE(g->PlayCards("p0", {1}, "purple").ok());
  // Both snapshots still show three cards in p0's hand, with 9H among them, although the play has
  // put 9H on the discard pile by the end. The suit passed to the play appears as the second
  // field, while the active suit stays clubs.
  std::string snap = "clubs|purple|1|false|1|2|3,1|8H 9H 10H";
  // After the snapshot come the top card and the played card as canPlay saw them: 9C and 9H. The
  // open question keeps the turn at seat 0.
  EXPECT_EQ(Brief(*g),
            "hand0=8H 10H; discard=9C 9H; pen=1; skip=0; suit=clubs; dir=1; "
            "cur=0; playing; winner=-; pending=p0 [" +
                snap + "/9C/9H#" + snap + "] ok");
}

// A failing onPlayed does not undo or refuse the play: the call succeeds, the error is only
// logged, and the game goes on as if no effect had been returned. The second case shows that a
// last card still wins.
TEST(PlayCardsTest, ThrowingOnPlayedMovesTheCardAndPassesTheTurn) {
  struct Case {
    const char* hand;
    const char* want;
  } cases[] = {
      {"8H 9H",
       "hand0=9H; discard=9C 8H; pen=1; skip=1; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"8H",
       "hand0=; discard=9C 8H; pen=1; skip=1; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
  };
  for (const auto& c : cases) {
    auto g = PlayingGame(ScriptWith("throw new Error('kaput');"),
                         Layout().Hands({c.hand, "7S"}).Discard("9C"));
    ASSERT_TRUE(g);
    // Penalty and skip start out set, so the expected values prove they are kept and not reset.
    // The turn passes just one seat, from 0 to 1, with the skip still standing.
    g->PenaltyCards = 1;
    g->SkipNext = true;
    std::string log = testutil::StderrOf(
        [&] { EXPECT_TRUE(g->PlayCards("p0", {0}, "hearts").ok()); });
    // The chosen suit, hearts, is not applied by the game itself: without a result from the script
    // the active suit remains clubs.
    EXPECT_NE(log.find("script onPlayed error: "), std::string::npos) << log;
    EXPECT_NE(log.find("kaput"), std::string::npos) << log;
    EXPECT_EQ(Brief(*g), c.want) << c.hand;
  }
}

// The cases fix the order after the effects are applied: a win ends the game, else an extra turn
// keeps the seat, else a full question waits for an answer, else the turn passes. Passing adds the
// direction to the current seat and wraps around: with three players, seat 0 and direction -1 give
// seat 2, and a seat moved to 1 with direction 1 also gives 2.
TEST(PlayCardsTest, EffectsOfTheResult) {
  // Three players; p0 plays its first card on "9C" with a penalty of 1
  // pending (the script allows everything).
  struct Case {
    const char* name;
    const char* hand;
    // The direction before the play. Starting from -1 shows that reverseDir false sets 1 and that
    // a missing reverseDir changes nothing.
    int64_t direction;
    // A JavaScript object literal, used as the return value of onPlayed. A replacement hand list
    // needs one entry for each of the three players.
    const char* effect;
    const char* want;
  } cases[] = {
      {"nothing returned keeps penalty, skip and suit", "8H 9H", 1, "{}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"penalty, skip, suit", "8H 9H", 1,
       "{penaltyCards: 2, skipNext: true, activeSuit: 'diamonds'}",
       "hand0=9H; discard=9C 8H; pen=2; skip=1; suit=diamonds; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"reverseDir true", "8H 9H", 1, "{reverseDir: true}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=-1; cur=2; "
       "playing; winner=-; pending=-"},
      {"reverseDir false is absolute", "8H 9H", -1, "{reverseDir: false}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"no reverseDir keeps the direction", "8H 9H", -1, "{}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=-1; cur=2; "
       "playing; winner=-; pending=-"},
      {"seat moved, turn passes from it", "8H 9H", 1, "{currentPlayerIndex: 1}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=2; "
       "playing; winner=-; pending=-"},
      {"seat moved and reversed", "8H 9H", 1,
       "{currentPlayerIndex: 1, reverseDir: true}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=-1; cur=0; "
       "playing; winner=-; pending=-"},
      {"seat moved with extra turn", "8H 9H", 1,
       "{currentPlayerIndex: 2, extraTurn: true}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=2; "
       "playing; winner=-; pending=-"},
      {"extra turn", "8H 9H", 1, "{extraTurn: true}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=-"},
      {"extra turn wins over a question", "8H 9H", 1,
       "{extraTurn: true, choicePrompt: 'q', choiceOptions: ['a']}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=-"},
      {"question", "8H 9H", 1, "{choicePrompt: 'q', choiceOptions: ['a', 'b']}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "playing; winner=-; pending=p0 [q] a b"},
      {"question goes to the player who played", "8H 9H", 1,
       "{currentPlayerIndex: 2, choicePrompt: 'q', choiceOptions: ['a']}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=2; "
       "playing; winner=-; pending=p0 [q] a"},
      {"prompt without options", "8H 9H", 1, "{choicePrompt: 'q'}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"options without prompt", "8H 9H", 1, "{choiceOptions: ['a']}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
      {"instant win with cards left", "8H 9H", 1, "{instantWin: true}",
       "hand0=9H; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"last card wins over extra turn", "8H", 1, "{extraTurn: true}",
       "hand0=; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"last card wins over a question", "8H", 1,
       "{choicePrompt: 'q', choiceOptions: ['a']}",
       "hand0=; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"own hand emptied by replacement wins", "8H 9H", 1,
       "{playerHands: [[], parse('7S'), parse('7C')]}",
       "hand0=; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"another hand emptied does not end the game", "8H 9H", 1,
       "{playerHands: [parse('aceH'), [], parse('7C')]}",
       "hand0=aceH; discard=9C 8H; pen=1; skip=0; suit=clubs; dir=1; cur=1; "
       "playing; winner=-; pending=-"},
  };
  for (const auto& c : cases) {
    auto g = PlayingGame(ScriptWith(std::string("return ") + c.effect + ";"),
                         Layout()
                             .Hands({c.hand, "7S", "7C"})
                             .Discard("9C")
                             .Direction(c.direction));
    ASSERT_TRUE(g);
    // Starting at 1 tells a kept penalty from one that was reset to 0 or replaced by the result's
    // 2.
    g->PenaltyCards = 1;
    ASSERT_TRUE(g->PlayCards("p0", {0}, "").ok()) << c.name;
    EXPECT_EQ(Brief(*g), c.want) << c.name;
  }
}

// Replacements apply in the order hands, discard pile, deck, seat, and stop at the first bad one
// without rolling back. With an empty discard pile, for instance, the new hands are in place but
// the deck still holds "7D 8D", though the result asked for an empty one.
TEST(PlayCardsTest, FailedReplacementKeepsEarlierStepsOnly) {
  // Each step checks its own field; every case also sets penalty, skip,
  // suit and direction, which always come first.
  const std::string common =
      "penaltyCards: 3, skipNext: true, activeSuit: 'spades', "
      "reverseDir: true, ";
  struct Case {
    const char* name;
    const char* rest;
    const char* wantErr;
    const char* wantHands;  // hands of p0, p1, p2 joined by " / "
    const char* wantDiscard;
    const char* wantDeck;
    // A failed replacement leaves the turn at seat 0, as the turn is not passed after an error. In
    // the valid case the seat moves to 2 and then passes in direction -1, which gives 1.
    int64_t wantCurrent;
  } cases[] = {
      {"hands one short",
       "playerHands: [[], []], discardPile: parse('aceC'), deck: [], "
       "currentPlayerIndex: 1",
       "playerHands length mismatch", "9H / 7S / 7C", "9C 8H", "7D 8D", 0},
      {"empty discard pile",
       "playerHands: [parse('aceH'), parse('aceS'), parse('aceD')], "
       "discardPile: [], deck: [], currentPlayerIndex: 1",
       "discard pile cannot be empty", "aceH / aceS / aceD", "9C 8H", "7D 8D",
       0},
      {"seat past the end",
       "playerHands: [parse('aceH'), parse('aceS'), parse('aceD')], "
       "discardPile: parse('aceC'), deck: [], currentPlayerIndex: 3",
       "invalid currentPlayerIndex", "aceH / aceS / aceD", "aceC", "", 0},
      {"negative seat", "deck: parse('kingC'), currentPlayerIndex: -1",
       "invalid currentPlayerIndex", "9H / 7S / 7C", "9C 8H", "kingC", 0},
      {"all valid",
       "playerHands: [parse('aceH'), parse('aceS'), parse('aceD')], "
       "discardPile: parse('aceC 10C'), deck: [], currentPlayerIndex: 2",
       "", "aceH / aceS / aceD", "aceC 10C", "", 1},
  };
  for (const auto& c : cases) {
    auto g = PlayingGame(
        ScriptWith("return {" + common + c.rest + "};"),
        Layout().Hands({"8H 9H", "7S", "7C"}).Discard("9C").Deck("7D 8D"));
    ASSERT_TRUE(g);
    // An empty message stands for success, so a single comparison covers the failing cases and the
    // valid one.
    EXPECT_EQ(g->PlayCards("p0", {0}, "").message(), c.wantErr) << c.name;
    EXPECT_EQ(Show(g->Players[0]->Hand) + " / " + Show(g->Players[1]->Hand) +
                  " / " + Show(g->Players[2]->Hand),
              c.wantHands)
        << c.name;
    EXPECT_EQ(Show(g->DiscardPile), c.wantDiscard) << c.name;
    EXPECT_EQ(Show(g->Deck), c.wantDeck) << c.name;
    EXPECT_EQ(g->CurrentPlayer, c.wantCurrent) << c.name;
    // These values hold for the failing cases too: an error in a later step does not take back the
    // effects applied before it.
    EXPECT_EQ(g->PenaltyCards, 3) << c.name;
    EXPECT_TRUE(g->SkipNext) << c.name;
    EXPECT_EQ(g->ActiveSuit, "spades") << c.name;
    EXPECT_EQ(g->Direction, -1) << c.name;
    EXPECT_EQ(g->State, "playing") << c.name;
  }
}

// The error returns before the check for a win, so p0 has an empty hand while the game is still
// playing and has no winner. The played 8H stays on the discard pile, which keeps its old content.
TEST(PlayCardsTest, FailedReplacementAfterTheLastCardIsNoWin) {
  auto g = PlayingGame(ScriptWith("return {discardPile: []};"),
                       Layout().Hands({"8H", "7S"}).Discard("9C"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->PlayCards("p0", {0}, "").message(),
            "discard pile cannot be empty");
  EXPECT_EQ(Brief(*g),
            "hand0=; discard=9C 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
            "playing; winner=-; pending=-");
}

// Unlike the discard pile, the deck may be replaced by an empty list. The next draw refills it
// from the discards below the top card: from "9C 8H" only 9C goes back, so p1 must draw it
// whatever the order, and 8H stays on top.
TEST(PlayCardsTest, EmptiedDrawPileRefillsOnTheNextDraw) {
  auto g = PlayingGame(ScriptWith("return {deck: []};"),
                       Layout().Hands({"8H 9H", "7S"}).Discard("9C"));
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->PlayCards("p0", {0}, "").ok());
  EXPECT_TRUE(g->Deck.empty());
  ASSERT_TRUE(g->Draw("p1").ok());
  EXPECT_EQ(Show(g->Players[1]->Hand), "7S 9C");
  EXPECT_EQ(Show(g->DiscardPile), "8H");
}

// discardIndex counts in the hand after the king has left it, so 0 means 8H, 1 means 9H, and 2 is
// already out of range. A win by the play, through an empty hand or instantWin, comes before the
// extra card, and then even index 7 is no error. The extra card's own replacements and
// discardIndex are ignored, so discards do not chain.
TEST(PlayCardsTest, ExtraDiscardAfterAPlay) {
  // p0 plays the king from "kingH 8H 9H"; `fx` maps a card value to that
  // card's onPlayed result, so the king's result picks the extra card and
  // the extra card's own result follows.
  struct Case {
    const char* name;
    const char* hand;
    // An entry is either a plain result or a function that gets the state. The function form lets
    // the snapshot case report what the extra card's call saw.
    const char* fx;
    const char* wantErr;
    // In the snapshot case the hand is already down to 8H, so here, unlike in a play, the card has
    // left before its onPlayed runs. That card's question is also kept next to its extraTurn,
    // whereas in a play's own result the extra turn drops the question.
    const char* want;
  } cases[] = {
      {"extra card's penalty, skip and suit apply", "kingH 8H 9H",
       "{king: {penaltyCards: 1, discardIndex: 0},"
       " '8': {skipNext: true, activeSuit: 'diamonds'}}",
       "",
       "hand0=9H; discard=9C kingH 8H; pen=1; skip=1; suit=diamonds; dir=1; "
       "cur=1; playing; winner=-; pending=-"},
      {"extra card's snapshot is after the play's effects", "kingH 8H 9H",
       "{king: {activeSuit: 'spades', penaltyCards: 2, discardIndex: 1},"
       " '9': function (state) { return {choicePrompt: describe(state),"
       " choiceOptions: ['ok'], extraTurn: true}; }}",
       "",
       "hand0=8H; discard=9C kingH 9H; pen=2; skip=0; suit=spades; dir=1; "
       "cur=0; playing; winner=-; pending=p0 "
       "[spades|spades|2|false|1|3|1,1,1|8H] ok"},
      {"index equal to hand size", "kingH 8H 9H",
       "{king: {penaltyCards: 5, discardIndex: 2}}", "invalid discard index",
       "hand0=8H 9H; discard=9C kingH; pen=5; skip=0; suit=clubs; dir=1; "
       "cur=0; playing; winner=-; pending=-"},
      {"negative index", "kingH 8H 9H", "{king: {discardIndex: -1}}",
       "invalid discard index",
       "hand0=8H 9H; discard=9C kingH; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; playing; winner=-; pending=-"},
      {"last card played wins before the extra discard", "kingH",
       "{king: {discardIndex: 0}}", "",
       "hand0=; discard=9C kingH; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"discarding the last card wins", "kingH 8H",
       "{king: {discardIndex: 0}, '8': {extraTurn: true}}", "",
       "hand0=; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=1; cur=0; "
       "ended; winner=p0; pending=-"},
      {"extra card's instant win", "kingH 8H 9H",
       "{king: {discardIndex: 0}, '8': {instantWin: true}}", "",
       "hand0=9H; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; ended; winner=p0; pending=-"},
      {"extra card's extra turn", "kingH 8H 9H",
       "{king: {discardIndex: 0}, '8': {extraTurn: true}}", "",
       "hand0=9H; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; playing; winner=-; pending=-"},
      {"extra card's direction", "kingH 8H 9H",
       "{king: {discardIndex: 0}, '8': {reverseDir: true}}", "",
       "hand0=9H; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=-1; "
       "cur=2; playing; winner=-; pending=-"},
      {"extra card's replacements are ignored", "kingH 8H 9H",
       "{king: {discardIndex: 0}, '8': {playerHands: [[], [], []], deck: [],"
       " discardPile: parse('aceC'), currentPlayerIndex: 2,"
       " discardIndex: 0}}",
       "",
       "hand0=9H; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=1; playing; winner=-; pending=-"},
      {"play's own extra turn after the extra card", "kingH 8H 9H",
       "{king: {discardIndex: 0, extraTurn: true}}", "",
       "hand0=9H; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; playing; winner=-; pending=-"},
      {"play's own question after the extra card", "kingH 8H 9H",
       "{king: {discardIndex: 0, choicePrompt: 'q', choiceOptions: ['a']}}", "",
       "hand0=9H; discard=9C kingH 8H; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; playing; winner=-; pending=p0 [q] a"},
      {"play's instant win comes before the extra card", "kingH 8H 9H",
       "{king: {discardIndex: 1, instantWin: true}}", "",
       "hand0=8H 9H; discard=9C kingH; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; ended; winner=p0; pending=-"},
      {"instant win over an extra card that asks", "kingH 8H 9H",
       "{king: {discardIndex: 0, instantWin: true},"
       " '8': {choicePrompt: 'q', choiceOptions: ['a']}}",
       "",
       "hand0=8H 9H; discard=9C kingH; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; ended; winner=p0; pending=-"},
      {"instant win over an extra card that keeps the turn", "kingH 8H 9H",
       "{king: {discardIndex: 0, instantWin: true}, '8': {extraTurn: true}}",
       "",
       "hand0=8H 9H; discard=9C kingH; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; ended; winner=p0; pending=-"},
      {"instant win with an invalid extra index", "kingH 8H 9H",
       "{king: {discardIndex: 7, instantWin: true}}", "",
       "hand0=8H 9H; discard=9C kingH; pen=0; skip=0; suit=clubs; dir=1; "
       "cur=0; ended; winner=p0; pending=-"},
  };
  for (const auto& c : cases) {
    // With three players and direction 1, the final seat tells the outcomes apart: 1 means the
    // turn passed, 0 that it was kept or the game stopped there, and 2 that the extra card
    // reversed the direction.
    auto g = PlayingGame(ScriptByValue(c.fx),
                         Layout().Hands({c.hand, "7S", "7C"}).Discard("9C"));
    ASSERT_TRUE(g);
    // After an invalid discard index the king stays played and its penalty of 5 stays set, but the
    // turn does not pass.
    EXPECT_EQ(g->PlayCards("p0", {0}, "").message(), c.wantErr) << c.name;
    EXPECT_EQ(Brief(*g), c.want) << c.name;
  }
}

// An exception from the extra card costs only that card's effects. The king's penalty of 4 stands,
// 8H remains discarded, and the turn passes to seat 1.
TEST(PlayCardsTest, ThrowingExtraCardLogsAndThePlayGoesOn) {
  auto g = PlayingGame(
      ScriptByValue("{king: {penaltyCards: 4, discardIndex: 0},"
                    " '8': function () { throw new Error('extra boom'); }}"),
      Layout().Hands({"kingH 8H 9H", "7S", "7C"}).Discard("9C"));
  ASSERT_TRUE(g);
  std::string log = testutil::StderrOf(
      [&] { EXPECT_TRUE(g->PlayCards("p0", {0}, "").ok()); });
  // The extra discard has its own log prefix, so the log tells this failure from one in the
  // onPlayed of the played card.
  EXPECT_NE(log.find("script onPlayed error on extra discard: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("extra boom"), std::string::npos) << log;
  EXPECT_EQ(Brief(*g),
            "hand0=9H; discard=9C kingH 8H; pen=4; skip=0; suit=clubs; dir=1; "
            "cur=1; playing; winner=-; pending=-");
}

}  // namespace
}  // namespace zelmo
