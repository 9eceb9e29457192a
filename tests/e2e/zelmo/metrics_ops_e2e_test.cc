// What an operator reads of a running zelmo: "/metrics" with a store,
// after real games, checked by Prometheus's own promtool and for the
// series an operator needs (process, build, store, connections, closes,
// HTTP answers, rejoins); and the log, whose table lines name their table
// and whose repeated lines are collapsed with a count.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "e2e/zelmo/store_e2e_fixture.h"
#include "exposition_parser.h"

namespace {

using namespace zelmo_e2e;
namespace mt = zelmo::testutil;

const char kPromtool[] = "/usr/bin/promtool";
const char kPeerCloses[] = "zelmo_ws_closes_total{reason=\"peer\"}";
const char kV1Connections[] = "zelmo_ws_connections{protocol=\"v1\"}";

// Runs a shell command; its exit status and what it wrote.
std::pair<int, std::string> Shell(const std::string& cmd,
                                  const std::string& input) {
  std::FILE* p = popen((cmd + " < " + input + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string said;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// "promtool check metrics" on text: its exit status and what it said.
std::pair<int, std::string> Promtool(const std::string& text,
                                     const std::string& scratch) {
  {
    std::ofstream out(scratch);
    out << text;
  }
  return Shell(std::string(kPromtool) + " check metrics", scratch);
}

// A version 2 connection: frames read as JSON, by type.
class V2Client {
 public:
  explicit V2Client(uint16_t port) {
    zelmo::Status s = ws_.Connect(port, "/ws?v=2");
    EXPECT_TRUE(s.ok()) << s.message();
  }
  void Send(const std::string& text) { EXPECT_TRUE(ws_.SendText(text).ok()); }
  // Skips frames until one of this type.
  json::object Next(std::string_view type) {
    for (int i = 0; i < 50; ++i) {
      std::optional<std::string> f = ws_.Receive(10s);
      if (!f) break;
      auto v = zelmo::ParseJson(*f);
      if (v.ok() && v->is_object() && S(v->at("type")) == type)
        return v->as_object();
    }
    ADD_FAILURE() << "no " << type << " frame";
    return {};
  }

 private:
  zt::WsTestClient ws_;
};

class MetricsOpsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_DB", dir_.File("zelmo.db")}}; }

  std::string Body() {
    auto reply = zt::HttpGet(port(), "/metrics");
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? reply->body : "";
  }
  std::map<std::string, double> Series(const std::string& body) {
    auto parsed = mt::ParseExposition(body);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << body;
    return parsed.ok() ? mt::SeriesValues(*parsed)
                       : std::map<std::string, double>{};
  }
  // Scrapes until the series satisfy done, for at most 10 s: the server
  // counts a close and the end of a connection when its own read sees
  // them, a moment after the client's socket went. The last scrape's
  // series.
  template <typename Done>
  std::map<std::string, double> SeriesOnce(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::map<std::string, double> s = Series(Body());
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      s = Series(Body());
    }
    return s;
  }

  ScratchDir dir_;
};

TEST_F(MetricsOpsTest, PromtoolAcceptsAScrapeWithEverySeriesAnOperatorNeeds) {
  // A game of version 1, a seat of version 2 with a rejoin and a refused
  // one, two HTTP answers.
  Client a(port()), b(port());
  const std::string id = TwoSeats(a, b);
  (void)WinAGame(a, b, id);
  std::string v2id, token;
  {
    V2Client c(port());
    c.Send(R"({"type":"create"})");
    v2id = S(c.Next("created")["game_id"]);
    c.Send(Msg("join", v2id, As("p1") + ",\"player_name\":\"Cy\""));
    token = S(c.Next("seat")["token"]);
    // The join's last frame: nothing is left to write when the socket
    // goes, so the server's read, not a write, sees the peer leave.
    c.Next("rules_updated");
  }
  // The rejoin comes after the server saw the first connection go: were
  // it still open, the rejoin's "seat taken over" could be written to the
  // closed socket first and the close counted as a failed write.
  (void)SeriesOnce([](auto& s) { return s[kPeerCloses] >= 1; });
  V2Client back(port());
  back.Send(Msg("rejoin", v2id, As("p1") + ",\"token\":" + Quote(token)));
  back.Next("seat");
  back.Send(Msg("rejoin", v2id,
                As("p1") + ",\"token\":\"" + std::string(64, '0') + "\""));
  EXPECT_EQ(S(back.Next("error")["message"]), "invalid seat token");
  ASSERT_TRUE(zt::HttpGet(port(), "/healthz").ok());
  ASSERT_TRUE(zt::HttpGet(port(), "/no/such/file").ok());

  const std::string body = Body();
  auto series = Series(body);
  struct Row {
    const char* series;
    double atLeast;
    double atMost;
  };
  const Row kRows[] = {
      {"zelmo_tables_created_total", 2, 2},
      {"zelmo_rejoins_total{outcome=\"ok\"}", 1, 1},
      {"zelmo_rejoins_total{outcome=\"invalid_token\"}", 1, 1},
      {"zelmo_ws_connections{protocol=\"v1\"}", 2, 2},
      {"zelmo_ws_connections{protocol=\"v2\"}", 1, 1},
      {"zelmo_ws_connections_opened_total{protocol=\"v2\"}", 2, 2},
      // The first v2 connection went away: the peer closed it.
      {"zelmo_ws_closes_total{reason=\"peer\"}", 1, 1},
      {"zelmo_ws_closes_total{reason=\"too_large\"}", 0, 0},
      {"zelmo_http_requests_total{route=\"/healthz\",status=\"200\"}", 1, 1},
      {"zelmo_http_requests_total{route=\"static\",status=\"404\"}", 1, 1},
      {"zelmo_store_transactions_total{outcome=\"ok\"}", 1, 1e9},
      {"zelmo_store_tables_written_total", 2, 1e9},
      {"zelmo_store_write_seconds_count", 1, 1e9},
      {"zelmo_store_queue_wait_seconds_count", 1, 1e9},
      {"zelmo_store_hold_seconds_count", 1, 1e9},
      {"zelmo_queued_tasks{queue=\"rules\"}", 0, 1e6},
      {"zelmo_queued_tasks{queue=\"script_workers\"}", 0, 64},
      {"zelmo_queued_tasks{queue=\"rule_generation\"}", 0, 4},
      {"zelmo_queued_tasks{queue=\"playtest\"}", 0, 64},
      {"zelmo_queued_tasks{queue=\"recipes\"}", 0, 64},
      {"process_cpu_seconds_total", 0, 1e6},
      {"process_resident_memory_bytes", 1, 1e12},
      {"process_virtual_memory_bytes", 1, 1e15},
      {"process_open_fds", 5, 1e6},
      {"process_max_fds", 5, 1e9},
      {"process_start_time_seconds", 1.7e9, 1e11},
  };
  for (const Row& r : kRows) {
    auto it = series.find(r.series);
    ASSERT_NE(it, series.end()) << r.series << " missing\n" << body;
    EXPECT_GE(it->second, r.atLeast) << r.series;
    EXPECT_LE(it->second, r.atMost) << r.series;
  }
  // One build, named by the version --version prints.
  const std::regex build(R"re(zelmo_build_info\{version="([^"]+)"\} 1)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m, build)) << body;
  EXPECT_EQ("zelmo " + m[1].str() + "\n",
            Shell(kBinary + " --version", "/dev/null").second);
  // Nothing names a table, a player or a token.
  for (const std::string& secret : {id, v2id, token, std::string("Ann")}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }

  if (access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPromtool << " is missing (Debian's prometheus package; "
                 << "scripts/setup.sh --test installs it): not checked by it";
  }
  auto [status, said] = Promtool(body, dir_.File("scrape.txt"));
  EXPECT_EQ(status, 0) << said << "\n" << body;
  EXPECT_EQ(said, "") << body;
}

TEST_F(MetricsOpsTest, ClosesAreCountedByReason) {
  {
    zt::WsTestClient big;
    ASSERT_TRUE(big.Connect(port()).ok());
    // Past the 1 MiB message bound: closed 1009.
    ASSERT_TRUE(big.SendText(std::string((1 << 20) + 1, 'x')).ok());
    EXPECT_FALSE(big.Receive(10s).has_value());
    EXPECT_EQ(big.close_code(), 1009);
  }
  {
    zt::WsTestClient leaves;
    ASSERT_TRUE(leaves.Connect(port()).ok());
    leaves.Close();
  }
  // The server sees the second close, and the end of the first
  // connection's closing handshake, a moment later.
  std::map<std::string, double> s = SeriesOnce(
      [](auto& s) { return s[kPeerCloses] >= 1 && s[kV1Connections] == 0; });
  EXPECT_EQ(s["zelmo_ws_closes_total{reason=\"too_large\"}"], 1);
  EXPECT_EQ(s[kPeerCloses], 1);
  EXPECT_EQ(s[kV1Connections], 0);
  EXPECT_EQ(s["zelmo_ws_connections_opened_total{protocol=\"v1\"}"], 2);
}

TEST_F(MetricsOpsTest, AScriptErrorLineNamesItsTable) {
  Client a(port()), b(port());
  std::string answer;
  const std::string id = PlayFirstCardUnder(
      a, b,
      "function canPlay() { throw new Error('no card today'); }\n"
      "function onPlayed() { return {}; }\n",
      "nothing plays", &answer);
  EXPECT_EQ(answer, "cannot play these cards");
  EXPECT_TRUE(process().WaitForStderr(
      "script canPlay error: Error: no card today (table " + id + ")", 10s))
      << process().Stderr();
}

class IdleMetricsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_IDLE_TABLE_MS", "300"}}; }
};

TEST_F(IdleMetricsTest, AnIdleTableIsCountedAsRemoved) {
  // Made and left at once: nobody sits there.
  const std::string gone = Client(port()).Create();
  ASSERT_TRUE(process().WaitForStderr("table " + gone + " removed", 10s));
  auto reply = zt::HttpGet(port(), "/metrics");
  ASSERT_TRUE(reply.ok());
  auto parsed = mt::ParseExposition(reply->body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  auto series = mt::SeriesValues(*parsed);
  EXPECT_EQ(series["zelmo_tables_created_total"], 1);
  EXPECT_EQ(series["zelmo_tables_removed_total"], 1);
}

// The log collapses repeats unless told otherwise (the other suites turn
// it off to count lines).
class CollapsingLogTest : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"ZELMO_LOG_REPEAT_MS", "1000"}}; }
};

TEST_F(CollapsingLogTest, RepeatedLinesBecomeOneLineAndACount) {
  // Each plain GET of "/ws" logs the same failed upgrade.
  for (int i = 0; i < 30; ++i) {
    auto reply = zt::HttpGet(port(), "/ws");
    ASSERT_TRUE(reply.ok());
  }
  // The stop's line is another line: what was pending is written.
  ASSERT_EQ(kill(process().pid(), SIGTERM), 0);
  ASSERT_EQ(process().WaitExit(10s), 0);
  std::istringstream in(process().Stderr());
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  const std::regex count(R"(\(repeated (\d+) times?\))");
  // Upgrade lines written, and the upgrades they and their counts stand
  // for (a count follows the line it counts).
  size_t written = 0, logged = 0;
  bool afterUpgrade = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    const std::string text = m[1];
    std::smatch c;
    if (std::regex_match(text, c, count)) {
      EXPECT_TRUE(afterUpgrade) << process().Stderr();
      logged += std::stoul(c[1]);
    } else {
      afterUpgrade = text.starts_with("ws upgrade: ");
      if (afterUpgrade) ++written, ++logged;
    }
  }
  EXPECT_EQ(logged, 30u) << process().Stderr();
  // Within a second they collapse: the last one may come after the stop's
  // line, as each is logged after its answer went out.
  EXPECT_LE(written, 3u) << process().Stderr();
}

}  // namespace
