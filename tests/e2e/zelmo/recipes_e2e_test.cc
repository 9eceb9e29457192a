// The rule book against the real program started without a chat-service
// key: the catalogue, a recipe applied to the table's script, adopted by
// the winner with "set_rule", and the next game playing by it.

#include <optional>
#include <string>
#include <vector>

#include "zelmo_e2e_fixture.h"

namespace zelmo_e2e {
namespace {

using RecipesTest = ZelmoTest;

json::value Json(const zt::HttpReply& r) {
  auto v = zelmo::ParseJson(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? v.value() : json::value();
}

TEST_F(RecipesTest, CatalogueAndRefusalsWithoutAKey) {
  auto cat = zt::HttpGet(port(), "/api/rule-recipes");
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  EXPECT_EQ(cat->status, 200);
  EXPECT_EQ(cat->Header("Content-Type"), "application/json");
  json::value v = Json(*cat);
  ASSERT_TRUE(v.is_array());
  std::vector<std::string> ids;
  for (const auto& r : v.as_array()) ids.push_back(S(r.at("id")));
  EXPECT_EQ(ids, (std::vector<std::string>{"extra-turn", "skip-next", "reverse",
                                           "next-draws", "wild", "no-finish-on",
                                           "discard-extra", "ask-direction"}));
  EXPECT_EQ(json::serialize(v.as_array()[3].at("params")),
            R"([{"name":"rank","kind":"rank"},)"
            R"({"name":"count","kind":"count","min":1,"max":4}])");

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/api/rule-recipes", "", 405, "method not allowed\n"},
      {"GET", "/api/rule-recipes/apply", "", 405, "method not allowed\n"},
      {"POST", "/api/rule-recipes/apply",
       R"({"recipe":"wild","params":{"rank":"jack"}})", 400,
       "\"rank\" must be one of 7, 8, 9, 10, under, upper, king, ace\n"},
      {"POST", "/api/rule-recipes/apply", R"({"recipe":"fly"})", 400,
       "unknown recipe \"fly\"\n"},
      {"POST", "/api/rule-recipes/apply",
       "{\"script\":\"" + std::string(300 * 1024, 'x') + "\"}", 413,
       "request body too large\n"},
  };
  for (const auto& c : cases) {
    auto r = zt::HttpRequest(port(), c.method, c.path, c.body, {}, 10s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.text) << c.method << " " << c.path;
  }
  // Without a key the model cannot help; the rule book still does.
  auto gen = zt::HttpRequest(port(), "POST", "/api/generate-rule",
                             R"({"rule_prompt":"kings again"})", {}, 10s);
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(gen->status, 500);
}

TEST_F(RecipesTest, WinnerAdoptsARecipeAndTheNextGamePlaysByIt) {
  Client a(port()), b(port());
  std::string id = TwoSeats(a, b);
  const size_t winnerSeat = WinAGame(a, b, id);
  Client* clients[] = {&a, &b};
  const std::string ids[] = {"p1", "p2"};

  auto current = zt::HttpGet(port(), "/api/script?game_id=" + id);
  ASSERT_TRUE(current.ok());
  std::string body =
      "{\"script\":" + json::serialize(Json(*current).at("script")) +
      R"(,"recipe":"extra-turn","params":{"rank":"king"}})";
  auto applied =
      zt::HttpRequest(port(), "POST", "/api/rule-recipes/apply", body, {}, 10s);
  ASSERT_TRUE(applied.ok());
  ASSERT_EQ(applied->status, 200) << applied->body;
  json::value out = Json(*applied);
  const std::string script = S(out.at("script"));
  const std::string description = S(out.at("description"));
  EXPECT_EQ(description, "Kings give an extra turn");

  SetRule(*clients[winnerSeat], id, ids[winnerSeat], script, description);
  for (Client* cl : clients) {
    json::value v = cl->Next();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(S(v.at("type")), "rules_updated");
  }

  // The next games: whoever plays a king moves again. Deals are random, so
  // games are played until kings have been seen.
  int kings = 0;
  for (int game = 0; game < 10 && kings < 3; ++game) {
    a.Send(Msg("start", id));
    std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
    ReadUpdates(seats);
    ASSERT_EQ(S(seats[0].view.at("active_rules").at(0).at("description")),
              description);
    for (int moves = 0; moves < 2000; ++moves) {
      const json::object& view = seats[0].view;
      ASSERT_FALSE(view.empty());
      if (S(view.at("state")) == "ended") break;
      const int64_t seat = view.at("current_player_index").as_int64();
      Seat& mover = seats[seat];
      std::optional<Move> m = ChooseCard(mover.view, mover.id);
      bool king = false;
      if (m) {
        king = S(OwnHand(mover.view, mover.id)[m->index].at("value")) == "king";
        mover.client->Send(Msg("play", id,
                               As(mover.id) +
                                   ",\"card_idx\":" + std::to_string(m->index) +
                                   ",\"chosen_suit\":" + Quote(m->suit)));
      } else {
        mover.client->Send(Msg("draw", id, As(mover.id)));
      }
      ReadUpdates(seats);
      const json::object& after = seats[0].view;
      if (king && S(after.at("state")) == "playing") {
        ++kings;
        EXPECT_EQ(after.at("current_player_index").as_int64(), seat)
            << "a king passed the turn";
      }
    }
    EXPECT_EQ(S(seats[0].view.at("state")), "ended");
  }
  EXPECT_GE(kings, 3);
}

}  // namespace
}  // namespace zelmo_e2e
