// Connections that name their table ("/ws?game=ID") live on that table's
// rules thread; the others, and any id that names no possible table, on
// the I/O threads. Against the real program at one and at four rules
// threads: both kinds play at tables on two shards together, a moved
// socket's answers keep the order of its messages across shards, and a
// "game" that is no table here changes nothing a client can see.

#include <set>
#include <string>
#include <vector>

#include "e2e/zelmo/zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

class HotPathTest : public ZelmoTest, public testing::WithParamInterface<int> {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_RULES_THREADS", std::to_string(GetParam())},
            {"ZELMO_MAX_WAITING_TABLES", "400"}};
  }
  int ShardOf(const std::string& id) const {
    return static_cast<int>(std::stoul(id, nullptr, 16) %
                            static_cast<unsigned long>(GetParam()));
  }
  // Two new tables of c's, on two shards when there are several.
  std::pair<std::string, std::string> TablesOnTwoShards(Client& c) {
    const std::string x = c.Create();
    for (int i = 0; i < 200; ++i) {
      std::string y = c.Create();
      if (y.empty() || GetParam() == 1 || ShardOf(y) != ShardOf(x))
        return {x, y};
    }
    ADD_FAILURE() << "every new table landed on one shard";
    return {x, ""};
  }
};

// a on its first table's thread, b on the I/O threads, both at two tables
// on two shards: a's answers from both shards come in the order of its
// messages, and each game is played to its end by both.
TEST_P(HotPathTest, MovedAndPlainConnectionsShareTablesOnTwoShards) {
  Client maker(port());
  const auto [x, y] = TablesOnTwoShards(maker);
  ASSERT_FALSE(HasFailure());
  Client a(port(), "/ws?game=" + x), b(port());
  for (const std::string& id : {x, y}) {
    a.Join(id, "p1", "Ann");
    a.NextUpdate();
    b.Join(id, "p2", "Bob");
    a.NextUpdate();
    b.NextUpdate();
  }
  int reversed = 0;
  for (int burst = 0; burst < 10; ++burst) {
    for (int i = 0; i < 50; ++i) {
      a.Join(y, "p1", "Ann");  // the other shard's first
      a.Join(x, "p1", "Ann");
    }
    for (int i = 0; i < 50; ++i) {
      std::string first = S(a.NextUpdate()["id"]);
      std::string second = S(a.NextUpdate()["id"]);
      if (first != y || second != x) ++reversed;
      // b sees each join as an update of its table, in each table's order.
      b.NextUpdate();
      b.NextUpdate();
    }
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(reversed, 0) << "of 500 pairs";
  a.ExpectNothingPending();
  b.ExpectNothingPending();
  for (const std::string& id : {x, y}) {
    SCOPED_TRACE("table " + id);
    WinAGame(a, b, id);
    ASSERT_FALSE(HasFailure());
  }
}

// Whatever "game" says, a connection is served as on "/ws": tables it does
// not name, ids of no table, text that is no id, an empty or a repeated
// value, with v=2 on either side.
TEST_P(HotPathTest, AnyGameValueServesTheConnectionAsPlainWs) {
  // {x} and {y}: two waiting tables on two shards, made for each path.
  const std::vector<std::string> paths = {
      "/ws?game={x}",
      "/ws?game={y}",
      "/ws?game=00000000",
      "/ws?game=ABCDEF12",
      "/ws?game=zz",
      "/ws?game=",
      "/ws?game={x}&game=nonsense",
      "/ws?game=%30%30",
      "/ws?v=2&game={x}",
      "/ws?game={y}&v=2",
  };
  Client maker(port());
  for (std::string path : paths) {
    const auto [x, y] = TablesOnTwoShards(maker);
    ASSERT_FALSE(HasFailure());
    for (const auto& [key, id] : {std::pair{"{x}", x}, std::pair{"{y}", y}})
      if (size_t at = path.find(key); at != std::string::npos)
        path.replace(at, 3, id);
    SCOPED_TRACE(path);
    Client c(port(), path);
    const bool v2 = path.find("v=2") != std::string::npos;
    // A table of its own, then a seat at each of the two.
    const std::string own = c.Create();
    ASSERT_EQ(own.size(), 8u);
    for (const std::string& id : {own, x, y}) {
      c.Join(id, "p1", "Ann");
      // Frames up to the answer of a probe: what the join brought.
      c.Send(kProbe);
      std::set<std::string> types;
      for (json::value f = c.Next(); f.is_object(); f = c.Next()) {
        const std::string type = S(f.at("type"));
        if (type == "error" && S(f.at("message")) == "game not found") break;
        types.insert(type);
        if (type == "update") EXPECT_EQ(S(f.at("game").at("id")), id);
      }
      if (v2) {
        EXPECT_EQ(types.count("seat"), 1u);
        types.erase("seat");
        types.erase("presence");
        types.erase("rules_updated");  // what the next game plays by
      }
      EXPECT_EQ(types, std::set<std::string>{"update"});
    }
    c.Send(Msg("start", "00000000"));
    EXPECT_EQ(c.NextError(), "game not found");
    c.ExpectNothingPending();
    ASSERT_FALSE(HasFailure());
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, HotPathTest, testing::Values(1, 4),
                         [](const auto& i) {
                           return "K" + std::to_string(i.param);
                         });

}  // namespace
