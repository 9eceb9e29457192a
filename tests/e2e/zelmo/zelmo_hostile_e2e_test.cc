// Hostile scripts and hostile clients against the real zelmo program: each
// case ends in its error text or close code, and a table on another shard
// keeps its move round trip short while the attack runs.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "hostile/hostile_harness.h"

namespace {

using namespace zelmo_e2e;

// A generous bound on another table's round trip during an attack: far
// above an idle server's (a millisecond), far below the stalls of seconds
// that unbounded work causes.
constexpr double kOtherTableBoundMs = 1000;

class HostileTest : public ZelmoTest {
 public:
  // For the attacks of the case tables.
  using ZelmoTest::Count;
  using ZelmoTest::port;
  using ZelmoTest::SyncLog;

 protected:
  Env ServerEnv() override {
    return {{"ZELMO_RULES_THREADS", std::to_string(kHostileShards)}};
  }

  pid_t pid() { return process().pid(); }

  std::unique_ptr<Prober> AwayFrom(const std::string& table) {
    const int busy = ShardOf(table);
    return std::make_unique<Prober>(port(), pid(),
                                    [busy](int s) { return s != busy; });
  }

  static bool AnyShard(int) { return true; }

  void ExpectBounded(const Prober::Figures& f) {
    EXPECT_GT(f.trips, 0u);
    EXPECT_LT(f.worst_ms, kOtherTableBoundMs)
        << "another table waited; median " << f.median_ms << " ms over "
        << f.trips << " round trips";
  }
};

TEST_F(HostileTest, HugeBuiltInCallsFailFastWithTheMemoryLimit) {
  for (const HugeCallCase& c : HugeCallCases()) {
    SCOPED_TRACE(c.name);
    WonTable t = WonTable::Make(port(), AnyShard);
    ASSERT_FALSE(t.id.empty());
    auto probe = AwayFrom(t.id);
    const size_t logged =
        Count(std::string("script canPlay error: ") + kOverMemory);
    const std::string script = ScriptFor(c.hook, c.body);
    probe->Start();
    const auto sent = std::chrono::steady_clock::now();
    if (c.hook == Hook::kTopLevel) {
      EXPECT_EQ(t.Install(script), kRefusedAtTopLevel);
    } else {
      ASSERT_EQ(t.Install(script), "rules_updated");
      t.Start();
      Seat& mover = t.Mover();
      mover.client->Send(t.PlayMsg(mover));
      EXPECT_EQ(mover.client->NextError(), kRefusedPlay);
    }
    const double held = Ms(std::chrono::steady_clock::now() - sent);
    ExpectBounded(probe->Stop());
    EXPECT_LT(held, kOtherTableBoundMs);
    if (c.hook != Hook::kTopLevel) {
      SyncLog();
      EXPECT_EQ(Count(std::string("script canPlay error: ") + kOverMemory),
                logged + 1);
    }
  }
}

// Each call keeps 3 MB, so a few calls fill the 16 MB a table may keep.
// A play is allowed only on the first call of a runtime: a refusal streak
// that ends in an allowed play shows that the runtime over its budget was
// replaced by a fresh one of the same script.
constexpr char kHoarder[] = R"js(
var keep = [];
function canPlay() {
    keep.push(new Uint8Array(3 << 20).fill(1));
    return keep.length === 1;
}
function onPlayed() { return {}; }
)js";

TEST_F(HostileTest, MemoryKeptBetweenCallsIsBoundedAndGivenBack) {
  WonTable t = WonTable::Make(port(), AnyShard);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(t.Install(kHoarder), "rules_updated");
  t.Start();
  auto probe = AwayFrom(t.id);
  const long before = VmRssKb(pid());
  probe->Start();
  // The first play of the game is the runtime's first call.
  int calls = 0, freshStarts = 0;
  for (int cycle = 0; cycle < 5; ++cycle) {
    Seat& mover = t.Mover();
    bool played = false;
    for (int attempt = 0; attempt < 12 && !played; ++attempt) {
      mover.client->Send(t.PlayMsg(mover));
      ++calls;
      json::value v = mover.client->Next();
      ASSERT_TRUE(v.is_object());
      if (S(v.at("type")) == "error") {
        ASSERT_EQ(S(v.at("message")), kRefusedPlay);
        continue;
      }
      played = true;
      mover.view = v.at("game").as_object();
      for (Seat& s : t.seats) {
        if (&s != &mover) s.view = s.client->NextUpdate();
      }
      if (attempt > 0) ++freshStarts;
    }
    ASSERT_TRUE(played) << "the table stopped allowing plays";
  }
  const Prober::Figures f = probe->Stop();
  ExpectBounded(f);
  EXPECT_GE(freshStarts, 3);
  SyncLog();
  EXPECT_GE(Count(std::string("script canPlay error: ") + kOverMemory), 3u);
  // Unbounded, the calls would have kept 3 MB each.
  EXPECT_LT(f.peak_rss_kb - before, 64 * 1024)
      << calls << " calls, " << 3 * calls << " MB asked for";
  EXPECT_LT(VmRssKb(pid()) - before, 48 * 1024);
}

// Texts a script makes huge reach the players cut, so no frame grows.
struct HugeTextCase {
  const char* name;
  Hook hook;
  const char* body;
  bool asks;  // the play succeeds and puts a question
};

TEST_F(HostileTest, HugeTextsFromScriptsLeaveFramesSmall) {
  const HugeTextCase kCases[] = {
      {"thrown 2**30 chars", Hook::kCanPlay, "throw '\\u1234'.repeat(2**30-2);",
       false},
      {"thrown 3 MB", Hook::kCanPlay, "throw 'x'.repeat(3 << 20);", false},
      {"prompt of 1 MB", Hook::kOnPlayed,
       "return { choicePrompt: 'x'.repeat(1 << 20), choiceOptions: ['a'] };",
       true},
      {"prompt of 2**30 chars", Hook::kOnPlayed,
       "return { choicePrompt: '\\u1234'.repeat(2**30-2), "
       "choiceOptions: ['a'] };",
       false},
      {"1000 options of 10000 chars", Hook::kOnPlayed,
       "var o = []; for (var i = 0; i < 1000; i++) o.push('y'.repeat(1e4));"
       " return { choicePrompt: 'p', choiceOptions: o };",
       true},
      {"active suit of 1 MB", Hook::kOnPlayed,
       "return { activeSuit: 's'.repeat(1 << 20) };", false},
  };
  constexpr size_t kSmallFrame = 8 * 1024;
  for (const HugeTextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    WonTable t = WonTable::Make(port(), AnyShard);
    ASSERT_FALSE(t.id.empty());
    ASSERT_EQ(t.Install(ScriptFor(c.hook, c.body)), "rules_updated");
    t.Start();
    auto probe = AwayFrom(t.id);
    probe->Start();
    Seat& mover = t.Mover();
    mover.client->Send(t.PlayMsg(mover));
    const bool played = c.hook == Hook::kOnPlayed;
    for (Seat& s : t.seats) {
      if (!played && &s != &mover) continue;
      std::optional<std::string> frame = s.client->ws().Receive(10s);
      ASSERT_TRUE(frame.has_value());
      EXPECT_LT(frame->size(), kSmallFrame);
      auto v = zelmo::ParseJson(*frame);
      ASSERT_TRUE(v.ok());
      if (!played) {
        EXPECT_EQ(S(v->at("message")), kRefusedPlay);
        continue;
      }
      const json::object& g = v->at("game").as_object();
      EXPECT_LE(g.at("active_suit").as_string().size(), 100u);
      EXPECT_EQ(g.contains("pending_choice"), c.asks);
      if (!c.asks) continue;
      const json::value& q = g.at("pending_choice");
      EXPECT_LE(q.at("prompt").as_string().size(), 500u);
      const json::array& options = q.at("options").as_array();
      EXPECT_LE(options.size(), 16u);
      for (const auto& o : options) EXPECT_LE(o.as_string().size(), 100u);
    }
    ExpectBounded(probe->Stop());
  }
}

TEST_F(HostileTest, ScriptAboveTheSizeCapIsRefused) {
  WonTable t = WonTable::Make(port(), AnyShard);
  ASSERT_FALSE(HasFailure());
  const std::string tail =
      "';\nfunction canPlay() { return true; }\n"
      "function onPlayed() { return {}; }\n";
  const std::string head = "var pad = '";
  const size_t kCap = 256 * 1024;
  auto padded = [&](size_t total) {
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto probe = AwayFrom(t.id);
  probe->Start();
  EXPECT_EQ(t.Install(padded(kCap + 1)), "invalid script: script too large");
  EXPECT_EQ(t.Install(padded(kCap)), "rules_updated");
  ExpectBounded(probe->Stop());
}

TEST_F(HostileTest, SetRuleFloodIsRateLimited) {
  WonTable t = WonTable::Make(port(), AnyShard);
  ASSERT_FALSE(HasFailure());
  // Nearly the largest script, which compiles in full and then lacks a
  // hook: every accepted attempt costs a whole compile.
  const std::string script = "var pad = '" + std::string(250 * 1024, 'x') +
                             "';\nfunction canPlay() { return true; }\n";
  const std::string invalid =
      "invalid script: script is missing required function \"onPlayed\"";
  constexpr int kAttempts = 30;
  constexpr int kPerMinute = 10;  // the default
  auto probe = AwayFrom(t.id);
  probe->Start();
  for (int i = 0; i < kAttempts; ++i) {
    t.winner->Send(t.SetRuleMsg(script, "again"));
  }
  // Refusals are answered at once, checked scripts when checked.
  std::map<std::string, int> answers;
  for (int i = 0; i < kAttempts; ++i) ++answers[t.winner->NextError()];
  ExpectBounded(probe->Stop());
  EXPECT_EQ(answers,
            (std::map<std::string, int>{{invalid, kPerMinute},
                                        {"too many rule changes, wait a moment",
                                         kAttempts - kPerMinute}}));
}

TEST_F(HostileTest, RepeatedScriptErrorsWriteLittleToTheLog) {
  WonTable t = WonTable::Make(port(), AnyShard);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(t.Install(ScriptFor(Hook::kCanPlay, "throw 'x'.repeat(3 << 20);")),
            "rules_updated");
  t.Start();
  SyncLog();
  const size_t before = process().Stderr().size();
  Seat& mover = t.Mover();
  constexpr int kPlays = 150;
  for (int i = 0; i < kPlays; ++i) mover.client->Send(t.PlayMsg(mover));
  for (int i = 0; i < kPlays; ++i) {
    ASSERT_EQ(mover.client->NextError(), kRefusedPlay);
  }
  // After a quiet second the next line says how many were left out.
  std::this_thread::sleep_for(1100ms);
  mover.client->Send(t.PlayMsg(mover));
  EXPECT_EQ(mover.client->NextError(), kRefusedPlay);
  SyncLog();
  const std::string log = process().Stderr().substr(before);
  // Unbounded, this is 450 MB of standard error.
  EXPECT_LT(log.size(), 16u * 1024) << log.substr(0, 2000);
  EXPECT_NE(log.find("script canPlay error: xxx"), std::string::npos);
  EXPECT_NE(log.find("more script errors of this table not logged"),
            std::string::npos)
      << log;
}

// One client pipelines frames of nearly 1 MiB at its own waiting table.
TEST_F(HostileTest, PipelinedLargeFramesAreReadAtTheServersPace) {
  Client attacker(port());
  std::string own = attacker.Create();
  attacker.Join(own, "x1", "X");
  attacker.NextUpdate();
  auto probe = AwayFrom(own);
  const std::string head = Msg("play", own, As("x1") + ",\"card_idx\":0");
  const std::string frame = head.substr(0, head.size() - 1) + ",\"pad\":\"" +
                            std::string(1000 * 1000, 'p') + "\"}";
  const long before = VmRssKb(pid());
  constexpr int kFrames = 300;
  probe->Start();
  for (int i = 0; i < kFrames; ++i) attacker.Send(frame);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(attacker.NextError(), "game not in playing state");
  }
  const Prober::Figures f = probe->Stop();
  ExpectBounded(f);
  // Unbounded, the frames queued for the rules thread took 276 MB.
  EXPECT_LT(f.peak_rss_kb - before, 100 * 1024);
}

// Client behaviours, each with what must come of it.
struct ClientCase {
  const char* name;
  std::function<void(HostileTest&, Client&)> attack;
};

TEST_F(HostileTest, HostileClientsAreRefusedAndHoldNoOtherTable) {
  const std::string longer(65, 'i');
  const std::string huge(1000 * 1000, 'n');
  const ClientCase kCases[] = {
      {"a message above 1 MiB is closed with 1009",
       [](HostileTest& h, Client&) {
         Client big(h.port());
         big.Send(std::string(1024 * 1024 + 1, ' '));
         EXPECT_FALSE(big.ws().Receive(10s).has_value());
         EXPECT_TRUE(big.ws().closed());
         EXPECT_EQ(big.ws().close_code(), 1009);
       }},
      {"20,000 creates stop at the waiting-table bound",
       [](HostileTest&, Client& c) {
         constexpr int kCreates = 20000, kBatch = 500, kBound = 20;
         std::map<std::string, int> answers;
         for (int sent = 0; sent < kCreates; sent += kBatch) {
           for (int i = 0; i < kBatch; ++i) c.Send(R"({"type":"create"})");
           for (int i = 0; i < kBatch; ++i) {
             json::value v = c.Next();
             ASSERT_TRUE(v.is_object());
             ++answers[S(v.at("type")) == "created" ? "created"
                                                    : S(v.at("message"))];
           }
         }
         EXPECT_EQ(answers,
                   (std::map<std::string, int>{
                       {"created", kBound},
                       {"too many waiting tables (at most 20 per connection)",
                        kCreates - kBound}}));
       }},
      {"long ids and names are refused",
       [&](HostileTest& h, Client& c) {
         Client other(h.port());
         std::string id = other.Create();
         const std::pair<std::string, std::string> kRefusals[] = {
             {Msg("join", id, As(longer) + ",\"player_name\":\"N\""),
              "player id too long (at most 64 bytes)"},
             {Msg("join", id, As("p1") + ",\"player_name\":" + Quote(huge)),
              "player name too long (at most 100 bytes)"},
             {Msg("join", id,
                  As("p1") +
                      ",\"player_name\":" + Quote(std::string(101, 'n'))),
              "player name too long (at most 100 bytes)"},
         };
         for (const auto& [text, error] : kRefusals) {
           c.Send(text);
           EXPECT_EQ(c.NextError(), error);
         }
         // At the bounds, accepted.
         c.Join(id, std::string(64, 'i'), std::string(100, 'n'));
         EXPECT_EQ(c.NextUpdate().at("players").as_array().size(), 1u);
       }},
      {"a 2000-fold re-join registers once",
       [](HostileTest& h, Client& c) {
         std::string id = c.Create();
         constexpr int kJoins = 2000, kBatch = 200;
         for (int sent = 0; sent < kJoins; sent += kBatch) {
           for (int i = 0; i < kBatch; ++i) c.Join(id, "r1", "Rex");
           for (int i = 0; i < kBatch; ++i) c.NextUpdate();
         }
         Client second(h.port());
         second.Join(id, "r2", "Ray");
         second.NextUpdate();
         c.NextUpdate();  // one update: one registration
         c.ExpectNothingPending();
         // Once gone, the registration is dropped after one logged failure.
         c.ws().Close();
         h.SyncLog();
         const size_t failures = h.Count("ws write:");
         for (int i = 0; i < 20; ++i) {
           second.Join(id, "r2", "Ray");
           second.NextUpdate();
         }
         h.SyncLog();
         EXPECT_LE(h.Count("ws write:"), failures + 1);
       }},
  };
  for (const ClientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Client attacker(port());
    auto probe = std::make_unique<Prober>(port(), pid(), AnyShard);
    probe->Start();
    c.attack(*this, attacker);
    ExpectBounded(probe->Stop());
    if (HasFatalFailure()) return;
  }
}

TEST_F(HostileTest, LongRuleDescriptionIsRefused) {
  WonTable t = WonTable::Make(port(), AnyShard);
  ASSERT_FALSE(HasFailure());
  const std::string script = ScriptFor(Hook::kCanPlay, "return true;");
  EXPECT_EQ(t.Install(script, std::string(1000 * 1000, 'd')),
            "rule description too long (at most 500 bytes)");
  EXPECT_EQ(t.Install(script, std::string(501, 'd')),
            "rule description too long (at most 500 bytes)");
  EXPECT_EQ(t.Install(script, std::string(500, 'd')), "rules_updated");
}

// Many tables, then many connections that open, join and close: a close
// costs what its connection holds, not a walk over every table.
class HostileManyTablesTest : public HostileTest {
 protected:
  Env ServerEnv() override {
    Env env = HostileTest::ServerEnv();
    env.emplace_back("ZELMO_MAX_WAITING_TABLES", "100000");
    // One address makes them all; its own bounds are tested elsewhere.
    env.emplace_back("ZELMO_MAX_TABLES_PER_ADDR", "0");
    env.emplace_back("ZELMO_TABLES_PER_MINUTE_PER_ADDR", "0");
    return env;
  }
};

TEST_F(HostileManyTablesTest, ClosesAfterManyTablesDoNotStallPlay) {
  Client maker(port());
  constexpr int kTables = 10000, kBatch = 500;
  std::vector<std::string> ids;
  for (int made = 0; made < kTables; made += kBatch) {
    for (int i = 0; i < kBatch; ++i) maker.Send(R"({"type":"create"})");
    for (int i = 0; i < kBatch; ++i) {
      json::value v = maker.Next();
      ASSERT_TRUE(v.is_object());
      ids.push_back(S(v.at("game_id")));
    }
  }
  auto probe = std::make_unique<Prober>(port(), pid(), AnyShard);
  probe->Start();
  // Rounds of connections that each join a table and then all close at
  // once, so that their closes queue up together on every shard.
  constexpr int kRounds = 3, kConns = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Client>> passers;
    for (int i = 0; i < kConns; ++i) {
      passers.push_back(std::make_unique<Client>(port()));
      passers.back()->Join(ids[static_cast<size_t>(round * kConns + i)], "v",
                           "Vic");
      passers.back()->NextUpdate();
    }
    passers.clear();
  }
  const double cycles = Ms(std::chrono::steady_clock::now() - start);
  ExpectBounded(probe->Stop());
  EXPECT_LT(cycles, 30000);
}

}  // namespace
