#include "script/script_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmo {
namespace {

std::unique_ptr<ScriptRuntime> mustCompile(const std::string& source) {
  auto rt = NewScriptRuntime(source);
  EXPECT_TRUE(rt.ok()) << rt.error().message() << "\nsource: " << source;
  if (!rt.ok()) return nullptr;
  return std::move(rt).value();
}

GameScriptState baseState() {
  GameScriptState s;
  s.ActiveSuit = "hearts";
  s.PenaltyCards = 0;
  s.SkipNext = false;
  s.ChosenSuit = "";
  s.Hand = {{"hearts", "7"}, {"clubs", "king"}};
  s.PlayerCount = 2;
  s.HandCounts = {2, 4};
  s.Direction = 1;
  return s;
}

// A script whose onPlayed returns the given expression; canPlay allows all.
std::string returning(const std::string& expr) {
  return "function canPlay() { return true; }\n"
         "function onPlayed(cards, state) { return " +
         expr + "; }\n";
}

TEST(NewScriptRuntime, RefusesBadScripts) {
  struct Case {
    const char* name;
    const char* source;
    const char* want_prefix;  // the error starts with this
    const char* want_part;    // and contains this
  } cases[] = {
      {"syntax error", "function canPlay( {", "script compile error: ",
       "SyntaxError"},
      {"top-level throw", "throw new Error('boom');",
       "script compile error: ", "Error: boom"},
      {"thrown string", "throw 'plain';", "script compile error: ", "plain"},
      {"both missing", "var x = 1;",
       "script is missing required function \"canPlay\"", ""},
      {"onPlayed missing", "function canPlay() { return true; }",
       "script is missing required function \"onPlayed\"", ""},
      {"canPlay a number",
       "var canPlay = 5; function onPlayed() { return {}; }",
       "script is missing required function \"canPlay\"", ""},
      {"onPlayed an object",
       "function canPlay() {} var onPlayed = {};",
       "script is missing required function \"onPlayed\"", ""},
  };
  for (const Case& c : cases) {
    auto rt = NewScriptRuntime(c.source);
    ASSERT_FALSE(rt.ok()) << c.name;
    const std::string& msg = rt.error().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want_part), std::string::npos)
        << c.name << ": " << msg;
  }
}

TEST(NewScriptRuntime, MissingNameIsTheWholeMessage) {
  auto rt = NewScriptRuntime("");
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().message(),
            "script is missing required function \"canPlay\"");
}

TEST(NewScriptRuntime, AcceptsScriptWithoutOnChoiceAndModernSyntax) {
  auto rt = mustCompile(R"js(
    class Rule { constructor(v) { this.v = v; } ok(c) { return c?.value === this.v; } }
    const rule = new Rule("7");
    let canPlay = (cards, top, state) => rule.ok(cards[0]);
    const onPlayed = (cards, state) => ({ ...{ penaltyCards: 5 }, skipNext: state?.missing?.deep ?? true });
  )js");
  ASSERT_TRUE(rt);
  auto [ok, st] = rt->CanPlay({{"spades", "7"}}, {"hearts", "9"}, baseState());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);
  auto [res, st2] = rt->OnPlayed({{"spades", "7"}}, baseState());
  EXPECT_TRUE(st2.ok()) << st2.message();
  EXPECT_EQ(res.PenaltyCards, 5);
  EXPECT_TRUE(res.SkipNext);
  auto [choice, st3] = rt->OnChoice("anything", baseState());
  EXPECT_TRUE(st3.ok()) << st3.message();
  EXPECT_EQ(choice.PenaltyCards, 0);
  EXPECT_EQ(choice.ActiveSuit, "hearts");
}

TEST(ScriptRuntime, SourceIsKeptByteForByte) {
  const std::string src =
      "\n\t  function canPlay(){return 1}\r\nfunction onPlayed(){} // é ──\n\n ";
  auto rt = mustCompile(src);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->Source(), src);
}

TEST(ScriptRuntime, CanPlayUsesTruthiness) {
  struct Case {
    const char* result;
    bool want;
  } cases[] = {
      {"true", true},       {"1", true},          {"'no'", true},
      {"({})", true},       {"[]", true},         {"-0.5", true},
      {"false", false},     {"0", false},         {"''", false},
      {"undefined", false}, {"null", false},      {"NaN", false},
  };
  for (const Case& c : cases) {
    auto rt = mustCompile(std::string("function canPlay() { return ") +
                          c.result + "; }\nfunction onPlayed() {}\n");
    ASSERT_TRUE(rt) << c.result;
    auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState());
    EXPECT_TRUE(st.ok()) << c.result << ": " << st.message();
    EXPECT_EQ(ok, c.want) << "result: " << c.result;
  }
  auto rt = mustCompile("function canPlay() {}\nfunction onPlayed() {}\n");
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState());
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(ok) << "no return statement";
}

TEST(ScriptRuntime, ArgumentsCarryTheEngineData) {
  auto rt = mustCompile(R"js(
    function canPlay(cards, top, state) {
      return JSON.stringify([cards, top, state, this === undefined || this === globalThis]);
    }
    var seen = "";
    function onPlayed(cards, state) { seen = JSON.stringify([cards, state]); return {}; }
    function onChoice(choice, state) { return { choicePrompt: typeof choice + ":" + choice + "|" + seen }; }
  )js");
  ASSERT_TRUE(rt);
  GameScriptState s = baseState();
  s.ActiveSuit = "spades";
  s.PenaltyCards = 4;
  s.SkipNext = true;
  s.ChosenSuit = "clubs";
  s.Direction = -1;
  s.PlayerCount = 3;
  s.HandCounts = {2, 0, 7};
  // canPlay's result is a non-empty string, so truthy; its text is read
  // back through onPlayed/onChoice below.
  auto [ok, st] = rt->CanPlay({{"hearts", "ace"}}, {"diamonds", "10"}, s);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);

  auto [played, st2] = rt->OnPlayed({{"hearts", "ace"}, {"clubs", "7"}}, s);
  ASSERT_TRUE(st2.ok()) << st2.message();
  auto [res, st3] = rt->OnChoice("Blue ✓", s);
  ASSERT_TRUE(st3.ok()) << st3.message();
  EXPECT_EQ(res.ChoicePrompt,
            "string:Blue ✓|"
            R"([[{"suit":"hearts","value":"ace"},{"suit":"clubs","value":"7"}],)"
            R"({"activeSuit":"spades","penaltyCards":4,"skipNext":true,)"
            R"("chosenSuit":"clubs","hand":[{"suit":"hearts","value":"7"},)"
            R"({"suit":"clubs","value":"king"}],"playerCount":3,)"
            R"("handCounts":[2,0,7],"direction":-1}])");
}

TEST(ScriptRuntime, ScriptChangesToArgumentsAreDiscarded) {
  auto rt = mustCompile(R"js(
    var log = [];
    function canPlay(cards, top, state) {
      log.push(state.penaltyCards + "/" + state.hand.length + "/" + cards[0].suit + "/" + top.value);
      state.penaltyCards = 9;
      state.hand.length = 0;
      cards[0].suit = "purple";
      top.value = "joker";
      return true;
    }
    function onPlayed(cards, state) { return { choicePrompt: log.join(",") }; }
  )js");
  ASSERT_TRUE(rt);
  for (int i = 0; i < 2; ++i) {
    rt->CanPlay({{"hearts", "7"}}, {"clubs", "8"}, baseState());
  }
  auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, baseState());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.ChoicePrompt, "0/2/hearts/8,0/2/hearts/8");
}

TEST(ScriptRuntime, GlobalsPersistWithinARuntimeOnly) {
  const std::string src = R"js(
    var count = 0;
    function canPlay() { return count; }
    function onPlayed() { count++; return {}; }
  )js";
  auto first = mustCompile(src);
  ASSERT_TRUE(first);
  Card c{"hearts", "7"};
  EXPECT_FALSE(first->CanPlay({c}, c, baseState()).first);
  first->OnPlayed({c}, baseState());
  EXPECT_TRUE(first->CanPlay({c}, c, baseState()).first);

  auto second = mustCompile(src);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->CanPlay({c}, c, baseState()).first)
      << "a new runtime starts afresh";
  EXPECT_TRUE(first->CanPlay({c}, c, baseState()).first);
}

TEST(ScriptRuntime, ThrowsBecomeErrorsAndRuntimeStaysUsable) {
  auto rt = mustCompile(R"js(
    var calls = 0;
    function canPlay(cards) {
      calls++;
      if (cards[0].value === "7") throw new Error("boom");
      if (cards[0].value === "8") throw "plain text";
      if (cards[0].value === "9") throw { toString() { return "custom"; } };
      if (cards[0].value === "10") null.x;
      return calls;
    }
    function onPlayed(cards) {
      if (cards[0].value === "7") throw new RangeError("bad range");
      return { penaltyCards: 7, activeSuit: "clubs" };
    }
    function onChoice() { throw 42; }
  )js");
  ASSERT_TRUE(rt);
  Card top{"hearts", "king"};
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"7", "Error: boom"},
      {"8", "plain text"},
      {"9", "custom"},
      {"10", "TypeError: null has no properties"},
  };
  for (const Case& c : cases) {
    auto [ok, st] = rt->CanPlay({{"hearts", c.value}}, top, baseState());
    EXPECT_FALSE(ok) << c.value;
    EXPECT_EQ(st.message(), c.want) << c.value;
  }
  auto [ok, st] = rt->CanPlay({{"hearts", "ace"}}, top, baseState());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);

  GameScriptState s = baseState();
  s.PenaltyCards = 3;
  s.SkipNext = true;
  auto [res, st2] = rt->OnPlayed({{"hearts", "7"}}, s);
  EXPECT_EQ(st2.message(), "RangeError: bad range");
  EXPECT_EQ(res.PenaltyCards, 3);
  EXPECT_TRUE(res.SkipNext);
  EXPECT_EQ(res.ActiveSuit, "hearts");

  auto [res2, st3] = rt->OnChoice("x", s);
  EXPECT_EQ(st3.message(), "42");
  EXPECT_EQ(res2.PenaltyCards, 3);

  auto [res3, st4] = rt->OnPlayed({{"hearts", "8"}}, s);
  EXPECT_TRUE(st4.ok());
  EXPECT_EQ(res3.PenaltyCards, 7);
  EXPECT_EQ(res3.ActiveSuit, "clubs");
}

TEST(ScriptRuntime, FunctionsAreLookedUpAtEveryCall) {
  auto rt = mustCompile(R"js(
    function canPlay() { return true; }
    function onPlayed(cards) {
      if (cards[0].value === "7") { canPlay = 3; onChoice = undefined; }
      if (cards[0].value === "8") { onPlayed = null; }
      return {};
    }
    function onChoice() { return { extraTurn: true }; }
  )js");
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->OnChoice("x", baseState()).first.ExtraTurn);
  rt->OnPlayed({{"hearts", "7"}}, baseState());
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, {"hearts", "7"}, baseState());
  EXPECT_FALSE(ok);
  EXPECT_EQ(st.message(), "canPlay not found");
  auto [choice, st2] = rt->OnChoice("x", baseState());
  EXPECT_TRUE(st2.ok()) << "a missing onChoice is no error";
  EXPECT_FALSE(choice.ExtraTurn);

  rt->OnPlayed({{"hearts", "8"}}, baseState());
  GameScriptState s = baseState();
  s.PenaltyCards = 2;
  auto [res, st3] = rt->OnPlayed({{"hearts", "9"}}, s);
  EXPECT_EQ(st3.message(), "onPlayed not found");
  EXPECT_EQ(res.PenaltyCards, 2);
}

// ---- Standard rules ----

class StandardRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = mustCompile(std::string(StandardRulesScript));
    ASSERT_TRUE(rt_);
  }
  std::unique_ptr<ScriptRuntime> rt_;
};

TEST_F(StandardRulesTest, TextHasTheDocumentedForm) {
  std::string_view s = StandardRulesScript;
  EXPECT_EQ(s.substr(0, 4), "\n// ");
  size_t eol = s.find('\n', 1);
  std::string_view comment = s.substr(1, eol - 1);
  EXPECT_NE(comment.find("── Standard Zelmo rules ──"), std::string_view::npos)
      << comment;
  EXPECT_EQ(s.substr(eol, 2), "\n\n");
  EXPECT_NE(s.find("\nfunction canPlay(cards, topCard, state) {\n    "),
            std::string_view::npos);
  EXPECT_NE(s.find("}\n\nfunction onPlayed(cards, state) {\n    "),
            std::string_view::npos);
  EXPECT_NE(s.find("}\n\nfunction onChoice(choice, state) {\n    "),
            std::string_view::npos);
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s.substr(s.size() - 3), "\n\n\n");
}

TEST_F(StandardRulesTest, CanPlay) {
  struct Case {
    const char* name;
    std::vector<Card> cards;
    Card top;
    const char* active;
    int64_t penalty;
    bool skip;
    bool want;
  } cases[] = {
      {"two cards", {{"hearts", "9"}, {"hearts", "8"}}, {"hearts", "7"}, "hearts", 0, false, false},
      {"no cards", {}, {"hearts", "7"}, "hearts", 0, false, false},
      {"penalty: any seven", {{"clubs", "7"}}, {"hearts", "7"}, "hearts", 2, false, true},
      {"penalty: upper refused", {{"hearts", "upper"}}, {"hearts", "7"}, "hearts", 2, false, false},
      {"penalty: same suit refused", {{"hearts", "9"}}, {"hearts", "7"}, "hearts", 2, false, false},
      {"skip: ace", {{"clubs", "ace"}}, {"hearts", "ace"}, "hearts", 0, true, true},
      {"skip: upper refused", {{"hearts", "upper"}}, {"hearts", "ace"}, "hearts", 0, true, false},
      {"skip: same suit refused", {{"hearts", "9"}}, {"hearts", "ace"}, "hearts", 0, true, false},
      {"upper on anything", {{"spades", "upper"}}, {"hearts", "9"}, "hearts", 0, false, true},
      {"active suit", {{"hearts", "8"}}, {"hearts", "9"}, "hearts", 0, false, true},
      {"same value", {{"clubs", "9"}}, {"hearts", "9"}, "hearts", 0, false, true},
      {"neither", {{"clubs", "8"}}, {"hearts", "9"}, "hearts", 0, false, false},
      {"top suit after upper named another", {{"hearts", "8"}}, {"hearts", "upper"}, "spades", 0, false, false},
      {"named suit after upper", {{"spades", "8"}}, {"hearts", "upper"}, "spades", 0, false, true},
  };
  for (const Case& c : cases) {
    GameScriptState s = baseState();
    s.ActiveSuit = c.active;
    s.PenaltyCards = c.penalty;
    s.SkipNext = c.skip;
    auto [ok, st] = rt_->CanPlay(c.cards, c.top, s);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(ok, c.want) << c.name;
  }
}

TEST_F(StandardRulesTest, OnPlayedAndOnChoice) {
  struct Case {
    Card card;
    int64_t penalty;
    const char* chosen;
    int64_t want_penalty;
    bool want_skip;
    const char* want_suit;
  } cases[] = {
      {{"clubs", "7"}, 2, "", 4, false, "clubs"},
      {{"clubs", "7"}, 0, "", 2, false, "clubs"},
      {{"spades", "ace"}, 0, "", 0, true, "spades"},
      {{"diamonds", "upper"}, 0, "", 0, false, "diamonds"},
      {{"diamonds", "upper"}, 0, "clubs", 0, false, "clubs"},
      {{"hearts", "king"}, 0, "spades", 0, false, "hearts"},
  };
  for (const Case& c : cases) {
    GameScriptState s = baseState();
    s.ActiveSuit = "spades";
    s.PenaltyCards = c.penalty;
    s.SkipNext = true;
    s.ChosenSuit = c.chosen;
    auto [res, st] = rt_->OnPlayed({c.card}, s);
    std::string name = c.card.Suit + " " + c.card.Value;
    EXPECT_TRUE(st.ok()) << name << ": " << st.message();
    EXPECT_EQ(res.PenaltyCards, c.want_penalty) << name;
    EXPECT_EQ(res.SkipNext, c.want_skip) << name;
    EXPECT_EQ(res.ActiveSuit, c.want_suit) << name;
    EXPECT_FALSE(res.InstantWin || res.ExtraTurn || res.SetReverseDir ||
                 res.SetDiscardIdx || res.SetPlayerHands || res.SetDiscardPile ||
                 res.SetDeck || res.SetCurrentPlayer)
        << name;
    EXPECT_TRUE(res.ChoicePrompt.empty() && res.ChoiceOptions.empty()) << name;
  }

  GameScriptState s = baseState();
  s.ActiveSuit = "diamonds";
  s.PenaltyCards = 6;
  s.SkipNext = true;
  auto [res, st] = rt_->OnChoice("hearts", s);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.PenaltyCards, 6);
  EXPECT_TRUE(res.SkipNext);
  EXPECT_EQ(res.ActiveSuit, "diamonds");
}

}  // namespace
}  // namespace zelmo
