// zelmo with several rules threads: tables spread over the shards, one
// connection at tables on two shards, and a busy shard that holds up no
// other.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/zelmo/zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

constexpr int kShards = 4;

// The shard of a table id, as the server derives it.
int ShardOf(const std::string& id) {
  return static_cast<int>(std::stoul(id, nullptr, 16) % kShards);
}

class ShardsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override {
    // Up to 200 creates look for a table on every shard: none may be
    // refused for the waiting-table bound of one connection.
    return {{"ZELMO_RULES_THREADS", std::to_string(kShards)},
            {"ZELMO_MAX_WAITING_TABLES", "400"}};
  }

  // A new table of c's on a shard other than those in avoid.
  std::string CreateAwayFrom(Client& c, const std::set<int>& avoid) {
    for (int i = 0; i < 200; ++i) {
      std::string id = c.Create();
      if (id.empty() || avoid.count(ShardOf(id)) == 0) return id;
    }
    ADD_FAILURE() << "every new table landed on the avoided shards";
    return "";
  }
};

TEST_F(ShardsTest, TablesSpreadOverEveryShardAndPlayOnEach) {
  Client a(port()), b(port());
  std::vector<std::string> firstOn(kShards);
  int tables = 0;
  for (; tables < 200; ++tables) {
    std::string id = a.Create();
    ASSERT_EQ(id.size(), 8u);
    if (firstOn[ShardOf(id)].empty()) firstOn[ShardOf(id)] = id;
    bool all = true;
    for (const auto& f : firstOn) all = all && !f.empty();
    if (all) break;
  }
  ASSERT_LT(tables, 200) << "some shard never got a table";
  // Every shard's engine runs its tables' scripts.
  for (const std::string& id : firstOn) {
    SCOPED_TRACE("table " + id);
    a.Join(id, "p1", "Ann");
    a.NextUpdate();
    b.Join(id, "p2", "Bob");
    a.NextUpdate();
    b.NextUpdate();
    WinAGame(a, b, id);
    ASSERT_FALSE(HasFailure());
  }
}

// Creates from several connections at once, each sent before any answer,
// spread evenly: the server places each new table on the shard holding the
// fewest and mints its id for that shard.
TEST_F(ShardsTest, ConcurrentCreatesSpreadEvenlyOverTheShards) {
  constexpr int kClients = 4;
  constexpr int kEach = 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Client>(port()));
  for (int n = 0; n < kEach; ++n) {
    for (auto& c : clients) c->Send(R"({"type":"create"})");
  }
  std::vector<int> perShard(kShards);
  std::set<std::string> ids;
  for (auto& c : clients) {
    for (int n = 0; n < kEach; ++n) {
      json::value v = c->Next();
      ASSERT_TRUE(v.is_object() && S(v.at("type")) == "created")
          << json::serialize(v);
      const std::string id(v.at("game_id").as_string());
      ids.insert(id);
      ++perShard[ShardOf(id)];
    }
  }
  EXPECT_EQ(ids.size(), size_t{kClients * kEach});
  for (int i = 0; i < kShards; ++i) {
    EXPECT_LE(perShard[i], 18) << "shard " << i;
    EXPECT_GE(perShard[i], 14) << "shard " << i;
  }
}

TEST_F(ShardsTest, OneConnectionRegisteredAtTablesOnTwoShards) {
  Client a(port()), b(port());
  std::string t1 = a.Create();
  std::string t2 = CreateAwayFrom(a, {ShardOf(t1)});
  ASSERT_NE(ShardOf(t1), ShardOf(t2));
  for (const std::string& id : {t1, t2}) {
    a.Join(id, "p1", "Ann");
    a.NextUpdate();
    b.Join(id, "p2", "Bob");
    a.NextUpdate();
    b.NextUpdate();
  }
  // Both games run side by side over the same two connections.
  a.Send(Msg("start", t1));
  a.Send(Msg("start", t2));
  std::set<std::string> started;
  for (int i = 0; i < 2; ++i) {
    json::object g = a.NextUpdate();
    EXPECT_EQ(S(g.at("state")), "playing");
    started.insert(S(g.at("id")));
    b.NextUpdate();
  }
  EXPECT_EQ(started, (std::set<std::string>{t1, t2}));
  a.ExpectNothingPending();

  // A close drops a's registrations on both shards: each table logs at
  // most one failed send to it, then none.
  a.ws().Close();
  for (const std::string& id : {t1, t2}) {
    bool quiet = false;
    for (int rejoin = 0; rejoin < 20 && !quiet; ++rejoin) {
      SyncLog();
      size_t before = Count("ws write:");
      b.Send(Msg("start", id));  // refused: already started; logs nothing
      b.NextError();
      b.Join(id, "p2", "Bob");  // refused too
      b.NextError();
      SyncLog();
      quiet = Count("ws write:") == before;
    }
    EXPECT_TRUE(quiet);
  }
  EXPECT_LE(Count("ws write:"), 2u) << process().Stderr();
}

constexpr std::string_view kLoopingScript =
    "function canPlay(){for(;;){}} function onPlayed(){return {}}";

// A table whose every play runs its script into the time limit, on a
// shard of its own; the mover's client and id.
struct BusyTable {
  std::string id;
  Client* mover = nullptr;
  std::string moverID;
};

class BusyShardTest : public ShardsTest {
 protected:
  BusyTable MakeBusy(Client& a, Client& b) {
    BusyTable busy;
    busy.id = TwoSeats(a, b);
    size_t winnerSeat = WinAGame(a, b, busy.id);
    Client* clients[] = {&a, &b};
    const std::string ids[] = {"p1", "p2"};
    SetRule(*clients[winnerSeat], busy.id, ids[winnerSeat], kLoopingScript,
            "think forever");
    a.Next();
    b.Next();
    a.Send(Msg("start", busy.id));
    std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
    ReadUpdates(seats);
    Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
    busy.mover = mover.client;
    busy.moverID = mover.id;
    return busy;
  }

  // Queues n plays at the busy table: each runs into the time limit.
  void Keep(const BusyTable& busy, int n) {
    for (int i = 0; i < n; ++i) {
      busy.mover->Send(
          Msg("play", busy.id, As(busy.moverID) + ",\"card_idx\":0"));
    }
  }
};

TEST_F(BusyShardTest, LoopingScriptLeavesAnotherShardsRoundTripBounded) {
  Client a(port()), b(port()), c(port());
  BusyTable busy = MakeBusy(a, b);
  ASSERT_FALSE(HasFailure());
  std::string other = CreateAwayFrom(c, {ShardOf(busy.id)});
  c.Join(other, "c1", "Cid");
  c.NextUpdate();

  const auto start = std::chrono::steady_clock::now();
  Keep(busy, 5);  // at least half a second of script time
  auto worst = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 20; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    c.Join(other, "c1", "Cid");
    c.NextUpdate();
    worst = std::max(worst, std::chrono::steady_clock::now() - sent);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(busy.mover->NextError(), "cannot play these cards");
  }
  const auto busyFor = std::chrono::steady_clock::now() - start;
  // Each refused play held its shard for the whole time limit; the other
  // shard answered meanwhile as if idle.
  EXPECT_GE(busyFor, 400ms);
  EXPECT_LT(worst, 100ms);
}

TEST_F(BusyShardTest, ScriptEndpointAnswersWhileAScriptRuns) {
  Client a(port()), b(port()), c(port());
  BusyTable busy = MakeBusy(a, b);
  ASSERT_FALSE(HasFailure());
  std::string other = CreateAwayFrom(c, {ShardOf(busy.id)});

  Keep(busy, 3);
  std::this_thread::sleep_for(20ms);  // the first play is running
  struct Row {
    std::string target;
    int status;
  };
  const Row kRows[] = {
      {"/api/script?game_id=" + other, 200},
      {"/api/script?game_id=nothex", 404},
      {"/", 200},
  };
  for (const Row& r : kRows) {
    const auto sent = std::chrono::steady_clock::now();
    auto reply = zt::HttpGet(port(), r.target);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, r.status) << r.target;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 100ms) << r.target;
  }
  // The busy table's own script comes once its shard is free again.
  auto own = zt::HttpGet(port(), "/api/script?game_id=" + busy.id);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->status, 200);
  EXPECT_NE(own->body.find("for(;;)"), std::string::npos);
  for (int i = 0; i < 3; ++i) busy.mover->NextError();
}

// One rules thread: the busy table and the other share it. The busy table
// may take the whole thread, so that its backlog is not cut short by its
// share of the thread.
class SameShardTest : public BusyShardTest {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_RULES_THREADS", "1"}, {"ZELMO_SCRIPT_TIME_SHARE", "100"}};
  }
};

TEST_F(SameShardTest, ABacklogDelaysAnotherTableByOneMessageAtMost) {
  Client a(port()), b(port()), c(port());
  BusyTable busy = MakeBusy(a, b);
  ASSERT_FALSE(HasFailure());
  std::string other = c.Create();
  c.Join(other, "c1", "Cid");
  c.NextUpdate();

  // Seconds of queued script work from one connection; the other table
  // takes its turn between two of them.
  constexpr int kBacklog = 20;
  const auto start = std::chrono::steady_clock::now();
  Keep(busy, kBacklog);
  std::this_thread::sleep_for(50ms);
  auto worst = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    c.Join(other, "c1", "Cid");
    c.NextUpdate();
    worst = std::max(worst, std::chrono::steady_clock::now() - sent);
  }
  for (int i = 0; i < kBacklog; ++i) {
    ASSERT_EQ(busy.mover->NextError(), "cannot play these cards");
  }
  const auto backlog = std::chrono::steady_clock::now() - start;
  EXPECT_GE(backlog, 2s);  // the backlog was long
  // Behind the whole backlog the wait would be about as long as the backlog
  // itself; one message's work is a twentieth of it. Judged against the
  // backlog, so a slow machine stretches both alike.
  EXPECT_LT(worst * 4, backlog) << "waited behind the whole backlog";
}

}  // namespace
