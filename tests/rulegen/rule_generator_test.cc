/*
 * Runs GenerateRule against a local fake of the model service and checks both the request that
 * goes out and what becomes of each kind of answer. A test first tells the fake how to behave
 * (answer, hold, or stall in mid-body), then makes the call, then reads the recorded request or
 * the request count. The key, model, address, time limit and size bound are environment variables,
 * so tests switch them with setenv before a call. The later tests need no network: they check the
 * fence stripping, the system prompt and the JSON form of the result directly.
 */
#include "rulegen/rule_generator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "support/fake_service_test.h"

namespace zelmo::rulegen {
namespace {

using testutil::ChatAnswer;
using testutil::FakeServiceTest;
using testutil::kTestKey;

// The escapes of "<", ">" and "&" and the key order are what the service
// and any proxy in between see, so the body is compared whole.
TEST_F(FakeServiceTest, SendsTheRequestByteForByte) {
  // The fake must have its answer before GenerateRule is called, as the call returns only when the
  // exchange is over.
  fake_.Answer(200, ChatAnswer(R"({"script":"function canPlay(){}"})"));
  GenerateRuleRequest req;
  // Script, name and rule together hold a line break, double quotes and the three characters "<",
  // ">" and "&", so each escape shows up in the body.
  req.CurrentScript =
      "function canPlay(c, t, s) {\n    return a < b && c > d;\n}";
  req.WinnerName = "Ann & \"Bo\"";
  req.RulePrompt = "Sevens <stack> & kings win";

  Result<GenerateRuleResponse> r = GenerateRule(req);
  ASSERT_TRUE(r.ok()) << r.error().message();

  // The prompt is escaped with the same writer and put into the expected text, so a change of its
  // wording does not break this test; the prompt has tests of its own below.
  std::string system;
  AppendJsonString(system, systemPrompt);
  const std::string want =
      R"({"max_tokens":1200,"messages":[{"content":)" + system +
      R"(,"role":"system"},{"content":"Current script:\n```javascript\n)"
      R"(function canPlay(c, t, s) {\n    return a \u003c b \u0026\u0026 c \u003e d;\n}\n```\n\n)"
      R"(New rule proposed by Ann \u0026 \"Bo\":\nSevens \u003cstack\u003e \u0026 kings win",)"
      R"("role":"user"}],"model":"openai/gpt-4o-mini",)"
      R"("response_format":{"type":"json_object"},"temperature":0.3})";
  testutil::RecordedRequest got = fake_.last();
  EXPECT_EQ(got.body, want);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/v1/chat/completions");
  EXPECT_EQ(got.Header("Authorization"), std::string("Bearer ") + kTestKey);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("HTTP-Referer"), std::string(refererURL));
  EXPECT_EQ(got.Header("X-Title"), "Zelmo");
  // The length counts the bytes after escaping, where "<" takes six.
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(want.size()));
}

// A repair round adds one paragraph after the proposal; with either key
// missing the request is the plain one, byte for byte.
TEST_F(FakeServiceTest, RepairParagraphOnlyWithPreviousScriptAndFeedback) {
  fake_.Answer(200, ChatAnswer(R"({"script":"function canPlay(){}"})"));
  // The fields are the current script, the rule, the winner's name, the previous script and the
  // feedback, in that order.
  const GenerateRuleRequest plain{"S <1>", "Kings win", "Ann", "", ""};
  ASSERT_TRUE(GenerateRule(plain).ok());
  // Kept as a copy, since last() moves on with each further request.
  const std::string plainBody = fake_.last().body;
  EXPECT_EQ(plainBody,
            buildRequestBody("openai/gpt-4o-mini",
                             "Current script:\n```javascript\nS <1>\n```\n\n"
                             "New rule proposed by Ann:\nKings win"));

  // Only the row with both the previous script and the feedback may change the request; one alone
  // tells the model too little, and the body must equal plainBody.
  struct Case {
    const char* name;
    std::string previous, feedback;
    bool repair;
  };
  const Case cases[] = {
      {"neither", "", "", false},
      {"script only", "function canPlay(){}", "", false},
      {"feedback only", "", "onPlayed threw 41 times.", false},
      {"both", "function canPlay(){ x< }", "3 of 200 games never ended.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateRuleRequest req = plain;
    req.PreviousScript = c.previous;
    req.Feedback = c.feedback;
    ASSERT_TRUE(GenerateRule(req).ok());
    if (!c.repair) {
      EXPECT_EQ(fake_.last().body, plainBody);
      continue;
    }
    const std::string wantMessage =
        "Current script:\n```javascript\nS <1>\n```\n\n"
        "New rule proposed by Ann:\nKings win\n\n"
        "A previous script for this rule failed when bots play-tested it:\n"
        "```javascript\nfunction canPlay(){ x< }\n```\n\n"
        "What the play-test found:\n3 of 200 games never ended.\n\n"
        "Return a corrected, complete script that implements the rule and "
        "fixes these problems.";
    // The message is compared by itself first, so a failure shows plain text before the escaped
    // body is compared.
    EXPECT_EQ(buildUserMessage(req), wantMessage);
    EXPECT_EQ(fake_.last().body,
              buildRequestBody("openai/gpt-4o-mini", wantMessage));
  }
}

// The variable is changed between calls within one process, so a model name read once and kept
// would fail from the third row on. An empty value counts as unset and gives the default.
TEST_F(FakeServiceTest, ModelComesFromTheEnvironmentAtEachCall) {
  struct Case {
    std::optional<std::string> env;  // nullopt: unset
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "openai/gpt-4o-mini"},
      {"", "openai/gpt-4o-mini"},
      {"anthropic/claude-3.5-haiku", "anthropic/claude-3.5-haiku"},
      {" spaced ", " spaced "},  // used without trimming
  };
  fake_.Answer(200, ChatAnswer(R"({"script":"x"})"));
  for (const Case& c : cases) {
    if (c.env) {
      setenv("OPENROUTER_MODEL", c.env->c_str(), 1);
    } else {
      unsetenv("OPENROUTER_MODEL");
    }
    // The name is checked twice, as modelName() gives it and as it arrives in the request, so both
    // must follow the environment.
    EXPECT_EQ(modelName(), c.want) << "env: " << c.env.value_or("(unset)");
    ASSERT_TRUE(GenerateRule({"s", "p", "w"}).ok());
    Result<boost::json::value> body = ParseJson(fake_.last().body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->at("model").as_string(), c.want)
        << "env: " << c.env.value_or("(unset)");
  }
}

// An unset key and an empty one are the same case. The count at the end shows that the check comes
// before any connection is made.
TEST_F(FakeServiceTest, MissingKeySendsNothing) {
  for (bool set_empty : {false, true}) {
    if (set_empty) {
      setenv("OPENROUTER_API_KEY", "", 1);
    } else {
      unsetenv("OPENROUTER_API_KEY");
    }
    Result<GenerateRuleResponse> r = GenerateRule({"s", "p", "w"});
    ASSERT_FALSE(r.ok()) << "empty key set: " << set_empty;
    EXPECT_EQ(r.error().message(),
              "OPENROUTER_API_KEY environment variable is not set");
  }
  EXPECT_EQ(fake_.requests(), 0);
}

TEST_F(FakeServiceTest, KeyIsSentWithoutTrimming) {
  setenv("OPENROUTER_API_KEY", " key with spaces", 1);
  fake_.Answer(200, ChatAnswer(R"({"script":"x"})"));
  ASSERT_TRUE(GenerateRule({"s", "p", "w"}).ok());
  // The fake trims header values as HTTP parsers do; the raw value shows in
  // the double space after "Bearer".
  EXPECT_EQ(fake_.last().Header("Authorization"), "Bearer  key with spaces");
}

// One answer of the service and its outcome. A row sets either want, for success, or error, for
// failure; want decides which of the two AnswerHandling compares.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  // Success: the expected record. Failure: the error's exact text, or its
  // prefix and suffix when the middle is a library's wording.
  std::optional<GenerateRuleResponse> want;
  std::string error;
  std::string error_suffix;
  // When set, the message must start with error, end with error_suffix and have something in
  // between; otherwise it must equal error.
  bool error_is_prefix = false;
};

// The rows follow the stages of reading an answer. The outer body must decode ("decode response:
// "), must not carry an error object ("OpenRouter: ") and must have a choice; then the content
// inside is stripped of its fence and parsed ("parse LLM output: "), and it must be a refusal or
// hold a script. The HTTP status has no say: a 500 with a good body is accepted.
std::vector<AnswerCase> AnswerCases() {
  // Only the json tag is dropped with a fence, so the word "javascript" stays in front of the
  // object and the parse fails. The error quotes the answer as it came, with its fence.
  const std::string js_fenced =
      "```javascript\n{\"script\":\"function canPlay(){}\"}\n```";
  const std::string accepted =
      R"({"rejected":false,"script":"function canPlay(){return true;}","description":"Kings win"})";
  // The record's order is rejected, reason, script, description, which differs from the order of
  // the keys in the JSON above.
  GenerateRuleResponse accepted_rec{
      false, "", "function canPlay(){return true;}", "Kings win"};
  GenerateRuleResponse default_refusal{
      true, "The AI was unable to implement this rule.", "", ""};
  // A script that does not compile is still a success here, since GenerateRule checks only that
  // the script is not blank.
  return {
      {"accepted", 200, ChatAnswer(accepted), accepted_rec, "", ""},
      {"status code not looked at", 500, ChatAnswer(accepted), accepted_rec, "",
       ""},
      {"json-tagged fence", 200, ChatAnswer("```json\n" + accepted + "\n```"),
       accepted_rec, "", ""},
      {"untagged fence", 200, ChatAnswer("```\n" + accepted + "\n```"),
       accepted_rec, "", ""},
      {"fence with prose around", 200,
       ChatAnswer("Here is the rule:\n```json\n" + accepted +
                  "\n```\nHave fun!"),
       accepted_rec, "", ""},
      {"javascript-tagged fence", 200, ChatAnswer(js_fenced), std::nullopt,
       "parse LLM output: ", " (raw: " + js_fenced + ")", true},
      {"answer not an object", 200, ChatAnswer(R"(["script"])"), std::nullopt,
       "parse LLM output: ", R"( (raw: ["script"]))", true},
      {"answer field of the wrong type", 200,
       ChatAnswer(R"({"rejected":"yes","script":"x"})"), std::nullopt,
       "parse LLM output: ", R"( (raw: {"rejected":"yes","script":"x"}))",
       true},
      {"script that does not compile", 200,
       ChatAnswer(R"({"script":"function canPlay( {"})"),
       GenerateRuleResponse{false, "", "function canPlay( {", ""}, "", ""},
      {"capital-S Script", 200, ChatAnswer(R"({"Script":"var x = 1;"})"),
       GenerateRuleResponse{false, "", "var x = 1;", ""}, "", ""},
      {"refusal with reason and extras", 200,
       ChatAnswer(
           R"({"rejected":true,"reason":"Too vague","description":"d","script":"s"})"),
       GenerateRuleResponse{true, "Too vague", "s", "d"}, "", ""},
      {"refusal without reason", 200, ChatAnswer(R"({"rejected":true})"),
       default_refusal, "", ""},
      {"refusal with blank reason", 200,
       ChatAnswer("{\"rejected\":true,\"reason\":\"  \\t\\n \\u00a0\"}"),
       default_refusal, "", ""},
      {"blank script", 200, ChatAnswer(R"({"rejected":false,"script":"  \n"})"),
       std::nullopt, "LLM returned empty script", ""},
      {"no script", 200, ChatAnswer(R"({"description":"d"})"), std::nullopt,
       "LLM returned empty script", ""},
      {"error object, 401", 401,
       R"({"error":{"message":"No auth credentials found","code":401}})",
       std::nullopt, "OpenRouter: No auth credentials found", ""},
      {"error object, 500", 500,
       R"({"error":{"message":"Internal Server Error","code":500}})",
       std::nullopt, "OpenRouter: Internal Server Error", ""},
      {"error object without message", 500, R"({"error":{"code":500}})",
       std::nullopt, "OpenRouter: ", ""},
      {"error beats choices", 200,
       R"({"choices":[{"message":{"content":"{\"script\":\"x\"}"}}],"error":{"message":"quota exceeded"}})",
       std::nullopt, "OpenRouter: quota exceeded", ""},
      {"error null is no error", 200,
       R"({"error":null,"choices":[{"message":{"content":"{\"script\":\"x\"}"}}]})",
       GenerateRuleResponse{false, "", "x", ""}, "", ""},
      {"choices empty", 200, R"({"choices":[]})", std::nullopt,
       "empty response from OpenRouter", ""},
      {"choices missing", 200, R"({"id":"gen-1"})", std::nullopt,
       "empty response from OpenRouter", ""},
      {"only the first JSON value is read", 200,
       ChatAnswer(accepted) + "\n<html>trailing</html>", accepted_rec, "", ""},
      {"HTML body", 502, "<html><body>Bad Gateway</body></html>", std::nullopt,
       "decode response: ", "", true},
      {"empty body", 502, "", std::nullopt, "decode response: ", "", true},
      {"choices not an array", 200, R"({"choices":"none"})", std::nullopt,
       "decode response: ", "", true},
      {"content not a string", 200,
       R"({"choices":[{"message":{"content":5}}]})", std::nullopt,
       "decode response: ", "", true},
      {"error not an object", 500, R"({"error":"boom"})", std::nullopt,
       "decode response: ", "", true},
      {"body an array", 200, R"([1,2])", std::nullopt, "decode response: ", "",
       true},
  };
}

TEST_F(FakeServiceTest, AnswerHandling) {
  // The fake is given a new answer for each row, and the request stays the same, so the outcome
  // depends on the answer alone.
  for (const AnswerCase& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    fake_.Answer(c.status, c.body);
    Result<GenerateRuleResponse> r =
        GenerateRule({"function canPlay(){}", "kings win", "Ann"});
    // All four fields are compared, so a refusal must also keep the script and description sent
    // along with it.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Rejected, c.want->Rejected);
      EXPECT_EQ(r->Reason, c.want->Reason);
      EXPECT_EQ(r->Script, c.want->Script);
      EXPECT_EQ(r->Description, c.want->Description);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    if (c.error_is_prefix) {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(msg.rfind(c.error, 0), 0u) << "error: " << msg;
      // Strictly longer than prefix and suffix together, so a cause must stand between them: for
      // the answer ["script"] that is the text between "parse LLM output: " and " (raw:
      // ["script"])".
      EXPECT_GT(msg.size(), c.error.size() + c.error_suffix.size())
          << "no cause after the prefix: " << msg;
      // The size is tested first because the subtraction is unsigned: a message shorter than the
      // suffix would wrap around and make compare throw. An empty suffix matches any message.
      EXPECT_TRUE(msg.size() >= c.error_suffix.size() &&
                  msg.compare(msg.size() - c.error_suffix.size(),
                              c.error_suffix.size(), c.error_suffix) == 0)
          << "error: " << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    // No error text may carry the key, whichever stage it comes from.
    EXPECT_EQ(msg.find(kTestKey), std::string::npos);
  }
}

// A port on loopback that nothing listens on.
int ClosedPort() {
  // The port in addr is zero, so bind lets the system pick a free one and getsockname reads back
  // which. As listen is never called and the socket is closed again, a connection to that port is
  // refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The port is held in network byte order and has to be turned round before it goes into a URL.
  return ntohs(addr.sin_port);
}

// The failures here happen before any answer arrives. Those met while making the request share one
// prefix; an address that cannot be parsed has its own.
TEST_F(FakeServiceTest, TransportFailures) {
  struct Case {
    const char* name;
    std::string url;  // empty: the fake, which never answers
    std::string want_prefix;
  };
  const Case cases[] = {
      {"time-out", "", "OpenRouter request failed: "},
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(ClosedPort()) +
           "/api/v1/chat/completions",
       "OpenRouter request failed: "},
      {"unsupported scheme", "ftp://127.0.0.1/api/v1/chat/completions",
       "OpenRouter request failed: "},
      {"unparsable address", "http://[::1/x", "parse URL: "},
  };
  // The fake takes the request and gives no answer, so the first row can end only by the time
  // limit, set to 200 ms to keep the test short.
  fake_.Hold();
  setenv("ZELMO_LLM_TIMEOUT_MS", "200", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without an address must stay first: the later ones overwrite OPENROUTER_URL, and the
    // loop does not set it back.
    if (!c.url.empty()) setenv("OPENROUTER_URL", c.url.c_str(), 1);
    Result<GenerateRuleResponse> r = GenerateRule({"s", "p", "w"});
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << "error: " << msg;
    // Some cause must follow the prefix.
    EXPECT_GT(msg.size(), c.want_prefix.size()) << "error: " << msg;
    EXPECT_EQ(msg.find(kTestKey), std::string::npos);
  }
  // Of the four rows only the time-out one reaches the fake.
  EXPECT_EQ(fake_.requests(), 1);  // the held one
}

// Once the headers are in, a broken body is the reader's problem: it is
// reported as a decode failure, unless a whole first value had arrived.
TEST_F(FakeServiceTest, TimeOutWhileReadingTheBody) {
  setenv("ZELMO_LLM_TIMEOUT_MS", "200", 1);
  const std::string complete = ChatAnswer(R"({"script":"x"})");
  struct Case {
    const char* name;
    std::string partial;
    std::optional<std::string> want_script;  // nullopt: an error
  };
  // The first row stops after 20 characters, inside the outer object. The second sends the whole
  // object and a space, so the value is known to be complete although the body is not.
  const Case cases[] = {
      {"value cut off", complete.substr(0, 20), std::nullopt},
      {"value complete", complete + " ", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size given is 100 more than the whole answer, so both partial bodies fall short of it
    // and the reader goes on waiting until the time limit.
    fake_.AnswerThenStall(200, c.partial, complete.size() + 100);
    Result<GenerateRuleResponse> r = GenerateRule({"s", "p", "w"});
    if (c.want_script) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Script, *c.want_script);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind("decode response: ", 0), 0u) << "error: " << msg;
    // The cause of the broken body must be named, not just that the JSON ended early.
    EXPECT_NE(msg.find("timed out"), std::string::npos) << "error: " << msg;
  }
}

// A model's long answer reaches the log and the browser cut: once the
// whole of a 7.5 MB non-JSON answer was quoted in the error.
TEST_F(FakeServiceTest, LongAnswersAreCutBeforeTheyAreQuoted) {
  // How a cut text is quoted: its first kMaxQuotedBytes bytes, an ellipsis and, in brackets, the
  // full length, as in "… (500000 bytes)".
  const std::string cut = std::string(kMaxQuotedBytes, 'x') + "… (";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_prefix, want_suffix;
  };
  // The first answer is refused for its size before it is parsed, so nothing of it is quoted. The
  // other two are within the bound and are cut only when they are quoted; the second closing
  // bracket in the middle row ends "(raw: ".
  const Case cases[] = {
      {"answer over the bound", 200, ChatAnswer(std::string(7500000, 'x')),
       "decode response: response body too large", ""},
      {"long non-JSON content", 200, ChatAnswer(std::string(500000, 'x')),
       "parse LLM output: ", cut + "500000 bytes))"},
      {"long error message", 500,
       R"({"error":{"message":")" + std::string(500000, 'x') + "\"}}",
       "OpenRouter: " + cut, "500000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer(c.status, c.body);
    Result<GenerateRuleResponse> r = GenerateRule({"s", "p", "w"});
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    // The 200 bytes leave room for the prefix, the ellipsis and the length, so the message size
    // depends on the cut and not on the answer.
    EXPECT_LT(msg.size(), kMaxQuotedBytes + 200) << msg.substr(0, 100);
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg.substr(0, 100);
    // As in AnswerHandling, the size test keeps the unsigned subtraction from wrapping around.
    EXPECT_TRUE(msg.size() >= c.want_suffix.size() &&
                msg.compare(msg.size() - c.want_suffix.size(),
                            c.want_suffix.size(), c.want_suffix) == 0)
        << msg.substr(msg.size() > 100 ? msg.size() - 100 : 0);
  }
  // The bound is a setting: a smaller one refuses an ordinary answer.
  setenv("ZELMO_LLM_MAX_ANSWER_BYTES", "1K", 1);
  // The script alone has 2000 characters, which is over the 1K just set.
  fake_.Answer(200,
               ChatAnswer(R"({"script":")" + std::string(2000, 'x') + R"("})"));
  Result<GenerateRuleResponse> r = GenerateRule({"s", "p", "w"});
  // Unset before the checks, because a failing ASSERT leaves the test at once and would keep the
  // small bound for the tests after it.
  unsetenv("ZELMO_LLM_MAX_ANSWER_BYTES");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decode response: response body too large");
}

TEST_F(FakeServiceTest, KeyWithLineBreakIsRefusedWithoutShowingIt) {
  // A carriage return and line feed end a header line, so this key would add a second header to
  // the request.
  setenv("OPENROUTER_API_KEY", "secret\r\nX-Injected: 1", 1);
  Result<GenerateRuleResponse> r = GenerateRule({"s", "p", "w"});
  ASSERT_FALSE(r.ok());
  // The message names the header but not its value, and the count below shows that nothing was
  // sent.
  EXPECT_EQ(r.error().message(),
            "OpenRouter request failed: invalid header field value for "
            "\"Authorization\"");
  EXPECT_EQ(fake_.requests(), 0);
}

// The text inside the first closed fence is taken and trimmed, and what stands around it is
// dropped: "say", a fence with "  {"a":1}  " and "bye" give {"a":1}. Without a closing fence the
// input comes back as it was.
TEST(StripMarkdownFences, FirstFenceOrUnchanged) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```{\"a\":1}```", "{\"a\":1}"},
      {"say\n```\n  {\"a\":1}  \n```\nbye", "{\"a\":1}"},
      {"```json\nfirst\n```\n```json\nsecond\n```", "first"},
      // Only the lower-case json tag is dropped.
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"```javascript\nx\n```", "javascript\nx"},
      {"```json\nunclosed", "```json\nunclosed"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripMarkdownFences(c.in), c.want) << "input: " << c.in;
  }
}

// The prompt is the model's only view of the script contract; each of these
// names must reach it or generated scripts will not fit the engine.
TEST(SystemPrompt, NamesTheWholeContract) {
  // Some entries are whole phrases, so that a rule such as "exactly one card" is held to its
  // wording and not just to a name.
  const char* const kMust[] = {
      "\"Zelmo\"",
      "Crazy Eights",
      "NEW rule",
      "\"rejected\": false",
      "\"rejected\": true",
      "\"reason\"",
      "\"description\"",
      "\"script\"",
      "COMPLETE",
      "120 characters",
      "no classes, no imports",
      "canPlay(cards, topCard, state)",
      "onPlayed(cards, state)",
      "onChoice(choice, state)",
      "exactly one card",
      "activeSuit",
      "penaltyCards",
      "skipNext",
      "chosenSuit",
      "state.hand",
      "playerCount",
      "handCounts",
      "\"hearts\", \"diamonds\", \"spades\", \"clubs\"",
      "\"7\", \"8\", \"9\", \"10\", \"under\", \"upper\", \"king\", \"ace\"",
      "instantWin",
      "extraTurn",
      "reverseDir",
      "Only returned fields are applied; omitted fields keep their current "
      "value.",
      "state.direction",
      "choicePrompt",
      "choiceOptions",
      "playerHands",
      "discardPile",
      "playedPile",
      "deck",
      "currentPlayerIndex",
      "discardIndex",
      "no code other than function definitions",
      "no prose before or after",
      "Rules about rules"};
  // EXPECT and not ASSERT, so one run lists everything that is missing.
  for (const char* s : kMust) {
    EXPECT_NE(systemPrompt.find(s), std::string_view::npos) << "missing: " << s;
  }
}

// The model reads the contract top down; each part builds on the one before
// it, and the closing list must hold all seven rules.
TEST(SystemPrompt, SectionsInOrderAndSevenRulesAboutRules) {
  // Several entries carry a bracket or a type, as in "playerHands (", so that a bare mention of
  // the name elsewhere does not count as its section.
  const char* const kSections[] = {"\"Zelmo\"",
                                   "\"rejected\": false",
                                   "\"rejected\": true",
                                   "canPlay(cards, topCard, state)",
                                   "onPlayed(cards, state)",
                                   "onChoice(choice, state)",
                                   "choicePrompt (string)",
                                   "playerHands (",
                                   "discardIndex (number)",
                                   "Rules about rules\n"};
  size_t at = 0;
  for (const char* s : kSections) {
    // Each search starts at the previous hit, so a section that stands too early is not found.
    // ASSERT is needed, as npos must not become the next start.
    size_t next = systemPrompt.find(s, at);
    ASSERT_NE(next, std::string_view::npos) << "missing or out of order: " << s;
    at = next;
  }
  // After the loop, at is the start of the heading "Rules about rules", so this is the closing
  // list up to the end of the prompt.
  std::string_view rules = systemPrompt.substr(at);
  for (int i = 1; i <= 7; ++i) {
    // The line break in front makes the number match only at the start of a line, and not inside a
    // sentence.
    EXPECT_NE(rules.find("\n" + std::to_string(i) + ". "),
              std::string_view::npos)
        << "rule " << i;
  }
  // An eighth rule has to be added here on purpose.
  EXPECT_EQ(rules.find("\n8. "), std::string_view::npos);
}

// A field that is false or empty is left out, so a default record gives "{}" and an accepted rule
// has no "rejected" key. The keys that remain keep the order rejected, reason, script,
// description, and "<", ">" and "&" are escaped as in the requests.
TEST(GenerateRuleResponseJson, LeavesOutFalseAndEmptyFields) {
  struct Case {
    GenerateRuleResponse in;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{true, "r", "", ""}, R"({"rejected":true,"reason":"r"})"},
      {{true, "r", "s", "d"},
       R"({"rejected":true,"reason":"r","script":"s","description":"d"})"},
      {{false, "", "<s>", "a&b"},
       R"({"script":"\u003cs\u003e","description":"a\u0026b"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeGenerateRuleResponse(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelmo::rulegen
