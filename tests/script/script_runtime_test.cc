/*
 * Checks script runtimes from the outside: a test compiles a JavaScript text, calls canPlay,
 * onPlayed or onChoice through the C++ interface, and compares the answer and the status text.
 * Scripts here have no output of their own, so they report what they saw through choicePrompt,
 * penaltyCards, their truth value or a thrown text. Globals live as long as their runtime, so the
 * order of calls within a test matters. Tests about reading results start from effectState and
 * compare whole records through describe, so that an unwanted change in another field shows too.
 * No test makes an engine, so the thread that runs them must already own one.
 */
#include "script/script_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "script/script_testing.h"

namespace zelmo {
namespace {

// Records a failure with the script's text and returns null instead of stopping, since the fatal
// ASSERT macros work only in functions returning void. A caller's ASSERT_TRUE on the pointer is
// what ends the test before a null is used. The error is read only on failure, because the
// streamed message is evaluated only then.
std::unique_ptr<ScriptRuntime> mustCompile(const std::string& source) {
  auto rt = NewScriptRuntime(source);
  EXPECT_TRUE(rt.ok()) << rt.error().message() << "\nsource: " << source;
  if (!rt.ok()) return nullptr;
  return std::move(rt).value();
}

// A quiet position: no penalty and no skip pending, and no suit chosen. The first of HandCounts
// agrees with the two cards in Hand, and there is one count per player. It is returned by value,
// so a test may change its copy freely.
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

// A script is refused when it is made, not at its first call: its top level has to run without an
// error, and then both required functions have to exist. canPlay is looked for first, so a script
// lacking both is told about canPlay. A global of that name that cannot be called, such as 5 or
// {}, counts as missing.
TEST(NewScriptRuntime, RefusesBadScripts) {
  struct Case {
    const char* name;
    const char* source;
    const char* want_prefix;  // the error starts with this
    const char* want_part;    // and contains this; "" means exactly prefix
  } cases[] = {
      {"syntax error", "function canPlay( {",
       "script compile error: ", "SyntaxError"},
      {"syntax error with its line", "\n\nvar x = ;",
       "script compile error: SyntaxError", "at line 3"},
      {"top-level throw", "throw new Error('boom');",
       "script compile error: ", "Error: boom"},
      {"thrown string", "throw 'plain';", "script compile error: ", "plain"},
      {"thrown symbol", "throw Symbol('sym');",
       "script compile error: ", "Symbol(sym)"},
      {"redeclared let", "let a = 1; let a = 2;",
       "script compile error: ", "SyntaxError"},
      {"empty text", "", "script is missing required function \"canPlay\"", ""},
      {"both missing", "var x = 1;",
       "script is missing required function \"canPlay\"", ""},
      {"onPlayed missing", "function canPlay() { return true; }",
       "script is missing required function \"onPlayed\"", ""},
      {"canPlay a number",
       "var canPlay = 5; function onPlayed() { return {}; }",
       "script is missing required function \"canPlay\"", ""},
      {"onPlayed an object", "function canPlay() {} var onPlayed = {};",
       "script is missing required function \"onPlayed\"", ""},
  };
  // Every row makes its own runtime, so a global left by one script cannot satisfy the check for
  // the next.
  for (const Case& c : cases) {
    auto rt = NewScriptRuntime(c.source);
    ASSERT_FALSE(rt.ok()) << c.name;
    const std::string& msg = rt.error().message();
    // An empty want_part asks for the exact message. It needs its own branch because finding an
    // empty string succeeds in any text, which would let trailing words slip through.
    if (*c.want_part == '\0') {
      EXPECT_EQ(msg, c.want_prefix) << c.name;
      continue;
    }
    // rfind with position 0 can match only at the start, so this is a starts-with test: 0 when the
    // message begins with the prefix, npos otherwise.
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want_part), std::string::npos)
        << c.name << ": " << msg;
  }
}

// Top-level let, const and class names do not become properties of the global object, as var and
// function names do. Finding canPlay and onPlayed here therefore takes a lookup that sees lexical
// bindings as well.
TEST(NewScriptRuntime, AcceptsScriptWithoutOnChoiceAndModernSyntax) {
  auto rt = mustCompile(R"js(
    class Rule { constructor(v) { this.v = v; } ok(c) { return c?.value === this.v; } }
    const rule = new Rule("7");
    let canPlay = (cards, top, state) => rule.ok(cards[0]);
    const onPlayed = (cards, state) => ({ ...{ penaltyCards: 5 }, skipNext: state?.missing?.deep ?? true });
  )js");
  ASSERT_TRUE(rt);
  // The script compares the card's value with "7" by ===, so this passes only if the value arrives
  // as a string. The suits differ on purpose: the standard rules have no part in this runtime.
  auto [ok, st] = rt->CanPlay({{"spades", "7"}}, {"hearts", "9"}, baseState());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);
  auto [res, st2] = rt->OnPlayed({{"spades", "7"}}, baseState());
  EXPECT_TRUE(st2.ok()) << st2.message();
  EXPECT_EQ(res.PenaltyCards, 5);
  EXPECT_TRUE(res.SkipNext);
  // Without an onChoice the call succeeds and answers with the state's own values, here penalty 0
  // and hearts.
  auto [choice, st3] = rt->OnChoice("anything", baseState());
  EXPECT_TRUE(st3.ok()) << st3.message();
  EXPECT_EQ(choice.PenaltyCards, 0);
  EXPECT_EQ(choice.ActiveSuit, "hearts");
}

// Shows which globals a script can reach: the language's built-ins, but no timers, console, file
// or shell functions. Adding a name such as print to the global changes the expected text. Looking
// names up on globalThis gives undefined for an absent one instead of throwing, so one call can
// report on all sixteen.
TEST(NewScriptRuntime, GlobalHasStandardBuiltInsOnly) {
  auto rt = mustCompile(R"js(
    function canPlay() { return true; }
    function onPlayed() {
      var names = ["Math", "JSON", "Map", "Set", "Promise", "Array", "Reflect",
                   "Proxy", "console", "setTimeout", "print", "load", "require",
                   "quit", "readline", "os"];
      return { choicePrompt: names.map(function (n) { return n + ":" + typeof globalThis[n]; }).join(" ") };
    }
  )js");
  ASSERT_TRUE(rt);
  auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, baseState());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.ChoicePrompt,
            "Math:object JSON:object Map:function Set:function "
            "Promise:function Array:function Reflect:object Proxy:function "
            "console:undefined setTimeout:undefined print:undefined "
            "load:undefined require:undefined quit:undefined "
            "readline:undefined os:undefined");
}

// The text mixes leading blanks, a CRLF among plain line feeds, characters of several bytes and
// trailing blank lines. Trimming, newline conversion or a lossy change of encoding would each make
// the comparison fail.
TEST(ScriptRuntime, SourceIsKeptByteForByte) {
  const std::string src =
      "\n\t  function canPlay(){return 1}\r\nfunction onPlayed(){} // é "
      "──\n\n ";
  auto rt = mustCompile(src);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->Source(), src);
}

// The answer follows JavaScript's rules for truth, not its text or type: the string 'no', an empty
// object and an empty array allow the play, while 0, '' and NaN refuse it. None of them is an
// error.
TEST(ScriptRuntime, CanPlayUsesTruthiness) {
  struct Case {
    const char* result;
    bool want;
  } cases[] = {
      {"true", true}, {"1", true},          {"'no'", true},   {"({})", true},
      {"[]", true},   {"-0.5", true},       {"false", false}, {"0", false},
      {"''", false},  {"undefined", false}, {"null", false},  {"NaN", false},
  };
  for (const Case& c : cases) {
    auto rt = mustCompile(std::string("function canPlay() { return ") +
                          c.result + "; }\nfunction onPlayed() {}\n");
    ASSERT_TRUE(rt) << c.result;
    auto [ok, st] =
        rt->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState());
    EXPECT_TRUE(st.ok()) << c.result << ": " << st.message();
    EXPECT_EQ(ok, c.want) << "result: " << c.result;
  }
  // Without a return statement the call yields undefined, which refuses the play but leaves the
  // status ok.
  auto rt = mustCompile("function canPlay() {}\nfunction onPlayed() {}\n");
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState());
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(ok) << "no return statement";
}

// JSON.stringify fixes the names, the order and the types of the properties a script sees, so
// renaming or reordering one breaks this test. Strict mode is needed for the check of this: in
// sloppy mode a function called without a receiver would see the global object instead of
// undefined.
TEST(ScriptRuntime, ArgumentsCarryTheEngineData) {
  auto rt = mustCompile(R"js(
    var seen = [];
    function canPlay(cards, top, state) {
      "use strict";
      seen.push(JSON.stringify([cards, top, state, this === undefined]));
      return true;
    }
    function onPlayed(cards, state) { seen.push(JSON.stringify([cards, state])); return {}; }
    function onChoice(choice, state) {
      if (choice === "report") throw seen.join("\n");
      return { choicePrompt: typeof choice + ":" + choice };
    }
  )js");
  ASSERT_TRUE(rt);
  // Each field except Hand is moved away from baseState's value, so that a property filled from a
  // constant or from the wrong field shows. The zero in HandCounts checks that an empty hand keeps
  // its place in the list.
  GameScriptState s = baseState();
  s.ActiveSuit = "spades";
  s.PenaltyCards = 4;
  s.SkipNext = true;
  s.ChosenSuit = "clubs";
  s.Direction = -1;
  s.PlayerCount = 3;
  s.HandCounts = {2, 0, 7};
  const std::string state_json =
      R"({"activeSuit":"spades","penaltyCards":4,"skipNext":true,)"
      R"("chosenSuit":"clubs","hand":[{"suit":"hearts","value":"7"},)"
      R"({"suit":"clubs","value":"king"}],"playerCount":3,)"
      R"("handCounts":[2,0,7],"direction":-1})";

  auto [ok, st] = rt->CanPlay({{"hearts", "ace"}}, {"diamonds", "10"}, s);
  ASSERT_TRUE(st.ok()) << st.message();
  auto [played, st2] = rt->OnPlayed({{"hearts", "ace"}, {"clubs", "7"}}, s);
  ASSERT_TRUE(st2.ok()) << st2.message();
  // The check mark takes three bytes in UTF-8 but one UTF-16 unit, so getting it back unchanged
  // covers the conversion in both directions. typeof shows that the choice arrives as a string.
  auto [res, st3] = rt->OnChoice("Blue ✓", s);
  ASSERT_TRUE(st3.ok()) << st3.message();
  EXPECT_EQ(res.ChoicePrompt, "string:Blue ✓");
  // What the script saw comes back as a thrown text, which is long enough.
  auto [unused, report] = rt->OnChoice("report", s);
  // The report is about 540 characters long: more than the 500 units a prompt may keep, but within
  // the 1000 kept of a thrown text. The true at the end of the first line says that canPlay was
  // called without a receiver.
  EXPECT_EQ(report.message(), R"([[{"suit":"hearts","value":"ace"}],)"
                              R"({"suit":"diamonds","value":"10"},)" +
                                  state_json + ",true]\n" +
                                  R"([[{"suit":"hearts","value":"ace"},)"
                                  R"({"suit":"clubs","value":"7"}],)" +
                                  state_json + "]");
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
    function onPlayed(cards, state) {
      state.penaltyCards = 9;
      state.skipNext = true;
      state.activeSuit = "clubs";
      return { choicePrompt: log.join(",") };
    }
  )js");
  ASSERT_TRUE(rt);
  // Two calls are needed: each logs its arguments before changing them. Were the script's objects
  // reused, the second entry would read 9/0/purple/joker instead of 0/2/hearts/8.
  for (int i = 0; i < 2; ++i) {
    rt->CanPlay({{"hearts", "7"}}, {"clubs", "8"}, baseState());
  }
  auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, baseState());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.ChoicePrompt, "0/2/hearts/8,0/2/hearts/8");
  // The defaults come from the engine's state, not the script's copy.
  EXPECT_EQ(res.PenaltyCards, 0);
  EXPECT_FALSE(res.SkipNext);
  EXPECT_EQ(res.ActiveSuit, "hearts");
}

// The counter is the answer itself: 0 is falsy and refuses, and after one onPlayed it is 1 and
// allows.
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
  // Asked again now that the second runtime has run the same text: its var count = 0 must not have
  // reset the first one's counter.
  EXPECT_TRUE(first->CanPlay({c}, c, baseState()).first);
}

// A throw fails one call and nothing more. The status carries the string form of what was thrown,
// so an Error brings its class name, while a plain string or the number 42 comes without any
// prefix.
TEST(ScriptRuntime, ThrowsBecomeErrorsAndRuntimeStaysUsable) {
  auto rt = mustCompile(R"js(
    var calls = 0;
    function canPlay(cards) {
      calls++;
      if (cards[0].value === "7") throw new Error("boom");
      if (cards[0].value === "8") throw "plain text";
      if (cards[0].value === "9") throw { toString() { return "custom"; } };
      if (cards[0].value === "10") null.x;
      if (cards[0].value === "under") throw new Error(JSON.stringify(new Error().fileName));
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
      {"7", "Error: boom"},     {"8", "plain text"},
      {"9", "custom"},          {"10", "TypeError: null has no properties"},
      {"under", "Error: \"\""},  // the script runs under an empty name
  };
  for (const Case& c : cases) {
    auto [ok, st] = rt->CanPlay({{"hearts", c.value}}, top, baseState());
    EXPECT_FALSE(ok) << c.value;
    EXPECT_EQ(st.message(), c.want) << c.value;
  }
  // The ace matches none of the throwing branches. calls returns 6 here, counted up through the
  // five failed calls, so what the script did before a throw stays done.
  auto [ok, st] = rt->CanPlay({{"hearts", "ace"}}, top, baseState());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);

  // Penalty 3 and skip true differ from a fresh result's zero and false, so the checks after the
  // failed calls show that the fallback is the state handed in, not an empty record.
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

  // Another card takes the same function past its throw, and its effects are applied as usual. 7
  // and clubs replace the state's 3 and hearts.
  auto [res3, st4] = rt->OnPlayed({{"hearts", "8"}}, s);
  EXPECT_TRUE(st4.ok());
  EXPECT_EQ(res3.PenaltyCards, 7);
  EXPECT_EQ(res3.ActiveSuit, "clubs");
}

// A script may reassign its own functions while the game runs, so a function handle cached when
// the runtime was made would go stale. A required function that is gone fails its call with a "not
// found" status; a missing onChoice simply has no effects.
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
  // Shows the effect of onChoice before the script removes it; without this the false further down
  // would prove nothing.
  EXPECT_TRUE(rt->OnChoice("x", baseState()).first.ExtraTurn);
  rt->OnPlayed({{"hearts", "7"}}, baseState());
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, {"hearts", "7"}, baseState());
  EXPECT_FALSE(ok);
  EXPECT_EQ(st.message(), "canPlay not found");
  auto [choice, st2] = rt->OnChoice("x", baseState());
  EXPECT_TRUE(st2.ok()) << "a missing onChoice is no error";
  EXPECT_FALSE(choice.ExtraTurn);

  // onPlayed sets itself to null while it is running. That call still completes, and it is the
  // following one that finds no function.
  rt->OnPlayed({{"hearts", "8"}}, baseState());
  GameScriptState s = baseState();
  s.PenaltyCards = 2;
  auto [res, st3] = rt->OnPlayed({{"hearts", "9"}}, s);
  EXPECT_EQ(st3.message(), "onPlayed not found");
  EXPECT_EQ(res.PenaltyCards, 2);
}

TEST(ScriptRuntime, PromiseJobsRunBeforeTheCallReturns) {
  // A `.then` or an `await` used to bring the whole process down.
  auto rt = mustCompile(R"js(
    var log = [];
    Promise.resolve("top").then(function (v) { log.push(v); });
    async function later(v) { await null; log.push(v); }
    function canPlay() { later("canPlay"); return true; }
    function onPlayed() {
      var r = { choicePrompt: log.join(",") };
      // The result is read before this job runs.
      Promise.resolve().then(function () { r.penaltyCards = 9; log.push("job"); });
      return r;
    }
    async function onChoice() { return { penaltyCards: 1 }; }
  )js");
  ASSERT_TRUE(rt);
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);
  // The first pass reads the log before its own job has run, so it shows "top", queued while the
  // script was loading, and "canPlay", pushed after the await. The job then sets penaltyCards to 9
  // on an object already read, so 0 is reported. The second pass sees the "job" entry left by the
  // first.
  for (const char* want : {"top,canPlay", "top,canPlay,job"}) {
    auto [res, st2] = rt->OnPlayed({{"hearts", "7"}}, baseState());
    EXPECT_TRUE(st2.ok()) << st2.message();
    EXPECT_EQ(res.ChoicePrompt, want);
    EXPECT_EQ(res.PenaltyCards, 0);
  }
  // An async function answers with a promise, which carries no effects.
  auto [choice, st3] = rt->OnChoice("x", baseState());
  EXPECT_TRUE(st3.ok()) << st3.message();
  EXPECT_EQ(choice.PenaltyCards, 0);
}

// ---- Standard rules ----

class StandardRulesTest : public testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test's body, so the tests may use rt_
  // without checking it. Each test gets a fixture of its own, and with it a runtime whose globals
  // are fresh.
  void SetUp() override {
    rt_ = mustCompile(std::string(StandardRulesScript));
    ASSERT_TRUE(rt_);
  }
  std::unique_ptr<ScriptRuntime> rt_;
};

// Pins the layout of the text, not just its behaviour: a newline, one comment line, a blank line,
// then the three functions in order with a blank line between them and bodies indented by four
// spaces.
TEST_F(StandardRulesTest, TextHasTheDocumentedForm) {
  std::string_view s = StandardRulesScript;
  EXPECT_EQ(s.substr(0, 4), "\n// ");
  // The search starts at 1 to step over the newline that opens the text, so eol is the end of the
  // comment line and not 0.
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
  // Together with the next check: the text ends in a newline, but with no more than one blank line
  // after the last brace.
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s.substr(s.size() - 3), "\n\n\n");
}

// The rows follow the order in which the rules take precedence. A pending penalty admits only a
// seven and a pending skip only an ace, and either shuts out even an upper. With nothing pending
// an upper goes on anything, and other cards need the active suit or the top card's value. Exactly
// one card has to be played.
TEST_F(StandardRulesTest, CanPlay) {
  struct Case {
    const char* name;
    std::vector<Card> cards;
    Card top;
    // The suit to follow. It differs from the top card's suit just in the rows where an upper has
    // named another one, and there it decides: with hearts on top and spades active, the eight of
    // hearts is refused and the eight of spades goes.
    const char* active;
    int64_t penalty;
    bool skip;
    bool want;
  } cases[] = {
      {"two cards",
       {{"hearts", "9"}, {"hearts", "8"}},
       {"hearts", "7"},
       "hearts",
       0,
       false,
       false},
      {"no cards", {}, {"hearts", "7"}, "hearts", 0, false, false},
      {"penalty: any seven",
       {{"clubs", "7"}},
       {"hearts", "7"},
       "hearts",
       2,
       false,
       true},
      {"penalty: upper refused",
       {{"hearts", "upper"}},
       {"hearts", "7"},
       "hearts",
       2,
       false,
       false},
      {"penalty: same suit refused",
       {{"hearts", "9"}},
       {"hearts", "7"},
       "hearts",
       2,
       false,
       false},
      {"skip: ace",
       {{"clubs", "ace"}},
       {"hearts", "ace"},
       "hearts",
       0,
       true,
       true},
      {"skip: upper refused",
       {{"hearts", "upper"}},
       {"hearts", "ace"},
       "hearts",
       0,
       true,
       false},
      {"skip: same suit refused",
       {{"hearts", "9"}},
       {"hearts", "ace"},
       "hearts",
       0,
       true,
       false},
      {"upper on anything",
       {{"spades", "upper"}},
       {"hearts", "9"},
       "hearts",
       0,
       false,
       true},
      {"active suit",
       {{"hearts", "8"}},
       {"hearts", "9"},
       "hearts",
       0,
       false,
       true},
      {"same value",
       {{"clubs", "9"}},
       {"hearts", "9"},
       "hearts",
       0,
       false,
       true},
      {"neither", {{"clubs", "8"}}, {"hearts", "9"}, "hearts", 0, false, false},
      {"top suit after upper named another",
       {{"hearts", "8"}},
       {"hearts", "upper"},
       "spades",
       0,
       false,
       false},
      {"named suit after upper",
       {{"spades", "8"}},
       {"hearts", "upper"},
       "spades",
       0,
       false,
       true},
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

// A seven adds two to what is pending, so 2 becomes 4 and 0 becomes 2. An ace sets the skip, and
// the other cards clear it. The chosen suit counts for an upper alone: diamonds upper with clubs
// chosen makes clubs active, while the king of hearts ignores the chosen spades.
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
    // Spades active and a skip pending are set beforehand, so that a want of false or of another
    // suit can be met only if onPlayed really writes those fields.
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
    // The standard rules use none of the other effects. The Set flags are checked rather than the
    // values, because a flag alone would tell the caller to replace a pile or an index.
    EXPECT_FALSE(res.InstantWin || res.ExtraTurn || res.SetReverseDir ||
                 res.SetDiscardIdx || res.SetPlayerHands ||
                 res.SetDiscardPile || res.SetDeck || res.SetCurrentPlayer)
        << name;
    EXPECT_TRUE(res.ChoicePrompt.empty() && res.ChoiceOptions.empty()) << name;
  }

  // Answering "hearts" changes nothing here: penalty, skip and the active diamonds all come back
  // as they went in. With these rules the suit is settled in onPlayed through ChosenSuit.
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

// ---- Reading effects ----

std::string cardsText(const std::vector<Card>& cards) {
  std::string out = "[";
  for (const Card& c : cards) {
    // A size above 1 means that a card already follows the opening bracket, so the blank goes
    // between cards only and an empty list prints as [].
    if (out.size() > 1) out += " ";
    out += c.Suit + "/" + c.Value;
  }
  return out + "]";
}

// Every field, so that a table row compares the whole record.
std::string describe(const OnPlayedResult& r) {
  // Each Set flag is printed beside its value, so an index given as 0 reads 1/0 and one not given
  // reads 0/0. Without the flag the two would look alike. A field added to OnPlayedResult has to
  // be added here as well, or the tables will not notice it.
  std::string out =
      "penalty=" + std::to_string(r.PenaltyCards) +
      " skip=" + std::to_string(r.SkipNext) + " suit=" + r.ActiveSuit +
      " win=" + std::to_string(r.InstantWin) +
      " extra=" + std::to_string(r.ExtraTurn) +
      " reverse=" + std::to_string(r.SetReverseDir) + "/" +
      std::to_string(r.ReverseDir) + " prompt=" + r.ChoicePrompt + " options=[";
  for (size_t i = 0; i < r.ChoiceOptions.size(); ++i) {
    out += (i ? "," : "") + r.ChoiceOptions[i];
  }
  out += "] discardIdx=" + std::to_string(r.SetDiscardIdx) + "/" +
         std::to_string(r.DiscardIdx) +
         " hands=" + std::to_string(r.SetPlayerHands) + "/";
  // The hands need no separator, as each brings its own brackets: one seven of hearts and an empty
  // hand print as [hearts/7][].
  for (const auto& h : r.PlayerHands) out += cardsText(h);
  out += " pile=" + std::to_string(r.SetDiscardPile) + "/" +
         cardsText(r.DiscardPile) + " deck=" + std::to_string(r.SetDeck) + "/" +
         cardsText(r.Deck) + " current=" + std::to_string(r.SetCurrentPlayer) +
         "/" + std::to_string(r.CurrentPlayer);
  return out;
}

// A state with a penalty and a skip pending, so that a field left to its default can be told from
// one that was set to zero or false.
GameScriptState effectState() {
  GameScriptState s = baseState();
  s.ActiveSuit = "hearts";
  s.PenaltyCards = 5;
  s.SkipNext = true;
  return s;
}

// What a call must report when the script's answer has no usable effects: these three fields
// carried over from effectState, the rest untouched. The values are written out twice, so a change
// to one function has to be made in the other.
OnPlayedResult effectDefaults() {
  OnPlayedResult r;
  r.PenaltyCards = 5;
  r.SkipNext = true;
  r.ActiveSuit = "hearts";
  return r;
}

// Each property is converted on its own, and a bad one is ignored without harm to the rest or to
// the status. null and undefined count as not given, which differs from false or 0: penaltyCards
// null keeps 5, while false makes it 0.
TEST(ParseResult, ConvertsEachProperty) {
  const Card h7{"hearts", "7"}, c7{"clubs", "7"}, sa{"spades", "ace"};
  // The ends of the range matter because converting a double beyond int64_t is undefined in C++,
  // so a value must be clamped before the cast. 2 ** 63 is one above the maximum and becomes kMax,
  // while 2 ** 63 - 1024, the nearest double below it, must come through exactly.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* expr;  // what onPlayed returns; H is the seven of hearts
    std::function<void(OnPlayedResult&)> want;  // applied to the defaults
  } cases[] = {
      {"undefined", [](auto&) {}},
      {"null", [](auto&) {}},
      {"5", [](auto&) {}},
      {"'x'", [](auto&) {}},
      {"true", [](auto&) {}},
      {"({})", [](auto&) {}},
      {"[1, 2]", [](auto&) {}},
      // penaltyCards: ToNumber, truncation, NaN 0, clamping
      {"({penaltyCards: '3'})", [](auto& r) { r.PenaltyCards = 3; }},
      {"({penaltyCards: 2.9})", [](auto& r) { r.PenaltyCards = 2; }},
      {"({penaltyCards: -1.5})", [](auto& r) { r.PenaltyCards = -1; }},
      {"({penaltyCards: -3})", [](auto& r) { r.PenaltyCards = -3; }},
      {"({penaltyCards: 'abc'})", [](auto& r) { r.PenaltyCards = 0; }},
      {"({penaltyCards: NaN})", [](auto& r) { r.PenaltyCards = 0; }},
      {"({penaltyCards: null})", [](auto&) {}},
      {"({penaltyCards: undefined})", [](auto&) {}},
      {"({penaltyCards: true})", [](auto& r) { r.PenaltyCards = 1; }},
      {"({penaltyCards: false})", [](auto& r) { r.PenaltyCards = 0; }},
      {"({penaltyCards: [7]})", [](auto& r) { r.PenaltyCards = 7; }},
      {"({penaltyCards: '  12  '})", [](auto& r) { r.PenaltyCards = 12; }},
      {"({penaltyCards: 1e300})", [=](auto& r) { r.PenaltyCards = kMax; }},
      {"({penaltyCards: -Infinity})", [=](auto& r) { r.PenaltyCards = kMin; }},
      {"({penaltyCards: 2 ** 62})",
       [](auto& r) { r.PenaltyCards = int64_t{1} << 62; }},
      {"({penaltyCards: {valueOf() { return 6; }}})",
       [](auto& r) { r.PenaltyCards = 6; }},
      // the ends of the range, exactly at and just inside them
      {"({penaltyCards: 2 ** 63})", [=](auto& r) { r.PenaltyCards = kMax; }},
      {"({penaltyCards: 2 ** 63 - 1024})",
       [](auto& r) { r.PenaltyCards = 9223372036854774784; }},
      {"({penaltyCards: -(2 ** 63)})", [=](auto& r) { r.PenaltyCards = kMin; }},
      {"({penaltyCards: -0.9})", [](auto& r) { r.PenaltyCards = 0; }},
      // ECMAScript ToNumber, not a C parser
      {"({penaltyCards: '0x10'})", [](auto& r) { r.PenaltyCards = 16; }},
      {"({penaltyCards: '1e3'})", [](auto& r) { r.PenaltyCards = 1000; }},
      {"({penaltyCards: ' '})", [](auto& r) { r.PenaltyCards = 0; }},
      {"({penaltyCards: '3abc'})", [](auto& r) { r.PenaltyCards = 0; }},
      {"({penaltyCards: [1, 2]})", [](auto& r) { r.PenaltyCards = 0; }},
      {"({penaltyCards: 'Infinity'})", [=](auto& r) { r.PenaltyCards = kMax; }},
      // truthiness
      {"({skipNext: 'false', extraTurn: 'false'})",
       [](auto& r) { r.ExtraTurn = true; }},
      {"({skipNext: 0})", [](auto& r) { r.SkipNext = false; }},
      {"({skipNext: ''})", [](auto& r) { r.SkipNext = false; }},
      {"({skipNext: null})", [](auto&) {}},
      {"({instantWin: 1, extraTurn: 'x'})",
       [](auto& r) { r.InstantWin = r.ExtraTurn = true; }},
      {"({instantWin: 0, extraTurn: NaN})", [](auto&) {}},
      // activeSuit: string form, not checked against suit names
      {"({activeSuit: ''})", [](auto&) {}},
      {"({activeSuit: 'undefined'})", [](auto&) {}},
      {"({activeSuit: []})", [](auto&) {}},
      {"({activeSuit: 'purple'})", [](auto& r) { r.ActiveSuit = "purple"; }},
      {"({activeSuit: 5})", [](auto& r) { r.ActiveSuit = "5"; }},
      {"({activeSuit: false})", [](auto& r) { r.ActiveSuit = "false"; }},
      {"({activeSuit: null})", [](auto&) {}},
      {"({activeSuit: {toString() { return 'clubs'; }}})",
       [](auto& r) { r.ActiveSuit = "clubs"; }},
      // reverseDir: presence is recorded separately
      {"({reverseDir: false})", [](auto& r) { r.SetReverseDir = true; }},
      {"({reverseDir: 1})",
       [](auto& r) { r.SetReverseDir = r.ReverseDir = true; }},
      {"({reverseDir: null})", [](auto&) {}},
      // choices
      {"({choicePrompt: 'Pick'})", [](auto& r) { r.ChoicePrompt = "Pick"; }},
      {"({choicePrompt: 12})", [](auto& r) { r.ChoicePrompt = "12"; }},
      {"({choicePrompt: ''})", [](auto&) {}},
      {"({choicePrompt: null})", [](auto&) {}},
      {"({choicePrompt: {}})",
       [](auto& r) { r.ChoicePrompt = "[object Object]"; }},
      {"({choiceOptions: ['a', null, 'b']})",
       [](auto& r) { r.ChoiceOptions = {"a"}; }},
      {"({choiceOptions: 'abc'})",
       [](auto& r) {
         // A string can be indexed like an array. Index 3 gives undefined, which ends the list.
         r.ChoiceOptions = {"a", "b", "c"};
       }},
      {"({choiceOptions: 5})", [](auto&) {}},
      {"({choiceOptions: []})", [](auto&) {}},
      {"({choiceOptions: [undefined, 'a']})", [](auto&) {}},
      {"({choiceOptions: [1, {}]})",
       [](auto& r) {
         r.ChoiceOptions = {"1", "[object Object]"};
       }},
      {"({choiceOptions: {0: 'x', 1: 'y', length: 0}})",
       [](auto& r) {
         // The length of 0 is not consulted: options are read from index 0 upwards until one is
         // null or undefined. This is also why ['a', null, 'b'] yields just "a", and it differs
         // from card lists, which go by length.
         r.ChoiceOptions = {"x", "y"};
       }},
      // indices: converted, not validated
      {"({discardIndex: '2'})",
       [](auto& r) {
         r.SetDiscardIdx = true;
         r.DiscardIdx = 2;
       }},
      {"({discardIndex: 0})", [](auto& r) { r.SetDiscardIdx = true; }},
      {"({discardIndex: -4})",
       [](auto& r) {
         r.SetDiscardIdx = true;
         r.DiscardIdx = -4;
       }},
      {"({discardIndex: null})", [](auto&) {}},
      {"({currentPlayerIndex: 1.7})",
       [](auto& r) {
         // 1.7 is truncated to 1. In the next row 'x' turns into NaN and then 0, yet the flag is
         // still set, because the property was present.
         r.SetCurrentPlayer = true;
         r.CurrentPlayer = 1;
       }},
      {"({currentPlayerIndex: 'x'})",
       [](auto& r) { r.SetCurrentPlayer = true; }},
      // card lists
      {"({deck: []})", [](auto& r) { r.SetDeck = true; }},
      {"({deck: [H, {suit: 'clubs', value: 7}]})",
       [&](auto& r) {
         // The second card gives its value as the number 7 and is accepted, so the fields are
         // turned into strings before they are compared with the known names. Those names are
         // case-sensitive: 'Hearts' is refused further down.
         r.SetDeck = true;
         r.Deck = {h7, c7};
       }},
      {"({deck: [H, H, H, H, H]})",
       [&](auto& r) {
         // Five equal cards are taken as they are: reading a list checks each card by itself and
         // not whether the deck makes sense.
         r.SetDeck = true;
         r.Deck = {h7, h7, h7, h7, h7};
       }},
      {"({deck: {length: 1, 0: H}})",
       [&](auto& r) {
         // Anything with a usable length will do; it need not be an array.
         r.SetDeck = true;
         r.Deck = {h7};
       }},
      {"({deck: {length: '2', 0: H, 1: H}})",
       [&](auto& r) {
         r.SetDeck = true;
         r.Deck = {h7, h7};
       }},
      {"({deck: {length: 1.9, 0: H, 1: 'junk'}})",
       [&](auto& r) {
         // The length 1.9 is truncated to 1, so the junk at index 1 lies outside the list. Inside
         // it, one bad card makes the whole list count as not given, as [H, null] shows.
         r.SetDeck = true;
         r.Deck = {h7};
       }},
      {"({deck: [Object.create(H)]})",
       [&](auto& r) {
         r.SetDeck = true;
         r.Deck = {h7};
       }},
      {"({deck: [{suit: 'Hearts', value: '7'}]})", [](auto&) {}},
      {"({deck: [{suit: 'hearts', value: 'seven'}]})", [](auto&) {}},
      {"({deck: [{suit: 'hearts'}]})", [](auto&) {}},
      {"({deck: [H, null]})", [](auto&) {}},
      {"({deck: [H, , H]})", [](auto&) {}},
      {"({deck: [H, undefined]})", [](auto&) {}},
      {"({deck: 'x'})", [](auto&) {}},
      {"({deck: 5})", [](auto&) {}},
      {"({deck: {}})", [](auto&) {}},
      {"({deck: {length: null}})", [](auto&) {}},
      {"({deck: {length: -1}})", [](auto&) {}},
      {"({deck: {length: 1e9}})", [](auto&) {}},
      {"({deck: {length: 1025}})", [](auto&) {}},
      {"({deck: new Array(1024).fill(H)})",
       [&](auto& r) {
         // 1024 entries is the longest list accepted. One more and the list is refused as a whole,
         // not shortened, so a deck cannot lose cards silently.
         r.SetDeck = true;
         r.Deck.assign(1024, h7);
       }},
      {"({deck: new Array(1025).fill(H)})", [](auto&) {}},
      {"({discardPile: [H], playedPile: [{suit: 'spades', value: 'ace'}]})",
       [&](auto& r) {
         // discardPile and playedPile set the same field. When both are valid playedPile wins,
         // being read second.
         r.SetDiscardPile = true;
         r.DiscardPile = {sa};
       }},
      {"({discardPile: [H], playedPile: ['bad']})",
       [&](auto& r) {
         // A bad playedPile is passed over and leaves the valid discardPile standing; the next row
         // shows the same the other way round.
         r.SetDiscardPile = true;
         r.DiscardPile = {h7};
       }},
      {"({discardPile: 'bad', playedPile: [H]})",
       [&](auto& r) {
         r.SetDiscardPile = true;
         r.DiscardPile = {h7};
       }},
      {"({discardPile: [], playedPile: null})",
       [&](auto& r) { r.SetDiscardPile = true; }},
      {"({playerHands: [[H], 'x']})", [](auto&) {}},
      {"({playerHands: [[H], [null]]})", [](auto&) {}},
      {"({playerHands: []})", [](auto& r) { r.SetPlayerHands = true; }},
      {"({playerHands: [[H], []]})",
       [&](auto& r) {
         // An empty hand inside the list is valid. The list stands or falls as one: [[H], 'x']
         // changes no hand at all, not even the first.
         r.SetPlayerHands = true;
         r.PlayerHands = {{h7}, {}};
       }},
      {"({playerHands: {length: 1025}})", [](auto&) {}},
      // ordinary reads: inherited properties and getters count
      {"Object.create({penaltyCards: 4})", [](auto& r) { r.PenaltyCards = 4; }},
      {"({get extraTurn() { return 1; }})",
       [](auto& r) { r.ExtraTurn = true; }},
  };
  for (const Case& c : cases) {
    auto probe =
        mustCompile(std::string("var H = { suit: 'hearts', value: '7' };\n"
                                "function canPlay() { return true; }\n"
                                "function onPlayed() { return ") +
                    c.expr + "; }\n");
    ASSERT_TRUE(probe) << c.expr;
    auto [res, st] = probe->OnPlayed({h7}, effectState());
    EXPECT_TRUE(st.ok()) << c.expr << ": " << st.message();
    // The row's function edits the defaults, so an empty one demands that nothing changed at all.
    OnPlayedResult want = effectDefaults();
    c.want(want);
    EXPECT_EQ(describe(res), describe(want)) << "returned: " << c.expr;
  }
}

// The proxy logs each key it is asked for and answers undefined, so the log shows the order and
// that no property is read twice. The order can be observed by scripts, since a getter may run
// code that affects later reads, and it decides which of discardPile and playedPile wins.
TEST(ParseResult, ReadsPropertiesInOrder) {
  auto rt = mustCompile(R"js(
    var log = [];
    function canPlay() { return true; }
    function onPlayed() {
      return new Proxy({}, { get(target, key) { log.push(String(key)); return undefined; } });
    }
    function onChoice() { return { choicePrompt: log.join(",") }; }
  )js");
  ASSERT_TRUE(rt);
  auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, effectState());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(describe(res), describe(effectDefaults()));
  // onChoice returns a plain object, so reading this second result adds nothing to the log.
  auto [log, st2] = rt->OnChoice("x", effectState());
  ASSERT_TRUE(st2.ok()) << st2.message();
  EXPECT_EQ(log.ChoicePrompt,
            "penaltyCards,skipNext,activeSuit,instantWin,extraTurn,reverseDir,"
            "choicePrompt,choiceOptions,discardIndex,playerHands,discardPile,"
            "playedPile,deck,currentPlayerIndex");
}

// Reading is all or nothing once script code throws: in the first row penaltyCards 9 has been read
// before the getter of extraTurn fails, yet the result holds the default 5. A value of the wrong
// shape is ignored, but a conversion that throws, as for a symbol or a BigInt, is an error.
TEST(ParseResult, ExceptionWhileReadingGivesDefaultsAndTheError) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"({penaltyCards: 9, get extraTurn() { throw new Error('getter'); }})",
       "Error: getter"},
      {"({activeSuit: {toString() { throw 'no string'; }}})", "no string"},
      {"({penaltyCards: {valueOf() { throw new TypeError('no number'); }}})",
       "TypeError: no number"},
      {"({deck: {get length() { throw 'no length'; }}})", "no length"},
      {"({deck: [{suit: 'hearts', get value() { throw 'no value'; }}]})",
       "no value"},
      {"({choiceOptions: [{toString() { throw 'bad option'; }}]})",
       "bad option"},
      {"({penaltyCards: Symbol('s')})", "TypeError"},
      {"({activeSuit: Symbol('s')})", "TypeError"},
      {"({penaltyCards: 10n})", "TypeError"},
  };
  for (const Case& c : cases) {
    auto rt = mustCompile(std::string("function canPlay() { return true; }\n"
                                      "function onPlayed() { return ") +
                          c.expr + "; }\n");
    ASSERT_TRUE(rt) << c.expr;
    auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, effectState());
    // Only the beginning is compared, so the rows that say just "TypeError" do not depend on the
    // engine's wording.
    EXPECT_EQ(st.message().rfind(c.want, 0), 0u)
        << c.expr << ": " << st.message();
    EXPECT_EQ(describe(res), describe(effectDefaults())) << c.expr;
  }
}

// The proxy has an answer for every index, so the undefined that normally ends the options never
// comes. The count has to stop the loop: indices 0 to 15 are kept, and the status stays ok.
TEST(ParseResult, EndlessChoiceOptionsAreCutAtSixteen) {
  auto rt = mustCompile(R"js(
    function canPlay() { return true; }
    function onPlayed() {
      return { choiceOptions: new Proxy({}, { get(t, key) { return "o" + String(key); } }) };
    }
  )js");
  ASSERT_TRUE(rt);
  auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, effectState());
  ASSERT_TRUE(st.ok()) << st.message();
  // Fatal on purpose, as front and back may not be called on an empty vector.
  ASSERT_EQ(res.ChoiceOptions.size(), 16u);
  EXPECT_EQ(res.ChoiceOptions.front(), "o0");
  EXPECT_EQ(res.ChoiceOptions.back(), "o15");
}

// Texts are cut to what a player can read, in UTF-16 units and never
// inside a pair; a string too big to copy within the call's memory budget
// fails the call instead of being copied.
TEST(ParseResult, LongTextsAreCutBeforeTheyAreCopied) {
  // Each é is one UTF-16 unit but two bytes in UTF-8, so the 500 units kept come to 1000 bytes. A
  // limit counted in bytes would leave 250 letters and fail the row.
  std::string e500;
  for (int i = 0; i < 500; ++i) e500 += "é";
  const std::string kTooBig = "script exceeded memory limit";
  struct Case {
    const char* name;
    const char* effects;  // the object onPlayed returns
    std::string want_prompt;
    std::vector<std::string> want_options;
    std::string want_suit;  // effectState's suit when not set
    // Empty for success. Where an error is expected, the other columns hold the defaults, because
    // a failed read drops the effects.
    std::string want_error;
  } cases[] = {
      {"long prompt, a rope",
       "{choicePrompt: 'é'.repeat(600000)}",
       e500,
       {},
       "hearts",
       ""},
      {"prompt cut before a pair",
       "{choicePrompt: 'x'.repeat(499) + '😀z'}",
       std::string(499, 'x'),
       {},
       "hearts",
       ""},
      {"long options",
       "{choiceOptions: ['y'.repeat(150), 'ok']}",
       "",
       {std::string(100, 'y'), "ok"},
       "hearts",
       ""},
      {"long suit",
       "{activeSuit: 's'.repeat(200)}",
       "",
       {},
       std::string(100, 's'),
       ""},
      {"huge prompt",
       "{choicePrompt: 'x'.repeat(2**30 - 2)}",
       "",
       {},
       "hearts",
       kTooBig},
      {"huge option",
       "{choiceOptions: ['\\u1234'.repeat(2**29)]}",
       "",
       {},
       "hearts",
       kTooBig},
      {"huge suit",
       "{activeSuit: '\\u1234'.repeat(2**30 - 2)}",
       "",
       {},
       "hearts",
       kTooBig},
  };
  for (const Case& c : cases) {
    // Huge values are refused by the allocation count, which sanitizer
    // builds do not have.
    if (c.want_error == kTooBig && !ScriptMemoryIsCountedForTesting()) continue;
    // Huge values are refused by the allocation count, which sanitizer
    // builds do not have.
    if (c.want_error == kTooBig && !ScriptMemoryIsCountedForTesting()) continue;
    auto rt = mustCompile(std::string("function canPlay() { return true; }\n"
                                      "function onPlayed() { return ") +
                          c.effects + "; }");
    ASSERT_TRUE(rt) << c.name;
    auto [res, st] = rt->OnPlayed({{"hearts", "7"}}, effectState());
    EXPECT_EQ(st.message(), c.want_error) << c.name;
    // In the row with the pair, the emoji takes units 499 and 500, counting from 0. A cut at 500
    // would keep its first half alone, so the text ends after the 499 letters before it.
    EXPECT_EQ(res.ChoicePrompt, c.want_prompt) << c.name;
    EXPECT_EQ(res.ChoiceOptions, c.want_options) << c.name;
    EXPECT_EQ(res.ActiveSuit, c.want_suit) << c.name;
  }
}

// A thrown text keeps 1000 units, twice what a prompt may have, whether it was thrown as a string
// or made by the object's toString. One too big to copy within the memory budget is replaced by
// the memory error, so the script's own text is lost.
TEST(ParseResult, ThrownTextsAreCut) {
  struct Case {
    const char* thrown;
    std::string want;
  } cases[] = {
      {"'t'.repeat(5000)", std::string(1000, 't')},
      {"'\\u1234'.repeat(2**30 - 2)", "script exceeded memory limit"},
      {"{ toString() { return 'u'.repeat(3000); } }", std::string(1000, 'u')},
  };
  for (const Case& c : cases) {
    if (c.want == "script exceeded memory limit" &&
        !ScriptMemoryIsCountedForTesting()) {
      continue;  // see above
    }
    auto rt = mustCompile(std::string("function canPlay() { throw ") +
                          c.thrown + "; }\nfunction onPlayed() { return {}; }");
    ASSERT_TRUE(rt) << c.thrown;
    auto [ok, st] =
        rt->CanPlay({{"hearts", "7"}}, {"hearts", "9"}, baseState());
    EXPECT_FALSE(ok) << c.thrown;
    EXPECT_EQ(st.message(), c.want) << c.thrown;
  }
}

// ---- Bounds ----

// Lifts the time bound for a test of another bound, which would otherwise
// race against it on a slow or busy machine.
class LiftedTimeLimit {
 public:
  // The setter hands back the limit it replaces, and the destructor restores that one rather than
  // a fixed default, so nested uses unwind correctly. Copying is ruled out because a second
  // destructor would restore the limit again at the wrong time.
  LiftedTimeLimit()
      : previous_(SetScriptTimeLimitForTesting(std::chrono::seconds(20))) {}
  ~LiftedTimeLimit() { (void)SetScriptTimeLimitForTesting(previous_); }
  LiftedTimeLimit(const LiftedTimeLimit&) = delete;
  LiftedTimeLimit& operator=(const LiftedTimeLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// A cut-off call is charged to its runtime's share of the thread for all
// the real time it took, its collection and any time a busy machine took
// the thread away included: two in a row could empty the share there and
// throttle the call that shows the runtime goes on. The share has tests of
// its own; here the thread is a task's own, where it does not apply.
TEST(Bounds, EndlessLoopsAreCutOffAndTheRuntimeGoesOn) {
  ScriptThreadOfOneTask unshared;
  // Loading a script is bounded like a call, so a loop at the top level yields an error with the
  // compile prefix and no runtime.
  auto top = NewScriptRuntime("for (;;) {}");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().message(),
            "script compile error: script timed out after 100 ms");

  auto rt = mustCompile(R"js(
    var calls = 0;
    function canPlay(cards) { calls++; while (cards[0].value === "7") {} return calls; }
    function onPlayed() { return { penaltyCards: 3, get skipNext() { for (;;) {} } }; }
  )js");
  ASSERT_TRUE(rt);
  Card top_card{"hearts", "9"};
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, top_card, baseState());
  EXPECT_FALSE(ok);
  EXPECT_EQ(st.message(), "script timed out after 100 ms");
  // The eight skips the loop, and the call returns the counter, which is above 0. The cut-off call
  // before it has not used up the runtime.
  auto [ok2, st2] = rt->CanPlay({{"hearts", "8"}}, top_card, baseState());
  EXPECT_TRUE(st2.ok()) << st2.message();
  EXPECT_TRUE(ok2);

  // Reading the result is bounded too.
  auto [res, st3] = rt->OnPlayed({{"hearts", "8"}}, effectState());
  // onPlayed itself returns at once; the loop sits in the getter of skipNext, which runs while the
  // result is read. penaltyCards 3 had been read by then and is given up for the default 5.
  EXPECT_EQ(st3.message(), "script timed out after 100 ms");
  EXPECT_EQ(describe(res), describe(effectDefaults()));
}

// Jobs count against the time of the call that queued them. again queues itself each time it runs,
// so the job queue never empties and only the time limit can end it.
TEST(Bounds, EndlessPromiseJobsAreCutOffAndNoneIsLeftOver) {
  ScriptThreadOfOneTask unshared;  // as above
  auto top =
      NewScriptRuntime("Promise.resolve().then(function () { for (;;) {} });");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().message(),
            "script compile error: script timed out after 100 ms");

  auto rt = mustCompile(R"js(
    var runs = 0;
    function again() { runs++; Promise.resolve().then(again); }
    function canPlay(cards) {
      if (cards[0].value === "7") again();
      if (cards[0].value === "8") { Promise.resolve().then(again); throw "thrown"; }
      return runs;
    }
    function onPlayed() { return {}; }
  )js");
  ASSERT_TRUE(rt);
  Card top_card{"hearts", "9"};
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, top_card, baseState());
  EXPECT_FALSE(ok);
  EXPECT_EQ(st.message(), "script timed out after 100 ms");
  auto [ok2, st2] = rt->CanPlay({{"hearts", "8"}}, top_card, baseState());
  // The job was queued before the throw. The call reports the thrown text, not a timeout, and the
  // job must not wait for the next call.
  EXPECT_EQ(st2.message(), "thrown");
  // Neither call left a job behind: one would run on here without end.
  auto [ok3, st3] = rt->CanPlay({{"hearts", "king"}}, top_card, baseState());
  EXPECT_TRUE(st3.ok()) << st3.message();
  // runs was counted up by the jobs of the first call, so a true answer shows that they did run
  // and that the script's globals outlived the cut-off.
  EXPECT_TRUE(ok3);
}

// Running out of stack is reported as an ordinary exception. Uncaught, it fails the call with the
// engine's text; caught, the script carries on and may answer. InternalError is the engine's own
// class, not one of standard ECMAScript.
TEST(Bounds, DeepRecursionIsACatchableError) {
  LiftedTimeLimit lifted;
  auto rt = mustCompile(R"js(
    function down(n) { return down(n + 1) + 1; }
    function canPlay(cards) {
      if (cards[0].value === "7") return down(0);
      try { down(0); } catch (e) { return e instanceof InternalError; }
      return false;
    }
    function onPlayed() { return {}; }
  )js");
  ASSERT_TRUE(rt);
  Card top{"hearts", "9"};
  auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, top, baseState());
  EXPECT_FALSE(ok);
  EXPECT_NE(st.message().find("too much recursion"), std::string::npos)
      << st.message();
  auto [caught, st2] = rt->CanPlay({{"hearts", "8"}}, top, baseState());
  EXPECT_TRUE(st2.ok()) << st2.message();
  EXPECT_TRUE(caught);

  // The same holds while a script is loading: it is refused with an error and the process goes on.
  auto at_top = NewScriptRuntime("(function f() { f(); })();");
  ASSERT_FALSE(at_top.ok());
  EXPECT_NE(at_top.error().message().find("too much recursion"),
            std::string::npos)
      << at_top.error().message();
}

// Most rows hold on to more and more memory until the budget for one call is spent. The last
// doubles a string instead: joining does not copy the text, so after some thirty passes it meets
// the engine's limit on string length first, which gives a different error.
TEST(Bounds, AllocationBombsFailTheCallOnly) {
  LiftedTimeLimit lifted;
  struct Case {
    const char* bomb;  // body of a loop that never ends by itself
    const char* want;
  } cases[] = {
      {"a.push(new Array(1e6));", "script exceeded memory limit"},
      {"a.push(new Array(1e5).fill(1));", "script exceeded memory limit"},
      {"a.push(new Float64Array(1 << 20).fill(1));",
       "script exceeded memory limit"},
      {"a.push(source.slice());", "script exceeded memory limit"},
      {"a.push(('ab'.repeat(1 << 22) + a.length).toUpperCase());",
       "script exceeded memory limit"},
      {"s += s;", "InternalError: allocation size overflow"},
  };
  // The bomb is pasted into the body of the endless loop. The value "7" sets it off, and any other
  // card returns true before the loop.
  for (const Case& c : cases) {
    auto rt = mustCompile(std::string(R"js(
      var source = new Uint8Array(1 << 20);
      function canPlay(cards) {
        if (cards[0].value !== "7") return true;
        var a = [], s = "x";
        for (;;) { )js") + c.bomb +
                          R"js( }
      }
      function onPlayed() { return {}; }
    )js");
    ASSERT_TRUE(rt) << c.bomb;
    Card top{"hearts", "king"};
    // Twice, so that the first bomb's garbage must have been reclaimed.
    for (int round = 0; round < 2; ++round) {
      auto [ok, st] = rt->CanPlay({{"hearts", "7"}}, top, baseState());
      EXPECT_FALSE(ok) << c.bomb;
      EXPECT_EQ(st.message(), c.want) << c.bomb;
      // The eight avoids the bomb, so an ok here means that the failed call left the runtime
      // usable.
      auto [ok2, st2] = rt->CanPlay({{"hearts", "8"}}, top, baseState());
      EXPECT_TRUE(st2.ok()) << "after " << c.bomb << ": " << st2.message();
      EXPECT_TRUE(ok2) << c.bomb;
    }
  }
}

// ---- Threads ----

// A server replaces a table's runtime with every new game; the realms of
// dropped runtimes must be reclaimed, or memory grows with every game
// played (about 22 KB each when they were not).
TEST(Lifecycle, DroppedRuntimesAreReclaimed) {
  // The second number in statm is the resident size in pages. Multiplying by the page size over
  // 1024 gives KB: with pages of 4096 bytes, 1000 pages are 4000 KB.
  auto rssKB = [] {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  };
  GameScriptState st;
  st.ActiveSuit = "hearts";
  st.PlayerCount = 2;
  st.HandCounts = {4, 4};
  st.Direction = 1;
  // Each pass drops its runtime at the end of the loop body, as a finished game would. The call to
  // onPlayed makes sure the script has really run and was not just compiled.
  auto churn = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto rt = NewScriptRuntime(std::string(StandardRulesScript));
      ASSERT_TRUE(rt.ok()) << rt.error().message();
      (*rt)->OnPlayed({{"hearts", "7"}}, st);
    }
  };
  churn(1000);  // warm up the engine and its caches
  long before = rssKB();
  // One reading can be high for a while: the collector's helper threads
  // give swept memory back after the main thread has moved on (later still
  // on a loaded machine), and up to a collection's worth of dropped realms
  // waits for the next one. A leak raises every reading, so the lowest of
  // the last few is compared: 8000 runtimes, read after 5000 to 8000.
  churn(5000);
  long lowest = rssKB();
  for (int i = 0; i < 3; ++i) {
    churn(1000);
    lowest = std::min(lowest, rssKB());
  }
  // The bound leaves wide room for noise and still catches a leak: at about 22 KB each, the 5000
  // runtimes dropped before the first reading would add some 110000 KB, against the 65536 allowed.
  long grown = lowest - before;
  EXPECT_LT(grown, 64 * 1024) << "RSS grew by " << grown << " KB";
}

// Using a runtime on the wrong thread, or making one on a thread without an engine, yields an
// error text and no script runs. The two errors differ, so a caller can tell a missing engine from
// a runtime that belongs elsewhere.
TEST(Threads, OtherThreadsGetAnErrorAndNeverTouchTheEngine) {
  auto rt = mustCompile(std::string(StandardRulesScript));
  ASSERT_TRUE(rt);
  std::string create_error, call_error, effect_error;
  // A thread without an engine of its own.
  std::thread other([&] {
    auto fresh = NewScriptRuntime(std::string(StandardRulesScript));
    create_error = fresh.ok() ? "created" : fresh.error().message();
    call_error = rt->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState())
                     .second.message();
    effect_error =
        rt->OnPlayed({{"hearts", "7"}}, baseState()).second.message();
  });
  // The strings are written on the other thread and read here without a lock; joining first is
  // what makes that sound.
  other.join();
  EXPECT_EQ(create_error, "no script engine on this thread");
  EXPECT_EQ(call_error, "script runtime used from another thread");
  EXPECT_EQ(effect_error, "script runtime used from another thread");

  // A runtime dropped on another thread is released later, here.
  std::thread dropper([moved = std::move(rt)]() mutable { moved.reset(); });
  // The runtime was moved into the thread's closure, so rt is null from here on and the last owner
  // let go on the wrong thread. Joining makes sure this has happened before the engine is used
  // again.
  dropper.join();
  // Making and calling another runtime shows that the engine still works after the foreign drop.
  // The seven of hearts follows the active hearts, so the standard rules allow it.
  auto again = mustCompile(std::string(StandardRulesScript));
  ASSERT_TRUE(again);
  EXPECT_TRUE(
      again->CanPlay({{"hearts", "7"}}, {"hearts", "8"}, baseState()).first);
}

}  // namespace
}  // namespace zelmo
