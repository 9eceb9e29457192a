/*
 * Pins down the hub's JSON in both directions: which texts DecodeWsMessage accepts and what they
 * turn into, and the exact bytes the Encode functions write. Encoded frames are compared as whole
 * strings, so key order, escapes and the closing newline all count. Small builders supply sample
 * views to the encoding tests. The last test builds on the earlier ones: it takes EncodeUpdate of
 * a view trimmed by ViewFor as the yardstick for what updateFrames gives each receiver, so it
 * means something only while the exact-byte tests pass.
 */
#include "hub/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmo::hub {
namespace {

// The members after ok have defaults, so a row names just what its text sets, and an accepted row
// expects the members it leaves out to be empty or absent.
struct DecodeCase {
  const char* name;
  const char* text;
  bool ok;
  // Checked only when ok.
  std::string type = "";
  std::vector<int64_t> indices = {};
  // Optional, because a card_idx of 0 must stay distinct from a message without one.
  std::optional<int64_t> idx = std::nullopt;
  std::string suit = "";
};

TEST(DecodeWsMessageTest, Table) {
  // Keys match in any case and the later of two equal keys wins: "draw" under "type" and then
  // "play" under "Type" gives "play". A repeated list replaces the earlier one, so [1] and then
  // [4,5] gives {4, 5}, not three entries. Null clears a value instead of failing. Numbers must be
  // written as plain integers that fit int64_t: 1e0 is refused though it equals 1, and
  // 9223372036854775808 is one above the largest value. Decoding checks form, not sense, so a bare
  // null succeeds with an empty Type.
  const DecodeCase kCases[] = {
      {"all keys",
       R"({"type":"play","card_indices":[2],"chosen_suit":"hearts"})",
       true,
       "play",
       {2},
       std::nullopt,
       "hearts"},
      {"keys ignore case",
       R"({"TYPE":"play","Card_Indices":[1],"CARD_IDX":3})",
       true,
       "play",
       {1},
       3},
      {"later key wins", R"({"type":"draw","Type":"play"})", true, "play"},
      {"later list wins",
       R"({"card_indices":[1],"card_indices":[4,5]})",
       true,
       "",
       {4, 5}},
      {"card_idx 0 is present", R"({"card_idx":0})", true, "", {}, 0},
      {"negative card_idx", R"({"card_idx":-1})", true, "", {}, -1},
      {"null card_idx is absent",
       R"({"card_idx":null})",
       true,
       "",
       {},
       std::nullopt},
      {"null resets earlier card_idx",
       R"({"card_idx":2,"card_idx":null})",
       true,
       "",
       {},
       std::nullopt},
      {"null list is empty", R"({"card_indices":null})", true},
      {"null text leaves it empty", R"({"type":null})", true, ""},
      {"unknown keys ignored", R"({"x":{"y":[1,"z"]},"type":"create"})", true,
       "create"},
      {"whole message null", "null", true},
      {"white space around", " \n{\"type\":\"start\"}\t", true, "start"},
      {"card_idx as text", R"({"card_idx":"1"})", false},
      {"card_idx fraction", R"({"card_idx":1.5})", false},
      {"card_idx exponent", R"({"card_idx":1e0})", false},
      {"card_idx too large", R"({"card_idx":9223372036854775808})", false},
      {"index fraction", R"({"card_indices":[0,1.5]})", false},
      {"indices not a list", R"({"card_indices":1})", false},
      {"type not text", R"({"type":5})", false},
      {"suit not text", R"({"type":"play","chosen_suit":true})", false},
      {"wrong type after a good key", R"({"type":"join","game_id":[]})", false},
      {"not an object", "[1]", false},
      {"malformed", R"({"type":"create")", false},
      {"empty", "", false},
      {"trailing text", R"({"type":"create"} x)", false},
  };
  for (const DecodeCase& c : kCases) {
    std::optional<wsMessage> m = DecodeWsMessage(c.text);
    // ASSERT leaves the test at the first row that disagrees, so later rows go untried; a wrongly
    // refused text therefore never reaches the field checks below.
    ASSERT_EQ(m.has_value(), c.ok) << "case: " << c.name;
    // A row that is rightly refused has no message to look into.
    if (!m) continue;
    EXPECT_EQ(m->Type, c.type) << "case: " << c.name;
    EXPECT_EQ(m->CardIndices, c.indices) << "case: " << c.name;
    EXPECT_EQ(m->CardIdx, c.idx) << "case: " << c.name;
    EXPECT_EQ(m->ChosenSuit, c.suit) << "case: " << c.name;
  }
}

TEST(DecodeWsMessageTest, EveryTextField) {
  // Each key carries a different value, so two fields swapped in the decoder would show. The
  // script's <, & and > arrive unescaped and must be kept as they are.
  auto m = DecodeWsMessage(
      R"({"type":"set_rule","player_id":"p1","player_name":"Ann",)"
      R"("game_id":"g1","choice":"yes","script":"s<&>","description":"d"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "set_rule");
  EXPECT_EQ(m->PlayerID, "p1");
  EXPECT_EQ(m->PlayerName, "Ann");
  EXPECT_EQ(m->GameID, "g1");
  EXPECT_EQ(m->Choice, "yes");
  EXPECT_EQ(m->Script, "s<&>");
  EXPECT_EQ(m->Description, "d");
}

// Keys only version 2 reads take text and ignore anything else, so a
// version 1 message that happens to carry them decodes as it always did.
TEST(DecodeWsMessageTest, VersionTwoTextKeys) {
  struct Case {
    const char* name;
    const char* text;
    // An empty string is expected both for a missing key and for one whose value was ignored.
    std::string botID;
    std::string playtest;
  };
  // Contrast this with the older text keys: {"type":5} refuses the whole message, while a number
  // under "bot_id" leaves BotID empty and the rest is still decoded. Case folding and the later
  // key winning hold here too.
  const Case kCases[] = {
      {"text", R"({"bot_id":"bot-2","playtest":"ok"})", "bot-2", "ok"},
      {"case folded, later wins", R"({"BOT_ID":"bot-1","Bot_Id":"bot-3"})",
       "bot-3", ""},
      {"number ignored", R"({"type":"join","bot_id":7,"playtest":1})", "", ""},
      {"object ignored", R"({"bot_id":{"a":1},"playtest":[]})", "", ""},
  };
  for (const Case& c : kCases) {
    std::optional<wsMessage> m = DecodeWsMessage(c.text);
    ASSERT_TRUE(m.has_value()) << "case: " << c.name;
    EXPECT_EQ(m->BotID, c.botID) << "case: " << c.name;
    EXPECT_EQ(m->Playtest, c.playtest) << "case: " << c.name;
  }
}

// The two seats differ in one point: p1 has a hand that is empty, p2 has none to show. The first
// must be written as [] and the second as null.
gameView WaitingView() {
  gameView v;
  v.ID = "0a1b2c3d";
  v.State = "waiting";
  v.Players = {{"p1", "Ann", 0, std::vector<Card>{}},
               {"p2", "Bob", 0, std::nullopt}};
  return v;
}

// Sets every field of a version 1 frame at once, a pending choice beside a winner included, so
// that one string covers them all. Playable and History stay unset, and their keys must then be
// missing from the output.
gameView EndedView() {
  gameView v;
  v.ID = "g";
  v.State = "ended";
  v.CurrentPlayer = 1;
  v.ActiveSuit = "spades";
  v.PenaltyCards = 2;
  v.SkipNext = true;
  v.DiscardTop = Card{"spades", "7"};
  v.Winner = Player{"p1", "A<n>", {}};
  v.PendingChoice = PendingChoice{"p2", "Swap?", {"yes", "no"}};
  v.ActiveRules = {{"x & y", "A<n>"}};
  v.Players = {{"p1", "A<n>", 0, std::vector<Card>{}},
               {"p2", "Bob", 2,
                std::vector<Card>{{"hearts", "ace"}, {"clubs", "under"}}}};
  return v;
}

// got is worked out while the table is built, which lets one loop check encoders that take
// different arguments.
struct EncodeCase {
  const char* name;
  std::string got;
  std::string want;
};

TEST(EncodeTest, ExactBytes) {
  const EncodeCase kCases[] = {
      {"created", EncodeCreated("0a1b2c3d"),
       "{\"game_id\":\"0a1b2c3d\",\"type\":\"created\"}\n"},
      {"error escapes", EncodeError("a<b>&\"c\\\n"),
       "{\"message\":\"a\\u003cb\\u003e\\u0026\\\"c\\\\\\n\",\"type\":"
       "\"error\"}"
       "\n"},
      {"waiting view: nulls, no pending_choice, own hand []",
       EncodeUpdate(WaitingView()),
       "{\"game\":{\"id\":\"0a1b2c3d\",\"state\":\"waiting\","
       "\"current_player_index\":0,\"active_suit\":\"\",\"penalty_cards\":0,"
       "\"skip_next\":false,\"discard_pile\":null,\"winner\":null,"
       "\"active_rules\":null,\"players\":["
       "{\"id\":\"p1\",\"name\":\"Ann\",\"hand_count\":0,\"hand\":[]},"
       "{\"id\":\"p2\",\"name\":\"Bob\",\"hand_count\":0,\"hand\":null}]},"
       "\"type\":\"update\"}\n"},
      {"ended view: every field set", EncodeUpdate(EndedView()),
       "{\"game\":{\"id\":\"g\",\"state\":\"ended\","
       "\"current_player_index\":1,\"active_suit\":\"spades\","
       "\"penalty_cards\":2,\"skip_next\":true,"
       "\"discard_pile\":[{\"suit\":\"spades\",\"value\":\"7\"}],"
       "\"winner\":{\"id\":\"p1\",\"name\":\"A\\u003cn\\u003e\",\"hand\":[]},"
       "\"pending_choice\":{\"player_id\":\"p2\",\"prompt\":\"Swap?\","
       "\"options\":[\"yes\",\"no\"]},"
       "\"active_rules\":[{\"description\":\"x \\u0026 y\","
       "\"proposed_by\":\"A\\u003cn\\u003e\"}],"
       "\"players\":["
       "{\"id\":\"p1\",\"name\":\"A\\u003cn\\u003e\",\"hand_count\":0,"
       "\"hand\":[]},"
       "{\"id\":\"p2\",\"name\":\"Bob\",\"hand_count\":2,\"hand\":["
       "{\"suit\":\"hearts\",\"value\":\"ace\"},"
       "{\"suit\":\"clubs\",\"value\":\"under\"}]}]},"
       "\"type\":\"update\"}\n"},
      {"no players is still a list", EncodeUpdate(gameView{}),
       "{\"game\":{\"id\":\"\",\"state\":\"\",\"current_player_index\":0,"
       "\"active_suit\":\"\",\"penalty_cards\":0,\"skip_next\":false,"
       "\"discard_pile\":null,\"winner\":null,\"active_rules\":null,"
       "\"players\":[]},\"type\":\"update\"}\n"},
      {"rules_updated without rules", EncodeRulesUpdated({}, "s"),
       "{\"rules\":null,\"script\":\"s\",\"type\":\"rules_updated\"}\n"},
      {"rules_updated oldest first",
       EncodeRulesUpdated({{"one", "Ann"}, {"two", "Bob"}}, "a<b"),
       "{\"rules\":[{\"description\":\"one\",\"proposed_by\":\"Ann\"},"
       "{\"description\":\"two\",\"proposed_by\":\"Bob\"}],"
       "\"script\":\"a\\u003cb\",\"type\":\"rules_updated\"}\n"},
      {"script body", EncodeScriptBody("if (a<b && c>d) {}\n"),
       "{\"script\":\"if (a\\u003cb \\u0026\\u0026 c\\u003ed) {}\\n\"}\n"},
  };
  for (const EncodeCase& c : kCases) {
    EXPECT_EQ(c.got, c.want) << "case: " << c.name;
  }
}

// The straightforward view for one receiver: only the seats whose ID is
// the receiver's keep their hand, and, for version 2, their hint; version 1
// has neither hints nor history.
gameView ViewFor(gameView v, const std::string& receiver, bool v2 = false) {
  // v is a copy, so the caller's table stays whole for the next receiver. Ids are compared
  // exactly: two seats that share the receiver's id both keep their hands, and a receiver without
  // a seat sees none. A hand that is reset is written as null, a hint that is reset loses its key.
  // From HistoryView, p1 keeps both cards in either version but the hint {0} only in version 2.
  for (playerView& p : v.Players) {
    if (p.ID != receiver) p.Hand.reset();
    if (p.ID != receiver || !v2) p.Playable.reset();
  }
  if (!v2) v.History.reset();
  return v;
}

// A playing table with a hint and a move log of every kind.
gameView HistoryView() {
  gameView v;
  v.ID = "h";
  v.State = "playing";
  v.ActiveSuit = "hearts";
  v.DiscardTop = Card{"hearts", "8"};
  // Only p1 gets a hint; the bot's seat leaves it unset, so its "playable" key must be absent.
  v.Players = {
      {"p1", "Ann", 2, std::vector<Card>{{"hearts", "9"}, {"clubs", "7"}},
       std::vector<int64_t>{0}},
      {"bot-1", "Bot 1", 1, std::vector<Card>{{"clubs", "ace"}}}};
  // The last value of a move marks it as automatic. Both states occur, because "auto" is written
  // when true and left out otherwise.
  v.History = historyView{{{"p1", MoveKind::kPlay, {"hearts", "8"}, {}},
                           {"bot-1", MoveKind::kDraw, {}, {}, true},
                           {"p1", MoveKind::kChoice, {}, "a<b"},
                           {"bot-1", MoveKind::kPass, {}, {}, true}},
                          {{"bot-1", 2}, {"p1", 1}}};
  return v;
}

TEST(EncodeTest, VersionTwoParts) {
  // Both hands appear because EncodeUpdate hides nothing: it writes whatever the view holds, so a
  // view must be trimmed for its receiver beforehand. A move carries just the parts it has, a card
  // for a play and a text for a choice, while a draw or pass has neither. The move log and the
  // wins come after the players, inside "game".
  EXPECT_EQ(EncodeUpdate(HistoryView()),
            "{\"game\":{\"id\":\"h\",\"state\":\"playing\","
            "\"current_player_index\":0,\"active_suit\":\"hearts\","
            "\"penalty_cards\":0,\"skip_next\":false,"
            "\"discard_pile\":[{\"suit\":\"hearts\",\"value\":\"8\"}],"
            "\"winner\":null,\"active_rules\":null,\"players\":["
            "{\"id\":\"p1\",\"name\":\"Ann\",\"hand_count\":2,\"hand\":["
            "{\"suit\":\"hearts\",\"value\":\"9\"},"
            "{\"suit\":\"clubs\",\"value\":\"7\"}],\"playable\":[0]},"
            "{\"id\":\"bot-1\",\"name\":\"Bot 1\",\"hand_count\":1,\"hand\":["
            "{\"suit\":\"clubs\",\"value\":\"ace\"}]}],"
            "\"recent_moves\":["
            "{\"by\":\"p1\",\"kind\":\"play\","
            "\"card\":{\"suit\":\"hearts\",\"value\":\"8\"}},"
            "{\"by\":\"bot-1\",\"kind\":\"draw\",\"auto\":true},"
            "{\"by\":\"p1\",\"kind\":\"choice\",\"choice\":\"a\\u003cb\"},"
            "{\"by\":\"bot-1\",\"kind\":\"pass\",\"auto\":true}],"
            "\"wins\":{\"bot-1\":2,\"p1\":1}},\"type\":\"update\"}\n");
}

// updateFrames takes the full table once and must then give each receiver the same bytes as
// trimming the table for that receiver and encoding the result. The tables hold the hands of other
// seats too, so a card shown to the wrong receiver makes the strings differ.
TEST(UpdateFramesTest, EqualEncodingEachReceiversOwnView) {
  struct TableCase {
    const char* name;
    gameView table;  // every hand shown
    std::vector<std::string> receivers;
  };
  gameView dup = EndedView();
  // Two seats with one ID: that receiver sees both hands.
  dup.Players.push_back(
      {"p2", "Bob again", 1, std::vector<Card>{{"spades", "king"}}});
  // The quote, & and < in this name need escapes, which must come out the same by both routes.
  dup.Players.push_back({"p3", "Cy\"&<", 0, std::vector<Card>{}});
  gameView waiting = WaitingView();
  // With both hands present but empty, p1 must see [] for its own seat and null for the other, and
  // p2 the reverse; a hand count of 0 does not tell the two apart.
  waiting.Players[1].Hand = std::vector<Card>{};  // two empty hands
  gameView playing;
  playing.ID = "t<1>";
  playing.State = "playing";
  playing.ActiveSuit = "hearts";
  playing.DiscardTop = Card{"hearts", "8"};
  playing.ActiveRules = {{"one", "Ann"}, {"two", "Bob"}};
  playing.Players = {
      {"p1", "Ann", 3,
       std::vector<Card>{{"hearts", "9"}, {"hearts", "10"}, {"acorns", "7"}}},
      {"p2", "Bob", 1, std::vector<Card>{{"clubs", "ace"}}},
      // A seat whose hand nobody may see stays null even for itself.
      {"p4", "Hidden", 2, std::nullopt}};
  // Some receivers have no seat on purpose: "", "nobody" and "p9" must see no hand, and "P1" shows
  // that ids are compared with regard to case.
  const TableCase kTables[] = {
      {"ended: winner, pending choice, duplicate ids",
       dup,
       {"p1", "p2", "p3", "", "nobody", "P1"}},
      {"waiting: empty hands", waiting, {"p1", "p2", "p9"}},
      {"playing", playing, {"p1", "p2", "p4", "p3"}},
      {"no seats", gameView{}, {"p1", ""}},
      {"hint and move log", HistoryView(), {"p1", "bot-1", "p9", ""}},
      {"empty move log, a hint for nobody's seat",
       [] {
         // Both optionals are set though empty, which is not the same as unset: version 2 keeps
         // the log, and the hint for p2 alone, while version 1 drops them. The hand of p2 itself
         // stays unset.
         gameView v = WaitingView();
         v.History = historyView{};
         v.Players[1].Playable = std::vector<int64_t>{};
         return v;
       }(),
       {"p1", "p2"}},
  };
  for (const TableCase& t : kTables) {
    // One object answers all receivers in both versions by turns, so no answer may depend on the
    // calls before it.
    const updateFrames frames(t.table);
    for (const std::string& r : t.receivers) {
      EXPECT_EQ(frames.For(r), EncodeUpdate(ViewFor(t.table, r)))
          << "table: " << t.name << ", receiver: \"" << r << "\"";
      EXPECT_EQ(frames.For(r, true), EncodeUpdate(ViewFor(t.table, r, true)))
          << "version 2, table: " << t.name << ", receiver: \"" << r << "\"";
    }
    // Version 2 keeps the move log, which a watcher does get.
    gameView watched = ViewFor(t.table, "", true);
    // Trimming for the receiver "" would spare a seat whose id is empty, so the hands and hints
    // are cleared here whatever the id.
    for (playerView& p : watched.Players) {
      p.Hand.reset();
      p.Playable.reset();
    }
    EXPECT_EQ(frames.ForWatcher(), EncodeUpdate(watched))
        << "watcher, table: " << t.name;
  }
}

}  // namespace
}  // namespace zelmo::hub
