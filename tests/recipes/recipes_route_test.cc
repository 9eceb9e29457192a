// The rule-book routes called as the HTTP front calls them: the catalogue,
// and apply with its refusals, its compile check and its body cap.

#include "zelmo/recipes_route.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "recipes/recipes.h"
#include "script/script_runtime.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/route_test_util.h"

namespace zelmo {
namespace {

using namespace std::chrono_literals;

// Each test gets a fixture object, and so a RecipeService, of its own.
class RecipeRoutes : public testing::Test {
 protected:
  // Sends one request through a handler built for it and waits for the answer. The path alone
  // picks the service method: the catalogue's path goes to HandleCatalogue, any other to
  // HandleApply. The HTTP method is passed on unchecked, so a wrong one is for the service to
  // refuse.
  net::HttpResponse Call(std::string method, std::string path,
                         std::string body = "") {
    net::HttpHandler h = [this, path](net::HttpRequest req,
                                      net::Responder respond) {
      if (path == "/api/rule-recipes")
        service_.HandleCatalogue(req, respond);
      else
        service_.HandleApply(std::move(req), std::move(respond));
    };
    auto f = SubmitTo(h, std::move(method), path, std::move(body));
    // ASSERT_* needs a function returning void, so this only records the failure; get() below then
    // waits without a limit.
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  net::HttpResponse Apply(const std::string& body) {
    return Call("POST", "/api/rule-recipes/apply", body);
  }

  RecipeService service_;
};

TEST_F(RecipeRoutes, CatalogueIsJson) {
  net::HttpResponse r = Call("GET", "/api/rule-recipes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, recipes::EncodeCatalogue() + "\n");
  EXPECT_EQ(Call("POST", "/api/rule-recipes").status, 405);
}

// Builds an apply request as text. Script and recipe are escaped as JSON strings, but params is
// pasted in as it stands, so a row can send a rank of the wrong kind: Body("", "wild",
// R"({"rank":7})") gives {"script":"","recipe":"wild","params":{"rank":7}}.
std::string Body(std::string_view script, std::string_view recipe,
                 std::string_view params) {
  std::string b = "{\"script\":";
  AppendJsonString(b, script);
  b += ",\"recipe\":";
  AppendJsonString(b, recipe);
  b += ",\"params\":";
  b += params;
  b += "}";
  return b;
}

// The request leaves out the script, so the rule goes over the standard rules. It also writes
// three keys in other capitals and adds an unknown "x", both of which the route must accept.
TEST_F(RecipeRoutes, ApplyAnswersTheScriptAndItsDescription) {
  net::HttpResponse r = Apply(
      R"({"Recipe":"next-draws","PARAMS":{"Rank":"king","count":3,"x":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  auto v = ParseJson(r.body);
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key(), "script");  // keys in this order
  EXPECT_EQ(o.at("description").as_string(),
            "Kings make the next player draw 3 cards");
  std::string script(o.at("script").as_string());
  EXPECT_NE(script.find("Standard Zelmo rules"), std::string::npos);
  EXPECT_TRUE(NewScriptRuntime(script).ok());

  // Over the script just made, both rules stay.
  net::HttpResponse again =
      Apply(Body(script, "extra-turn", R"({"rank":"ace"})"));
  ASSERT_EQ(again.status, 200) << again.body;
  auto v2 = ParseJson(again.body);
  ASSERT_TRUE(v2.ok());
  std::string stacked(v2->at("script").as_string());
  EXPECT_NE(stacked.find("Kings make the next player draw 3 cards"),
            std::string::npos);
  EXPECT_NE(stacked.find("Aces give an extra turn"), std::string::npos);
}

// The rows go from the HTTP method and the body size through the shape of the JSON and the
// parameters to the script itself. Where a row has two things wrong, its text shows which check
// comes first: a numeric script without params is a "bad request", not a missing parameter.
TEST_F(RecipeRoutes, Refusals) {
  const std::string kRanks =
      "\"rank\" must be one of 7, 8, 9, 10, under, upper, king, ace\n";
  const std::string kCounts = "\"count\" must be a whole number from 1 to 4\n";
  std::string tooBig = Body("", "wild", R"({"rank":"king"})");
  // Inserted just after the opening brace, the pad keeps the body valid JSON. Its value alone has
  // kMaxGenerateRuleBody characters, so the body is over the cap however short the rest is.
  tooBig.insert(1,
                "\"pad\":\"" + std::string(kMaxGenerateRuleBody, 'x') + "\",");
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "GET", Body("", "wild", R"({"rank":"king"})"), 405,
       "method not allowed\n"},
      {"body over the cap", "POST", tooBig, 413, "request body too large\n"},
      {"not JSON", "POST", "{", 400, "bad request\n"},
      {"params not an object", "POST", R"({"recipe":"wild","params":"king"})",
       400, "bad request\n"},
      {"script not a string", "POST", R"({"script":1,"recipe":"wild"})", 400,
       "bad request\n"},
      {"no recipe", "POST", R"({"params":{"rank":"king"}})", 400,
       "recipe is required\n"},
      {"unknown recipe", "POST", Body("", "swap-hands", R"({"rank":"king"})"),
       400, "unknown recipe \"swap-hands\"\n"},
      {"no params", "POST", R"({"recipe":"wild"})", 400,
       "missing parameter \"rank\"\n"},
      {"null rank", "POST", Body("", "wild", R"({"rank":null})"), 400,
       "missing parameter \"rank\"\n"},
      {"rank as a number", "POST", Body("", "wild", R"({"rank":7})"), 400,
       kRanks},
      {"rank not a card value", "POST", Body("", "wild", R"({"rank":"jack"})"),
       400, kRanks},
      {"count as a string", "POST",
       Body("", "next-draws", R"({"rank":"7","count":"2"})"), 400, kCounts},
      {"count not whole", "POST",
       Body("", "next-draws", R"({"rank":"7","count":2.5})"), 400, kCounts},
      {"count huge", "POST",
       Body("", "next-draws", R"({"rank":"7","count":18446744073709551615})"),
       400, kCounts},
      {"count 0", "POST", Body("", "next-draws", R"({"rank":"7","count":0})"),
       400, kCounts},
      {"script that does not compile", "POST",
       Body("function canPlay( {", "wild", R"({"rank":"king"})"), 400,
       "invalid script: script compile error: "},
      {"script without onPlayed", "POST",
       Body("function canPlay() { return true; }", "wild",
            R"({"rank":"king"})"),
       400,
       "invalid script: script is missing required function \"onPlayed\"\n"},
  };
  for (const auto& c : cases) {
    net::HttpResponse r = Call(c.method, "/api/rule-recipes/apply", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only the start is compared, because a compile error goes on in the script engine's own
    // words.
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.name;
  }
}

// The runtime's size bound, hit by the composed script: the script given
// is within it (and within the body cap), the result is not.
TEST_F(RecipeRoutes, ResultOverTheScriptBoundIsRefused) {
  // The standard rules plus one long comment line: with the two slashes and the newline the base
  // comes to 255 * 1024 + 3 = 261123 bytes.
  std::string base(StandardRulesScript);
  base += "//" + std::string(255 * 1024 - base.size(), 'x') + "\n";
  // Shows that the base alone is accepted, so the refusal below is due to the added layer.
  ASSERT_TRUE(NewScriptRuntime(base).ok());
  net::HttpResponse r = Apply(Body(base, "reverse", R"({"rank":"king"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid script: script too large\n");
}

// One worker, one place in the queue, and checks that each take the
// runtime's whole time bound (a top level that spins): of three requests
// sent at once at least one is told the server is busy (two when the
// worker has not yet taken the first), and the others get their answer.
TEST(RecipeRoutesBusy, PastTheQueueServerBusy) {
  RecipeService service(1, 1);
  net::HttpHandler h = [&service](net::HttpRequest req,
                                  net::Responder respond) {
    service.HandleApply(std::move(req), std::move(respond));
  };
  // The endless loop stands at the top level, so it runs when the script is loaded, before any
  // hook is called.
  const std::string slow =
      Body("while (true) {}\nfunction canPlay() {}\nfunction onPlayed() {}",
           "wild", R"({"rank":"king"})");
  // All three are sent before the first answer is awaited; waiting inside the loop would let each
  // finish before the next, and the queue would never fill.
  std::vector<std::future<net::HttpResponse>> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(SubmitTo(h, "POST", "/api/rule-recipes/apply", slow));
  int busy = 0, checked = 0;
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    net::HttpResponse r = f.get();
    if (r.status == 503) {
      EXPECT_EQ(r.body, "server busy\n");
      ++busy;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body,
                "invalid script: script compile error: script timed out "
                "after 100 ms\n");
      ++checked;
    }
  }
  // The split depends on timing, 1 busy and 2 checked or 2 busy and 1 checked, so only the lower
  // bounds are fixed.
  EXPECT_GE(busy, 1);
  EXPECT_GE(checked, 1);
}

}  // namespace
}  // namespace zelmo
