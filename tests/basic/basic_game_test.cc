// The basic engine: legality, effects, the intended quirks, and the two
// situations where the cards run out.
#include "basic/basic_game.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace zelmo::basic {
namespace {

Card C(std::string suit, std::string value) { return Card{suit, value}; }

// A playing table of two ("a" then "b") with everything set by hand; the
// remaining cards of the 32 are in the draw pile so the count stays right.
std::unique_ptr<Game> Table(std::vector<Card> hand_a, std::vector<Card> hand_b,
                            std::vector<Card> discard) {
  auto g = NewGame("g");
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in functions returning void. Start is never called here, so no deal disturbs the hands
  // written below.
  EXPECT_TRUE(g->AddPlayer("a", "Ann").ok());
  EXPECT_TRUE(g->AddPlayer("b", "Bob").ok());
  g->Players[0]->Hand = hand_a;
  g->Players[1]->Hand = hand_b;
  g->DiscardPile = discard;
  g->Deck.clear();
  for (const Card& c : orderedDeck()) {
    auto used = [&](const std::vector<Card>& v) {
      return std::find(v.begin(), v.end(), c) != v.end();
    };
    // The pile keeps the order of orderedDeck, unshuffled. A card named in both a hand and the
    // discard is left out of the pile just once, so the total is 32 only when the three arguments
    // share no card.
    if (!used(hand_a) && !used(hand_b) && !used(discard)) g->Deck.push_back(c);
  }
  g->State = "playing";
  // The back of the discard vector is the top of the pile. `discard` must not be empty, since
  // back() on an empty vector is undefined.
  g->ActiveSuit = discard.back().Suit;
  return g;
}

// Every card of the game, wherever it is, sorted.
std::vector<std::string> AllCards(const Game& g) {
  // Sorting makes the result independent of where the cards lie, while a doubled card stays as two
  // entries. Comparing with FullDeck therefore catches both a lost card and a duplicated one.
  std::vector<std::string> out;
  auto add = [&](const std::vector<Card>& v) {
    for (const auto& c : v) out.push_back(c.Suit + "/" + c.Value);
  };
  add(g.Deck);
  add(g.DiscardPile);
  for (const auto& p : g.Players) add(p->Hand);
  std::sort(out.begin(), out.end());
  return out;
}

// Built in the same "suit/value" form and order as AllCards, so the two vectors can be compared
// directly.
std::vector<std::string> FullDeck() {
  std::vector<std::string> out;
  for (const auto& c : orderedDeck()) out.push_back(c.Suit + "/" + c.Value);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BasicGameTest, NewGameAndItsWireForm) {
  auto g = NewGame("g1");
  EXPECT_EQ(AllCards(*g), FullDeck());
  EXPECT_EQ(g->Deck.size(), 32u);
  ASSERT_TRUE(g->AddPlayer("p1", "<Ann & co>").ok());
  // The draw pile does not appear in the JSON, so a comparison of GameJson strings says nothing
  // about it; tests that care check Deck separately. An empty discard pile is written as null, but
  // an empty hand as [].
  EXPECT_EQ(GameJson(*g),
            "{\"id\":\"g1\",\"players\":[{\"id\":\"p1\",\"name\":"
            "\"\\u003cAnn \\u0026 co\\u003e\",\"hand\":[],\"is_bot\":false}],"
            "\"discard_pile\":null,\"current_player_index\":0,"
            "\"active_suit\":\"\",\"penalty_cards\":0,\"skip_next\":false,"
            "\"state\":\"waiting\",\"winner\":null}");
}

TEST(BasicGameTest, SeatingQuirksAndLimits) {
  auto g = NewGame("g");
  EXPECT_TRUE(g->AddPlayer("x", "One").ok());
  EXPECT_TRUE(g->AddPlayer("x", "Two").ok());  // same id: a second seat
  EXPECT_TRUE(g->AddPlayer("", "").ok());
  EXPECT_TRUE(g->AddPlayer("y", "Four").ok());
  EXPECT_EQ(g->AddPlayer("z", "Five").message(), "game full");
  ASSERT_EQ(g->Players.size(), 4u);
  EXPECT_EQ(g->Players[1]->ID, "x");
  EXPECT_EQ(g->Players[1]->Name, "Two");
  ASSERT_TRUE(g->Start().ok());
  // The table is also full at this point, yet the answer is "game already started": the state is
  // reported ahead of the seat limit.
  EXPECT_EQ(g->AddPlayer("x", "Again").message(), "game already started");
}

TEST(BasicGameTest, StartNeedsTwoAndChangesNothingWhenRefused) {
  auto g = NewGame("g");
  EXPECT_EQ(g->Start().message(), "not enough players");
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  std::string before = GameJson(*g);
  EXPECT_EQ(g->Start().message(), "not enough players");
  EXPECT_EQ(GameJson(*g), before);
  // Checked on its own because the JSON compared above leaves the draw pile out.
  EXPECT_EQ(g->Deck.size(), 32u);
}

TEST(BasicGameTest, FreshStartDealsFourAndNeverTurnsAnUpper) {
  // A fixed seed makes the 300 deals repeatable. With 4 uppers in 32 cards, about one start in
  // eight, some 37 of the 300, can be expected to meet an upper as its first card.
  ShuffleGenerator().seed(7);
  for (int i = 0; i < 300; ++i) {
    auto g = NewGame("g");
    ASSERT_TRUE(g->AddPlayer("a", "A").ok());
    ASSERT_TRUE(g->AddPlayer("b", "B").ok());
    ASSERT_TRUE(g->AddPlayer("c", "C").ok());
    ASSERT_TRUE(g->Start().ok());
    for (const auto& p : g->Players) ASSERT_EQ(p->Hand.size(), 4u);
    ASSERT_EQ(g->DiscardPile.size(), 1u);
    const Card& top = g->DiscardPile.back();
    ASSERT_NE(top.Value, "upper");
    EXPECT_EQ(g->ActiveSuit, top.Suit);
    EXPECT_EQ(g->State, "playing");
    EXPECT_EQ(g->CurrentPlayer, 0);
    // The turned card acts on seat 0 as if it had been played: a seven leaves two penalty cards,
    // an ace a skip.
    EXPECT_EQ(g->PenaltyCards, top.Value == "7" ? 2 : 0);
    EXPECT_EQ(g->SkipNext, top.Value == "ace");
    // Three hands of four make 12 cards, the discard holds 1, and 19 must remain in the draw pile.
    ASSERT_EQ(AllCards(*g), FullDeck());
  }
}

// The card turned by Start is the one left on top of the draw pile after
// the deal; stack the pile so it is a chosen one.
void StackFirstCard(Game& g, const Card& first) {
  auto it = std::find(g.Deck.begin(), g.Deck.end(), first);
  // A fatal assertion in a helper ends only the helper, not the calling test, which then goes on
  // with an unstacked pile.
  ASSERT_NE(it, g.Deck.end());
  g.Deck.erase(it);
  size_t deal = 4 * g.Players.size();
  ASSERT_GE(g.Deck.size(), deal);
  // Cards are drawn from the back, so the chosen card goes just below those that will be dealt.
  // With two seats the deal takes 8: the pile has 31 cards after the erase, the card lands at
  // index 23, and the 8 cards above it are dealt first.
  g.Deck.insert(g.Deck.end() - static_cast<std::ptrdiff_t>(deal), first);
}

TEST(BasicGameTest, FirstCardEffectOnTopOfWhatTheTableHad) {
  struct Case {
    std::string value;
    int64_t penalty_before;
    bool skip_before;
    int64_t penalty_after;
    bool skip_after;
  } cases[] = {
      {"7", 0, false, 2, false},    {"ace", 0, false, 0, true},
      {"king", 0, false, 0, false}, {"7", 6, false, 2, false},  // assigned
      {"9", 4, true, 4, true},  // carried over untouched
      {"ace", 2, false, 2, true},
  };
  for (const auto& c : cases) {
    auto g = NewGame("g");
    ASSERT_TRUE(g->AddPlayer("a", "A").ok());
    ASSERT_TRUE(g->AddPlayer("b", "B").ok());
    // These values stand for what an earlier round left behind, since Start does not reset them.
    // In the last row the ace sets the skip beside the old penalty of 2, so both are pending when
    // play begins.
    g->PenaltyCards = c.penalty_before;
    g->SkipNext = c.skip_before;
    StackFirstCard(*g, C("clubs", c.value));
    ASSERT_TRUE(g->Start().ok());
    EXPECT_EQ(g->DiscardPile.back(), C("clubs", c.value)) << c.value;
    EXPECT_EQ(g->PenaltyCards, c.penalty_after) << "value " << c.value;
    EXPECT_EQ(g->SkipNext, c.skip_after) << "value " << c.value;
  }
}

TEST(BasicGameTest, UpperAsFirstCardGoesBackIntoThePile) {
  ShuffleGenerator().seed(11);
  auto g = NewGame("g");
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  // After eight cards are dealt this upper is the next one drawn, so the put-back path is taken
  // for certain and not by luck of the shuffle.
  StackFirstCard(*g, C("hearts", "upper"));
  ASSERT_TRUE(g->Start().ok());
  EXPECT_NE(g->DiscardPile.back().Value, "upper");
  // The upper must be back in the draw pile itself; AllCards alone would also accept it in a hand
  // or under the top card.
  EXPECT_NE(std::find(g->Deck.begin(), g->Deck.end(), C("hearts", "upper")),
            g->Deck.end());
  EXPECT_EQ(AllCards(*g), FullDeck());
}

// One row of the legality table. The active suit is kept apart from the top card because an upper
// can name a suit other than its own.
struct LegalityCase {
  const char* what;
  int64_t penalty;
  bool skip;
  std::string active_suit;
  Card top;
  Card card;
  bool legal;
};

TEST(BasicGameTest, LegalityTable) {
  const LegalityCase cases[] = {
      {"penalty: seven of another suit", 2, false, "hearts", C("hearts", "7"),
       C("clubs", "7"), true},
      {"penalty: upper", 2, false, "hearts", C("hearts", "7"),
       C("clubs", "upper"), false},
      {"penalty: active suit", 2, false, "hearts", C("hearts", "7"),
       C("hearts", "9"), false},
      {"skip: ace", 0, true, "hearts", C("hearts", "ace"), C("clubs", "ace"),
       true},
      {"skip: upper", 0, true, "hearts", C("hearts", "ace"),
       C("clubs", "upper"), false},
      {"skip: active suit", 0, true, "hearts", C("hearts", "ace"),
       C("hearts", "9"), false},
      {"penalty and skip: seven wins", 2, true, "hearts", C("hearts", "ace"),
       C("clubs", "7"), true},
      {"penalty and skip: ace", 2, true, "hearts", C("hearts", "ace"),
       C("clubs", "ace"), false},
      {"upper on anything", 0, false, "hearts", C("hearts", "9"),
       C("clubs", "upper"), true},
      {"active suit", 0, false, "hearts", C("hearts", "9"), C("hearts", "king"),
       true},
      {"top value", 0, false, "hearts", C("hearts", "9"), C("spades", "9"),
       true},
      {"neither", 0, false, "hearts", C("hearts", "9"), C("spades", "king"),
       false},
      {"named suit, not the upper's", 0, false, "clubs", C("spades", "upper"),
       C("clubs", "8"), true},
      {"upper's own suit after naming another", 0, false, "clubs",
       C("spades", "upper"), C("spades", "8"), false},
      {"empty suit: nothing by suit", 0, false, "", C("spades", "upper"),
       C("spades", "8"), false},
      {"empty suit: an upper matches", 0, false, "", C("spades", "upper"),
       C("hearts", "upper"), true},
      {"foreign suit text", 0, false, "stars", C("spades", "upper"),
       C("clubs", "8"), false},
  };
  // The rows fix an order of precedence. A pending penalty admits a seven and nothing else tried
  // here, even when a skip is pending too; a skip without penalty admits an ace but not an upper.
  // Only with neither pending do the upper, the active suit and the top value count.
  for (const auto& c : cases) {
    // The spare diamonds 10 keeps a legal play from emptying the hand, which would end the game.
    auto g =
        Table({c.card, C("diamonds", "10")}, {C("diamonds", "8")}, {c.top});
    g->PenaltyCards = c.penalty;
    g->SkipNext = c.skip;
    // Replaces the suit Table took from the top card. With clubs named on a spades upper, the
    // clubs 8 is legal and the spades 8 is not.
    g->ActiveSuit = c.active_suit;
    std::string before = GameJson(*g);
    // The chosen suit matters only in the rows that play an upper; other cards set the active suit
    // themselves.
    Status s = g->PlayCard("a", 0, "hearts");
    if (c.legal) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.message();
      EXPECT_EQ(g->DiscardPile.back(), c.card) << c.what;
    } else {
      EXPECT_EQ(s.message(), "cannot play this card") << c.what;
      // Since the same string is compared, a refusal may not touch the hand, the pile, the turn or
      // the pending effects.
      EXPECT_EQ(GameJson(*g), before) << c.what;
    }
  }
}

TEST(BasicGameTest, EffectsOfAPlay) {
  struct Case {
    const char* what;
    int64_t penalty;
    bool skip;
    Card top;
    Card card;
    std::string chosen;
    std::string suit_after;
    int64_t penalty_after;
    bool skip_after;
  } cases[] = {
      {"seven adds two", 0, false, C("hearts", "9"), C("hearts", "7"), "clubs",
       "hearts", 2, false},
      {"seven on seven makes four", 2, false, C("hearts", "7"), C("clubs", "7"),
       "", "clubs", 4, false},
      {"ace sets skip", 0, false, C("hearts", "9"), C("hearts", "ace"), "",
       "hearts", 0, true},
      {"ace on ace keeps skip", 0, true, C("hearts", "ace"), C("spades", "ace"),
       "", "spades", 0, true},
      {"upper names the suit", 0, false, C("hearts", "9"), C("spades", "upper"),
       "clubs", "clubs", 0, false},
      {"upper with empty suit", 0, false, C("hearts", "9"),
       C("spades", "upper"), "", "", 0, false},
      {"upper with any text", 0, false, C("hearts", "9"), C("spades", "upper"),
       "Hearts", "Hearts", 0, false},
      {"chosen suit ignored otherwise", 0, false, C("hearts", "9"),
       C("hearts", "king"), "clubs", "hearts", 0, false},
  };
  for (const auto& c : cases) {
    auto g =
        Table({c.card, C("diamonds", "10")}, {C("diamonds", "8")}, {c.top});
    g->PenaltyCards = c.penalty;
    g->SkipNext = c.skip;
    // A played seven adds to the penalty, unlike a seven turned by Start, which assigns it: 2
    // pending plus 2 gives 4 here, where Start would leave 2.
    ASSERT_TRUE(g->PlayCard("a", 0, c.chosen).ok()) << c.what;
    // An upper stores the chosen text exactly as given, so "Hearts" and the empty string both end
    // up in ActiveSuit unchanged.
    EXPECT_EQ(g->ActiveSuit, c.suit_after) << c.what;
    EXPECT_EQ(g->PenaltyCards, c.penalty_after) << c.what;
    EXPECT_EQ(g->SkipNext, c.skip_after) << c.what;
    // The turn passes because a card is left in the hand; a winning play would leave CurrentPlayer
    // where it was.
    EXPECT_EQ(g->CurrentPlayer, 1) << c.what;
    EXPECT_EQ(g->Players[0]->Hand, std::vector<Card>{C("diamonds", "10")})
        << c.what;
  }
}

TEST(BasicGameTest, PlayRemovesTheCardAndKeepsTheOrder) {
  auto g = Table({C("clubs", "8"), C("hearts", "9"), C("clubs", "10")},
                 {C("diamonds", "8")}, {C("hearts", "king")});
  ASSERT_TRUE(g->PlayCard("a", 1, "").ok());
  EXPECT_EQ(g->Players[0]->Hand,
            (std::vector<Card>{C("clubs", "8"), C("clubs", "10")}));
  // The played card is appended, which keeps the back of the vector as the top of the pile.
  EXPECT_EQ(g->DiscardPile,
            (std::vector<Card>{C("hearts", "king"), C("hearts", "9")}));
}

TEST(BasicGameTest, RefusalsChangeNothing) {
  struct Case {
    const char* player;
    int64_t idx;
    const char* state;
    std::string error;
  } cases[] = {
      {"a", 0, "waiting", "game not in playing state"},
      {"a", 0, "ended", "game not in playing state"},
      {"b", 0, "playing", "not your turn"},
      {"", 0, "playing", "not your turn"},
      {"a", -1, "playing", "invalid card index"},
      {"a", 1, "playing", "invalid card index"},
      {"a", INT64_MAX, "playing", "invalid card index"},
  };
  for (const auto& c : cases) {
    // With a single card in a's hand, index 0 is the one valid index, so 1 tests the first value
    // past the end and -1 the last before the start.
    auto g =
        Table({C("hearts", "9")}, {C("diamonds", "8")}, {C("hearts", "king")});
    g->State = c.state;
    std::string before = GameJson(*g);
    EXPECT_EQ(g->PlayCard(c.player, c.idx, "").message(), c.error)
        << c.player << " " << c.idx << " " << c.state;
    EXPECT_EQ(GameJson(*g), before);
    // Draw takes no index, so the rows that are wrong only in their index would be accepted by it;
    // just the state and turn rows apply.
    if (c.idx == 0) {
      EXPECT_EQ(g->Draw(c.player).message(), c.error)
          << c.player << " " << c.state;
      EXPECT_EQ(GameJson(*g), before);
    }
  }
}

TEST(BasicGameTest, WinningWithASevenKeepsThePenaltyAndTheSeat) {
  auto g = Table({C("diamonds", "9"), C("diamonds", "10")},
                 {C("diamonds", "7")}, {C("hearts", "9")});
  // The diamonds 9 is legal by value on the hearts 9 and makes diamonds the active suit, which is
  // what lets b play the diamonds 7 next.
  ASSERT_TRUE(g->PlayCard("a", 0, "").ok());
  ASSERT_TRUE(g->PlayCard("b", 0, "").ok());  // b's last card, a seven
  EXPECT_EQ(g->State, "ended");
  ASSERT_NE(g->Winner, nullptr);
  // Winner points at the seat itself and is no copy, so whatever later happens to that hand shows
  // through it, including the new deal below.
  EXPECT_EQ(g->Winner, g->Players[1].get());
  EXPECT_EQ(g->CurrentPlayer, 1);
  EXPECT_EQ(g->PenaltyCards, 2);
  std::string json = GameJson(*g);
  EXPECT_NE(json.find("\"winner\":{\"id\":\"b\",\"name\":\"Bob\",\"hand\":[],"
                      "\"is_bot\":false}"),
            std::string::npos)
      << json;
  EXPECT_EQ(g->Draw("b").message(), "game not in playing state");

  // Started again on top of the ended table: the winner stays recorded.
  ASSERT_TRUE(g->Start().ok());
  EXPECT_EQ(g->State, "playing");
  EXPECT_EQ(g->Winner, g->Players[1].get());
  // Start gathers no cards in. It deals four more onto what is held: a still had the diamonds 10
  // and gets to 5, while b had played out and gets 4.
  EXPECT_EQ(g->Players[0]->Hand.size(), 5u);
  EXPECT_EQ(g->Players[1]->Hand.size(), 4u);
  EXPECT_EQ(g->CurrentPlayer, 0);
  EXPECT_EQ(AllCards(*g), FullDeck());
}

// The last card's own effect stays in the final record: nobody serves it.
TEST(BasicGameTest, WinningCardEffectStaysInTheEndedGame) {
  struct Case {
    Card last;
    int64_t penalty_before;
    bool skip_before;
    int64_t penalty_after;
    bool skip_after;
  } cases[] = {
      {C("hearts", "7"), 0, false, 2, false},
      {C("hearts", "7"), 2, false, 4, false},
      {C("hearts", "ace"), 0, false, 0, true},
      {C("hearts", "ace"), 0, true, 0, true},
  };
  for (const auto& c : cases) {
    // A hand of one card makes this the winning play. Where an effect is already pending, the last
    // card is of the value that effect admits: a seven under a penalty, an ace under a skip.
    auto g = Table({c.last}, {C("diamonds", "8")}, {C("hearts", c.last.Value)});
    g->PenaltyCards = c.penalty_before;
    g->SkipNext = c.skip_before;
    ASSERT_TRUE(g->PlayCard("a", 0, "").ok()) << c.last.Value;
    EXPECT_EQ(g->State, "ended");
    EXPECT_EQ(g->Winner, g->Players[0].get());
    // The turn stays with the winner, although the seven or ace has already been added to the
    // table's pending effects.
    EXPECT_EQ(g->CurrentPlayer, 0);
    EXPECT_EQ(g->PenaltyCards, c.penalty_after) << c.last.Value;
    EXPECT_EQ(g->SkipNext, c.skip_after) << c.last.Value;
  }
}

// Seats are told apart by position only: an id seated twice acts on the
// turn of either of its seats.
TEST(BasicGameTest, AnIdSeatedTwiceActsOnEitherSeatsTurn) {
  auto g = NewGame("g");
  ASSERT_TRUE(g->AddPlayer("x", "First").ok());
  ASSERT_TRUE(g->AddPlayer("y", "Other").ok());
  ASSERT_TRUE(g->AddPlayer("x", "Second").ok());
  ASSERT_TRUE(g->Start().ok());
  // Start may have turned a seven or an ace. Clearing both effects makes each following draw a
  // plain one, so seat 2 ends with exactly 4 + 1 cards.
  g->PenaltyCards = 0;
  g->SkipNext = false;
  ASSERT_TRUE(g->Draw("x").ok());  // seat 0
  // The turn is now at seat 1, held by y, so neither of the seats with id x may act.
  EXPECT_EQ(g->Draw("x").message(), "not your turn");
  ASSERT_TRUE(g->Draw("y").ok());
  EXPECT_EQ(g->CurrentPlayer, 2);
  ASSERT_TRUE(g->Draw("x").ok());  // seat 2
  EXPECT_EQ(g->Players[2]->Hand.size(), 5u);
  EXPECT_EQ(g->CurrentPlayer, 0);
}

TEST(BasicGameTest, SecondStartOnAPlayingTableDealsOnTop) {
  auto g = NewGame("g");
  ASSERT_TRUE(g->AddPlayer("a", "A").ok());
  ASSERT_TRUE(g->AddPlayer("b", "B").ok());
  ASSERT_TRUE(g->Start().ok());
  ASSERT_TRUE(g->Draw("a").ok());
  // After the first start and a's draw at least 32 - 8 - 1 - 2 = 21 cards remain, enough for
  // another deal and first card. No refill is needed, so the old pile can be compared card by
  // card.
  auto pile = g->DiscardPile;
  // The hand size is read and not assumed: the draw gives one card after a plain first card, two
  // after a seven and none after an ace.
  size_t hand_a = g->Players[0]->Hand.size();
  size_t hand_b = g->Players[1]->Hand.size();
  ASSERT_TRUE(g->Start().ok());
  EXPECT_EQ(g->Players[0]->Hand.size(), hand_a + 4);
  EXPECT_EQ(g->Players[1]->Hand.size(), hand_b + 4);
  EXPECT_EQ(g->DiscardPile.size(), pile.size() + 1);
  // The old discard pile stays in place, in order, under the newly turned card.
  EXPECT_TRUE(std::equal(pile.begin(), pile.end(), g->DiscardPile.begin()));
  EXPECT_EQ(g->CurrentPlayer, 0);
}

TEST(BasicGameTest, DrawServesPenaltySkipOrOneCard) {
  struct Case {
    const char* what;
    int64_t penalty;
    bool skip;
    size_t cards_drawn;
  } cases[] = {
      {"penalty of four", 4, false, 4},
      {"penalty before skip", 2, true, 2},
      {"skip takes no card", 0, true, 0},
      {"plain draw", 0, false, 1},
  };
  for (const auto& c : cases) {
    auto g =
        Table({C("hearts", "9")}, {C("diamonds", "8")}, {C("hearts", "king")});
    g->PenaltyCards = c.penalty;
    g->SkipNext = c.skip;
    size_t deck = g->Deck.size();
    // Copied before the draw, because the back of the pile is the card that should be taken first.
    Card top_of_deck = g->Deck.back();
    ASSERT_TRUE(g->Draw("a").ok()) << c.what;
    ASSERT_EQ(g->Players[0]->Hand.size(), 1 + c.cards_drawn) << c.what;
    if (c.cards_drawn > 0) {
      // Drawn cards are appended, so the first of them follows the one card already held, at index
      // 1.
      EXPECT_EQ(g->Players[0]->Hand[1], top_of_deck) << c.what;
    }
    EXPECT_EQ(g->Deck.size(), deck - c.cards_drawn) << c.what;
    EXPECT_EQ(g->PenaltyCards, 0) << c.what;
    // One call serves one effect. With a penalty of 2 and a skip pending, a takes two cards and
    // the skip stays for b; with the skip alone, a takes none and it is cleared.
    EXPECT_EQ(g->SkipNext, c.skip && c.penalty > 0) << c.what;
    EXPECT_EQ(g->CurrentPlayer, 1) << c.what;
  }
}

// Moves all of the draw pile but `keep` cards into b's hand.
void EmptyDrawPile(Game& g, size_t keep) {
  // The cards are moved and not discarded, so AllCards still finds all 32. The table needs a
  // second seat, and b's hand may grow to any size.
  auto& hand = g.Players[1]->Hand;
  while (g.Deck.size() > keep) {
    hand.push_back(g.Deck.back());
    g.Deck.pop_back();
  }
}

TEST(BasicGameTest, EmptyDrawPileIsRefilledUnderTheTopCard) {
  auto g = Table({C("hearts", "9")}, {C("diamonds", "8")},
                 {C("clubs", "7"), C("clubs", "8"), C("clubs", "9")});
  EmptyDrawPile(*g, 0);
  ASSERT_TRUE(g->Draw("a").ok());
  // The clubs 9 stays as the top card. The 7 and 8 beneath it become the new draw pile, one of
  // them is drawn, and one is left, as the check on Deck expects.
  EXPECT_EQ(g->DiscardPile, std::vector<Card>{C("clubs", "9")});
  EXPECT_EQ(g->Players[0]->Hand.size(), 2u);
  EXPECT_EQ(g->Deck.size(), 1u);
  EXPECT_EQ(AllCards(*g), FullDeck());
}

TEST(BasicGameTest, NoCardLeftEndsTheDrawEarlyAndTheTurnPasses) {
  struct Case {
    const char* what;
    int64_t penalty;
    size_t deck_left;
    size_t discard_under_top;
    size_t cards_drawn;
  } cases[] = {
      {"plain draw, nothing anywhere", 0, 0, 0, 0},
      {"penalty of four, two cards left", 4, 1, 1, 2},
      {"penalty of two, nothing anywhere", 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<Card> discard = {C("clubs", "8"), C("clubs", "9")};
    // The resize cuts the list to the wanted depth: 0 under the top keeps just the clubs 8, and 1
    // keeps both cards with the 9 on top. A card cut off here is placed by Table in the draw pile.
    discard.resize(c.discard_under_top + 1);
    auto g = Table({C("hearts", "9")}, {C("diamonds", "8")}, discard);
    EmptyDrawPile(*g, c.deck_left);
    g->PenaltyCards = c.penalty;
    ASSERT_TRUE(g->Draw("a").ok()) << c.what;
    EXPECT_EQ(g->Players[0]->Hand.size(), 1 + c.cards_drawn) << c.what;
    // The penalty counts as served even when the cards run out. In the second row one card comes
    // from the pile and one from under the top, so a takes 2 of the 4 and nothing is carried on to
    // b.
    EXPECT_EQ(g->PenaltyCards, 0) << c.what;
    EXPECT_EQ(g->CurrentPlayer, 1) << c.what;
    // The top card is not given up for a draw, even when no other card is available.
    EXPECT_EQ(g->DiscardPile.size(), 1u) << c.what;
    EXPECT_EQ(AllCards(*g), FullDeck()) << c.what;
  }
}

TEST(BasicGameTest, StartWithTooFewCardsDealsWhatThereIs) {
  auto g = Table({C("hearts", "9")}, {C("diamonds", "8")}, {C("clubs", "9")});
  // The discard pile holds only its top card, so it cannot supply a refill once these three are
  // gone.
  EmptyDrawPile(*g, 3);
  std::vector<Card> left = g->Deck;
  ASSERT_TRUE(g->Start().ok());
  // Three cards for a deal of eight: a, b, a; then nothing for the first
  // card, so the old top card stays.
  EXPECT_EQ(g->Players[0]->Hand.size(), 3u);
  EXPECT_EQ(g->DiscardPile, std::vector<Card>{C("clubs", "9")});
  // With no first card to turn, the active suit is that of the old top card.
  EXPECT_EQ(g->ActiveSuit, "clubs");
  EXPECT_EQ(g->State, "playing");
  EXPECT_EQ(AllCards(*g), FullDeck());
}

TEST(BasicGameTest, PileOfOnlyUppersStillGivesAFirstCard) {
  // After the deal only the four uppers are left to draw.
  auto g = Table({}, {}, {C("clubs", "9")});
  std::vector<Card> uppers;
  for (const auto& s : kSuits) uppers.push_back(C(std::string(s), "upper"));
  auto& deck = g->Deck;
  deck.erase(std::remove_if(deck.begin(), deck.end(),
                            [](const Card& c) { return c.Value == "upper"; }),
             deck.end());
  // Without the uppers and the clubs 9 the pile has 27 cards, so 19 go to b and 8 stay, exactly
  // two hands of four.
  EmptyDrawPile(*g, 8);  // eight left for the deal
  // The front of the vector is the bottom of the pile. The eight other cards are therefore dealt
  // first, and the uppers are all that is left when the first card is turned.
  deck.insert(deck.begin(), uppers.begin(), uppers.end());
  ASSERT_TRUE(g->Start().ok());
  // Putting an upper back can only bring up another upper here, so Start must accept one in the
  // end and not search forever.
  EXPECT_EQ(g->DiscardPile.back().Value, "upper");
  EXPECT_EQ(g->ActiveSuit, g->DiscardPile.back().Suit);
  // The clubs 9 from the table plus the upper that was turned.
  EXPECT_EQ(g->DiscardPile.size(), 2u);
  EXPECT_EQ(AllCards(*g), FullDeck());
}

// Random legal and illegal moves over many tables with restarts in
// between: the 32 cards stay exactly once each, a refused call changes
// nothing, and the table's basic invariants hold.
TEST(BasicGameTest, RandomPlayKeepsEveryCardExactlyOnce) {
  ShuffleGenerator().seed(2026);
  // The moves have a generator of their own, apart from the one that shuffles. Taking remainders
  // of its raw values avoids the standard distributions, whose results may differ between
  // libraries.
  std::mt19937 pick(99);
  int wins = 0, refused = 0;
  for (int table = 0; table < 40; ++table) {
    auto g = NewGame("g" + std::to_string(table));
    // Gives tables of 2, 3 and 4 seats in turn.
    int players = 2 + table % 3;
    for (int p = 0; p < players; ++p)
      ASSERT_TRUE(g->AddPlayer("p" + std::to_string(p), "P").ok());
    ASSERT_TRUE(g->Start().ok());
    for (int move = 0; move < 400; ++move) {
      // Every call is checked: a refusal must leave the table as it was.
      auto attempt = [&](auto call) {
        const std::string before = GameJson(*g);
        // The pile size is recorded beside the JSON because the JSON does not show the draw pile.
        const size_t deck_before = g->Deck.size();
        Status s = call();
        if (!s.ok()) {
          ++refused;
          EXPECT_EQ(GameJson(*g), before) << s.message();
          EXPECT_EQ(g->Deck.size(), deck_before);
        }
        return s.ok();
      };
      // Ids are built from seat numbers, so this names the seat whose turn it is. It is taken
      // before the move, since a successful call changes CurrentPlayer.
      const std::string current = "p" + std::to_string(g->CurrentPlayer);
      const std::string anyone = "p" + std::to_string(pick() % players);
      const std::string suit(kSuits[pick() % 4]);
      int kind = static_cast<int>(pick() % 100);
      // Of 100 equally likely values, 1 restarts the table, 9 draw for a random seat, 15 play a
      // random index for a random seat, and the other 75 make a sensible move for the current
      // player.
      if (kind < 1) {
        attempt([&] { return g->Start(); });
      } else if (kind < 10) {
        attempt([&] { return g->Draw(anyone); });
      } else if (kind < 25) {
        // For a current hand of 3 cards this gives -1 to 3, so both ends lie just outside the
        // valid range 0 to 2. Starting from size + 2 also avoids a remainder by zero.
        int64_t idx =
            static_cast<int64_t>(
                pick() % (g->Players[g->CurrentPlayer]->Hand.size() + 2)) -
            1;
        attempt([&] { return g->PlayCard(anyone, idx, suit); });
      } else {
        // The first legal card of the current player, else a draw.
        bool played = false;
        // The loop has to stop at the first success, because from then on CurrentPlayer may name
        // another seat with another hand. The cards tried before it each count as a checked
        // refusal.
        for (size_t i = 0;
             !played && i < g->Players[g->CurrentPlayer]->Hand.size(); ++i)
          played = attempt([&] {
            return g->PlayCard(current, static_cast<int64_t>(i), suit);
          });
        if (!played) {
          // With no legal card, a draw by the seat on turn must be accepted, so the walk cannot
          // get stuck.
          ASSERT_TRUE(attempt([&] { return g->Draw(current); }));
        }
      }
      ASSERT_EQ(AllCards(*g), FullDeck())
          << "table " << table << " move " << move;
      ASSERT_FALSE(g->DiscardPile.empty());
      ASSERT_GE(g->CurrentPlayer, 0);
      ASSERT_LT(g->CurrentPlayer, players);
      if (g->State == "ended") {
        ++wins;
        // Must come before the restart, which deals new cards to the winner's seat while Winner
        // keeps pointing at it.
        ASSERT_TRUE(g->Winner->Hand.empty());
        // Without the restart the remaining moves would nearly all be refused because the table
        // has ended.
        ASSERT_TRUE(g->Start().ok());
      }
    }
  }
  // The walk must have reached the interesting places.
  EXPECT_GT(wins, 0);
  // Without a refusal the comparisons inside `attempt` would never have run, and the test would
  // pass without proving them.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zelmo::basic
