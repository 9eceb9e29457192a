// The move log and score kept with a table, their stored form, and the
// "playable" hint asked of a table's rules.

#include "hub/move_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/script_observer.h"
#include "hub/playable_hint.h"
#include "hub/wire.h"
#include "support/engine_test_util.h"
#include "support/stderr_capture.h"

namespace zelmo::hub {
namespace {

using testutil::Cards;

// A playing two-seat table under script: p1 to move with hand, top on the
// discard pile.
std::unique_ptr<Game> Playing(std::string_view script, std::string_view hand,
                              std::string_view top = "8H") {
  auto g = NewGame("t", std::string(script)).value();
  EXPECT_TRUE(g->AddPlayer("p1", "Ann").ok());
  EXPECT_TRUE(g->AddPlayer("p2", "Bob").ok());
  EXPECT_TRUE(g->Start().ok());
  // These fields overwrite what Start left, so each test begins from the same position whatever
  // was dealt. The deck and p2's hand stay as Start made them.
  g->CurrentPlayer = 0;
  g->PenaltyCards = 0;
  g->SkipNext = false;
  g->Players[0]->Hand = Cards(hand);
  g->DiscardPile = Cards(top);
  // The suit to follow comes from the last card of top, so top must name at least one card. With
  // the default 8H it is hearts, which makes 9H playable and 7C not.
  g->ActiveSuit = g->DiscardPile.back().Suit;
  return g;
}

wsMessage Msg(std::string type, int64_t card = 0, std::string choice = "") {
  wsMessage m;
  m.Type = std::move(type);
  // The sender is fixed to p1 because that is the player Playing puts on the move.
  m.PlayerID = "p1";
  // Set for draws and choices too, so a message that names no card carries index 0.
  m.CardIdx = card;
  m.Choice = std::move(choice);
  return m;
}

// A log with every kind of entry, an absent mover and an odd card.
MoveLog Full() {
  auto g = Playing(StandardRulesScript, "9H 7C");
  MoveLog log;
  bots::BotMove play{bots::BotMove::Kind::kPlayed, Cards("9H"), {}, 0, {}};
  // Not a standard card, so the stored form has to carry it some other way than as a single byte.
  play.cards.push_back(Card{"acorns", "wild"});
  log.AfterServerMove(play, "p2", *g);
  // A server draw of zero cards is logged as a pass, while the next call, with two cards, gives
  // one draw entry and not two.
  log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, 0, {}}, "p2", *g);
  log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, 2, {}}, "p1", *g);
  // This id has no seat in the game and the answer is not plain ASCII, so the round trip also
  // covers a mover that no seat number can stand for.
  log.AfterServerMove({bots::BotMove::Kind::kAnswered, {}, {}, 0, "ja ✓"},
                      "gone-away", *g);
  // The game is ended before the last move is logged, since the log reads the winner from the game
  // it is handed. That call therefore adds both a draw and p2's win.
  g->State = std::string(kStateEnded);
  g->Winner = g->Players[1].get();
  log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, 1, {}}, "p2", *g);
  return log;
}

TEST(MoveLogTest, ServerMovesAreLoggedAsAutoOnePlayPerCard) {
  const MoveLog log = Full();
  // Five calls give six entries, because the two-card play is split in two. The last field marks a
  // move made by the server.
  const std::vector<LoggedMove> want = {
      {"p2", MoveKind::kPlay, {"hearts", "9"}, {}, true},
      {"p2", MoveKind::kPlay, {"acorns", "wild"}, {}, true},
      {"p2", MoveKind::kPass, {}, {}, true},
      {"p1", MoveKind::kDraw, {}, {}, true},
      {"gone-away", MoveKind::kChoice, {}, "ja ✓", true},
      {"p2", MoveKind::kDraw, {}, {}, true},
  };
  EXPECT_EQ(std::vector<LoggedMove>(log.moves().begin(), log.moves().end()),
            want);
  EXPECT_EQ(log.wins(), (std::map<std::string, int64_t>{{"p2", 1}}));
}

TEST(MoveLogTest, PlayersMovesAsTheEngineTakesThem) {
  struct Case {
    const char* name;
    std::string_view hand;
    wsMessage msg;
    std::vector<LoggedMove> want;  // nothing when refused
    bool noCardLeft = false;       // neither deck nor pile to draw from
  };
  // Against 8H, 9H matches the suit, while 7C matches neither suit nor value and is refused. Index
  // 5 lies outside a one-card hand, and an answer is refused because no choice is pending.
  const Case kCases[] = {
      {"a play logs its card",
       "9H 7C",
       Msg("play", 0),
       {{"p1", MoveKind::kPlay, {"hearts", "9"}, {}}}},
      {"a refused play logs nothing", "9C 7C", Msg("play", 1), {}},
      {"a bad index logs nothing", "9H", Msg("play", 5), {}},
      {"a draw", "9C", Msg("draw"), {{"p1", MoveKind::kDraw, {}, {}}}},
      {"not a question to answer", "9C", Msg("choice", 0, "yes"), {}},
      {"a draw that finds no card logs nothing", "9C", Msg("draw"), {}, true},
  };
  for (const Case& c : kCases) {
    auto g = Playing(StandardRulesScript, c.hand);
    if (c.noCardLeft) g->Deck.clear();  // the pile holds its top card only
    MoveLog log;
    // Before must run ahead of the engine call: an accepted play takes the card out of the hand,
    // and its index would no longer lead to it.
    const PendingMove pending = MoveLog::Before(*g, c.msg);
    // The engine's result is dropped on purpose. After gets only the pending move and the game, so
    // it has to tell from these whether the move was taken.
    if (c.msg.Type == "play") {
      (void)g->PlayCards("p1", {*c.msg.CardIdx}, "");
    } else if (c.msg.Type == "draw") {
      (void)g->Draw("p1");
    } else {
      (void)g->ApplyChoice("p1", c.msg.Choice);
    }
    log.After(pending, *g);
    EXPECT_EQ(std::vector<LoggedMove>(log.moves().begin(), log.moves().end()),
              c.want)
        << "case: " << c.name;
  }
  // A waiting skip taken by "draw" is a pass.
  auto g = Playing(StandardRulesScript, "9C");
  // Draw succeeds here just as an ordinary draw does, so only the state noted beforehand can tell
  // the pass from a draw.
  g->SkipNext = true;
  MoveLog log;
  const PendingMove pending = MoveLog::Before(*g, Msg("draw"));
  ASSERT_TRUE(g->Draw("p1").ok());
  log.After(pending, *g);
  ASSERT_EQ(log.moves().size(), 1u);
  EXPECT_EQ(log.moves()[0].kind, MoveKind::kPass);
}

TEST(MoveLogTest, KeepsTheLastThirtyAndCountsEachWinOnce) {
  auto g = Playing(StandardRulesScript, "9H");
  MoveLog log;
  // With thirty-five moves and room for thirty, p0 to p4 fall out and p5 becomes the oldest. The
  // count i + 1 is never zero, which would log passes.
  for (int i = 0; i < 35; ++i) {
    log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, i + 1, {}},
                        "p" + std::to_string(i), *g);
  }
  ASSERT_EQ(log.moves().size(), MoveLog::kMaxMoves);
  EXPECT_EQ(log.moves().front().by, "p5");
  EXPECT_EQ(log.moves().back().by, "p34");

  // The winning move and any later look at the ended game count one win.
  g->State = std::string(kStateEnded);
  g->Winner = g->Players[0].get();
  for (int i = 0; i < 3; ++i)
    log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, 1, {}}, "p1", *g);
  EXPECT_EQ(log.wins(), (std::map<std::string, int64_t>{{"p1", 1}}));
  // A new game: no moves, the score stays, the next win counts.
  log.NewGame();
  EXPECT_TRUE(log.moves().empty());
  // The game is still the ended one with the same winner. NewGame alone makes the log ready to
  // count again, so p1 goes from one win to two.
  log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, 1, {}}, "p1", *g);
  EXPECT_EQ(log.wins(), (std::map<std::string, int64_t>{{"p1", 2}}));
}

TEST(MoveLogTest, ScoreKeepsAtMostSixteenIdsDroppingThoseGoneFirst) {
  auto g = Playing(StandardRulesScript, "9H");
  MoveLog log;
  // Each call renames seat 1 to the winner and logs one win in a new game. The previous winner's
  // id thereby leaves the table unless seat 0 holds it.
  auto winAs = [&](const std::string& id) {
    g->Players[1]->ID = id;
    g->State = std::string(kStateEnded);
    g->Winner = g->Players[1].get();
    log.NewGame();
    log.AfterServerMove({bots::BotMove::Kind::kDrew, {}, {}, 1, {}}, id, *g);
  };
  winAs("p1-seated");  // seat 0 keeps "p1"; this id leaves afterwards
  // Seat 0 takes over the id, so it stays seated while seat 1 is renamed twenty more times. That
  // makes 21 different winners for 16 places, and five of those gone must be dropped.
  g->Players[0]->ID = "p1-seated";
  winAs("p1-seated");
  for (int i = 0; i < 20; ++i) winAs("gone-" + std::to_string(i));
  EXPECT_EQ(log.wins().size(), MoveLog::kMaxWinners);
  // Still seated, with two wins: kept; the newest winner too.
  EXPECT_EQ(log.wins().at("p1-seated"), 2);
  EXPECT_EQ(log.wins().count("gone-19"), 1u);
}

TEST(MoveLogTest, StoredFormRoundTripsAndStaysSmall) {
  const std::vector<std::string> seats = {"p1", "p2"};
  const MoveLog log = Full();
  const std::string bytes = log.Encode(seats);
  std::optional<MoveLog> back = MoveLog::Decode(bytes, seats);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, log);
  // Seated movers and standard cards are single bytes: a log of thirty
  // plays is a few dozen bytes.
  auto g = Playing(StandardRulesScript, "9H");
  MoveLog plays;
  for (int i = 0; i < 30; ++i)
    plays.AfterServerMove(
        {bots::BotMove::Kind::kPlayed, Cards("9H"), {}, 0, {}}, "p1", *g);
  // The bound is 94 bytes: two ahead of the moves, three for each of the thirty plays and two
  // after them.
  EXPECT_LE(plays.Encode(seats).size(), 2u + 30 * 3 + 2);
  // Nothing stored yet: an empty log.
  EXPECT_EQ(MoveLog::Decode("", seats), MoveLog());
}

TEST(MoveLogTest, DecodeRefusesWhatEncodeDoesNotWrite) {
  // Seat order matters, as p2 is stored as seat 1. The one-seat list at the end of this test has
  // no such seat, so decoding fails there.
  const std::vector<std::string> seats = {"p1", "p2"};
  // The prefixes start at length one because empty input is valid and decodes to an empty log.
  const std::string bytes = Full().Encode(seats);
  // Every shorter prefix, and anything after the end.
  for (size_t n = 1; n < bytes.size(); ++n)
    EXPECT_FALSE(MoveLog::Decode(bytes.substr(0, n), seats)) << "length " << n;
  EXPECT_FALSE(MoveLog::Decode(bytes + "x", seats));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The lengths are passed explicitly because the literals contain zero bytes, at which a string
  // built from the pointer alone would stop.
  const Case kCases[] = {
      {"unknown format", std::string("\x02\x00\x00\x00", 4)},
      {"too many moves", std::string("\x01\x1f", 2)},
      {"seat out of range", std::string("\x01\x01\x01\x05\x00\x00", 6)},
      {"unknown flag", std::string("\x01\x01\x11\x00\x00\x00", 6)},
      {"not a card", std::string("\x01\x01\x00\x00\x40\x00\x00", 7)},
      {"win flag not 0 or 1", std::string("\x01\x00\x00\x02", 4)},
  };
  for (const Case& c : kCases)
    EXPECT_FALSE(MoveLog::Decode(c.bytes, seats)) << "case: " << c.name;
  // A mover is written by seat: with other seats it reads differently.
  EXPECT_EQ(MoveLog::Decode(bytes, {"p1"}), std::nullopt);
}

// Counts the canPlay calls of this thread.
class CallCounter : public ScriptCallObserver {
 public:
  void OnScriptCall(ScriptCall hook, const Status&,
                    std::chrono::steady_clock::duration) override {
    // The status is ignored, so a call that throws or is cut short counts as well.
    if (hook == ScriptCall::kCanPlay) ++canPlay;
  }
  int canPlay = 0;
};

// The top card plays no part in this rule, so an answer that follows suit or value by the standard
// rules would show up as wrong.
constexpr std::string_view kHeartsOnly = R"js(
function canPlay(cards, top, state) { return cards[0].suit === "hearts"; }
function onPlayed(cards, state) {
  return { penaltyCards: 0, skipNext: false, activeSuit: cards[0].suit };
}
)js";

TEST(PlayableHintTest, WhatTheRulesAcceptOnceEachPerChange) {
  struct Case {
    const char* name;
    std::string_view script;
    std::string_view hand;
    // No value means there is no hint to give, while an empty list means the rules were asked and
    // accept no card.
    std::optional<std::vector<int64_t>> want;
    int calls;
  };
  // Calls follow the distinct cards, not the hand size: 9H 9H 7C 9H needs two calls, yet all three
  // copies of 9H are listed. A failing call ends the asking, so two cards cost one call.
  const Case kCases[] = {
      {"standard: suit, value, upper", StandardRulesScript,
       "9H 7C 8S upperD 9C", std::vector<int64_t>{0, 2, 3}, 5},
      {"house rule: hearts only", kHeartsOnly, "9H 7C 8S upperD 10H",
       std::vector<int64_t>{0, 4}, 5},
      {"a card twice is asked once", kHeartsOnly, "9H 9H 7C 9H",
       std::vector<int64_t>{0, 1, 3}, 2},
      {"asked as naming the active suit", R"js(
function canPlay(cards, top, state) { return state.chosenSuit === "hearts"; }
function onPlayed() { return {}; })js",
       "9C 7S", std::vector<int64_t>{0, 1}, 2},
      {"nothing fits", StandardRulesScript, "9C 10C", std::vector<int64_t>{},
       2},
      {"canPlay throws: no hint", R"js(
function canPlay() { throw new Error("no"); }
function onPlayed() { return {}; })js",
       "9H 7C", std::nullopt, 1},
      {"canPlay loops: no hint, one call cut short", R"js(
function canPlay() { for (;;) {} }
function onPlayed() { return {}; })js",
       "9H 7C", std::nullopt, 1},
  };
  for (const Case& c : kCases) {
    testutil::StderrCapture quiet;
    auto g = Playing(c.script, c.hand);
    CallCounter counter;
    // Installed after the game is set up, so that only calls made for the hint are counted. It is
    // declared after the counter and so is removed before the counter is destroyed.
    ScopedScriptCallObserver scope(&counter);
    PlayableHint hint;
    EXPECT_EQ(hint.Of(*g), c.want) << "case: " << c.name;
    // Asked again with nothing changed: the rules are not asked again.
    EXPECT_EQ(hint.Of(*g), c.want) << "case: " << c.name;
    // The total covers both requests above, so a missing hint must be remembered too, or a looping
    // script would be run again each time.
    EXPECT_EQ(counter.canPlay, c.calls) << "case: " << c.name;
  }
}

TEST(PlayableHintTest, NoneWhenNobodyMayPlayAndAfreshAfterAChange) {
  testutil::StderrCapture quiet;
  auto g = Playing(StandardRulesScript, "9H 7C");
  PlayableHint hint;
  EXPECT_EQ(hint.Of(*g), (std::vector<int64_t>{0}));
  g->PendingChoice = PendingChoice{"p1", "Swap?", {"yes", "no"}};
  // The choice was written straight into the game, not made as a move, so the remembered hint {0}
  // has to be dropped by hand.
  hint.Forget();
  EXPECT_EQ(hint.Of(*g), std::nullopt) << "a question is open";
  g->PendingChoice.reset();
  // No Forget follows this draw: the hint has to notice the move by itself and replace the
  // remembered "no hint" with an answer for p2.
  ASSERT_TRUE(g->Draw("p1").ok());  // a move: p2 to move
  const auto& now = hint.Of(*g);
  ASSERT_TRUE(now.has_value());
  g->State = std::string(kStateEnded);
  hint.Forget();
  EXPECT_EQ(hint.Of(*g), std::nullopt) << "not playing";
}

}  // namespace
}  // namespace zelmo::hub
