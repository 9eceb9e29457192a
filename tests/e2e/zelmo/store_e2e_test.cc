// zelmo with ZELMO_DB: tables written to the store come back after the
// process is killed, whatever moment the kill hits.

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/zelmo/store_e2e_fixture.h"
#include "exposition_parser.h"

namespace {

using namespace zelmo_e2e;

// Accepts every card and gives no effects. The raw string starts and ends with a newline, and the
// checks compare it whole, so those newlines must survive storage too.
constexpr char kRuleScript[] = R"js(
function canPlay(cards, top, state) { return true; }
function onPlayed(cards, state) { return {}; }
)js";

// Gives each test a server on a database file of its own, plus the means to kill that server,
// start another on the same file and read the file directly in between. Tests make new clients
// after Restart(), since the earlier ones are tied to the dead process.
class StoreTest : public ZelmoTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp: the server's environment is built by ServerEnv(), which
    // reads db_.
    db_ = dir_.File("tables.db");
    ZelmoTest::SetUp();
  }
  Env ServerEnv() override {
    Env env = MoreEnv();
    env.emplace_back("ZELMO_DB", db_);
    return env;
  }
  // Settings a derived suite adds.
  virtual Env MoreEnv() { return {}; }

  // SIGKILL can't be caught, so no shutdown code gets to flush anything; what the file holds
  // afterwards was written while the server ran. Waiting for the exit means the old process is
  // gone before the test opens the file or starts a successor.
  void Kill() {
    ::kill(process().pid(), SIGKILL);
    // An ASSERT in a helper returns from the helper alone, so the calling test runs on; loops that
    // call it check HasFailure() themselves.
    ASSERT_TRUE(process().WaitExit(5s).has_value());
  }
  // Once it listens; serving (its tables loaded) when waitServing.
  void Restart(bool waitServing = true) {
    server_ = StartServer(ServerEnv());
    ASSERT_TRUE(server_.has_value());
    if (waitServing) WaitServing();
  }
  // Until "/healthz" answers 200.
  void WaitServing() {
    // 500 tries 10 ms apart, so about 5 s plus the time of the requests. A refused connection
    // counts as not serving yet, not as an error.
    for (int i = 0; i < 500; ++i) {
      auto h = zt::HttpGet(port(), "/healthz");
      if (h.ok() && h->status == 200) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never serving";
  }
  // Reads the file anew on each call, so the answer reflects the moment of the call. A missing
  // table is recorded as a failure and comes back as nullopt; callers assert on the result before
  // they dereference it.
  std::optional<StoredTable> Stored(const std::string& id) {
    for (StoredTable& t : ReadStoredTables(db_))
      if (t.id == id) return t;
    ADD_FAILURE() << "table " << id << " is not stored";
    return std::nullopt;
  }

  ScratchDir dir_;
  // The path stays the same through Restart(), which is how a new process finds what the killed
  // one left.
  std::string db_;
};

// Puts one table in each phase (waiting, playing, ended), kills the server, and checks the tables
// twice: first in the file, then through a new server.
TEST_F(StoreTest, EveryPhaseComesBackAfterAKill) {
  Client a(port()), b(port());
  const std::string waiting = TwoSeats(a, b);

  const std::string playing = TwoSeats(a, b);
  a.Send(Msg("start", playing));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);
  for (int move = 0; move < 3; ++move) {
    // The turn is read from the view that ReadUpdates() has just refreshed. The index picks from
    // seats directly, so seats must stay in join order.
    Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
    mover.client->Send(Msg("draw", playing, As(mover.id)));
    ReadUpdates(seats);
  }

  const std::string ended = TwoSeats(a, b);
  // WinAGame() returns the winner's seat, 0 for a and 1 for b; the rule is then sent by that
  // client under the matching player id.
  const size_t w = WinAGame(a, b, ended);
  Client& winner = w == 0 ? a : b;
  SetRule(winner, ended, w == 0 ? "p1" : "p2", kRuleScript, "anything goes");
  // Both frames are awaited before the kill, so the rule change has been answered and the file is
  // expected to hold it.
  EXPECT_EQ(S(a.Next().at("type")), "rules_updated");
  EXPECT_EQ(S(b.Next().at("type")), "rules_updated");

  Kill();
  std::vector<StoredTable> stored = ReadStoredTables(db_);
  ASSERT_EQ(stored.size(), 3u);
  for (const StoredTable& t : stored) ExpectConsistent(t);
  auto p = Stored(playing);
  ASSERT_TRUE(p);
  // One PositionKey is built from the stored row, the other from the last view the player
  // received; equal keys mean the kill cost that seat nothing.
  EXPECT_EQ(PositionKey(*p, 0), PositionKey(seats[0].view, "p1"));
  EXPECT_EQ(PositionKey(*p, 1), PositionKey(seats[1].view, "p2"));
  auto wt = Stored(waiting);
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->phase, "waiting");
  ASSERT_EQ(wt->seats.size(), 2u);
  EXPECT_EQ(wt->seats[1].name, "Bob");
  auto e = Stored(ended);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->phase, "ended");
  EXPECT_EQ(e->script, kRuleScript);

  Restart();
  auto health = zt::HttpGet(port(), "/healthz");
  ASSERT_TRUE(health.ok());
  // The whole body is compared: no connections, since the earlier clients belonged to the killed
  // process, and the three tables loaded from the file.
  EXPECT_EQ(health->body,
            "{\"connections\":0,\"instance\":0,\"store\":\"ok\",\"tables\":3}"
            "\n");
  auto script = zt::HttpGet(port(), "/api/script?game_id=" + ended);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->body, "{\"script\":" + Quote(kRuleScript) + "}\n");
  // The ended table starts again under its house rule, for the same
  // players; any connection may start it.
  Client c(port());
  c.Send(Msg("start", ended));
  // c has no seat at the table, so starting the game must send it nothing.
  c.ExpectNothingPending();
  ::kill(process().pid(), SIGTERM);
  // This time the server is asked to stop and must exit with 0. The stored phase then has to have
  // moved from "ended" to "playing".
  ASSERT_EQ(process().WaitExit(10s), std::optional<int>(0));
  auto again = Stored(ended);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, "playing");
  EXPECT_NE(again->gameRules.find("anything goes"), std::string::npos);
  ASSERT_EQ(again->seats.size(), 2u);
  EXPECT_EQ(again->seats[0].name, "Ann");
  ExpectConsistent(*again);
}

TEST_F(StoreTest, RefusesADatabaseOfANewerVersionAndLeavesIt) {
  // The fixture's own server isn't needed; the test starts its own child on another file.
  Kill();
  const std::string future = dir_.File("future.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(future.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE schema_version (version INTEGER);"
                         "INSERT INTO schema_version VALUES (9);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the first snapshot, so that the bytes compared later are those of a finished
  // file with no connection of the test's own still open.
  sqlite3_close(db);
  // Reads the file in binary and whole, so that even a change in a header byte would show in the
  // comparison.
  auto bytes = [&] {
    std::ifstream in(future, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string before = bytes();
  auto child = zt::ChildProcess::Start(
      Spec({{"ZELMO_DB", future}, {"PORT", std::to_string(zt::FreePort())}}));
  ASSERT_TRUE(child.ok());
  // Version 9 against the program's 4 must end in exit status 1, before the "Server starting" line
  // is printed.
  EXPECT_EQ((*child)->WaitExit(10s), std::optional<int>(1));
  EXPECT_NE((*child)->Stderr().find(
                "store " + future +
                ": schema version 9 is newer than this program's 4; refusing "
                "to start, nothing was changed"),
            std::string::npos)
      << (*child)->Stderr();
  EXPECT_EQ((*child)->Stderr().find("Server starting"), std::string::npos);
  EXPECT_EQ(bytes(), before);
}

// Two players at one table, moving as fast as the server answers, each
// remembering every position it was shown. Stops quietly when the server
// goes away.
class Driver {
 public:
  // Creates a table, seats p0 and p1, then plays until the game ends, stop is set, or a read or
  // send fails. Failures return without a test failure, because a server killed mid-move is the
  // expected ending.
  void Run(uint16_t port) {
    for (auto& c : clients_) {
      if (!c.Connect(port, "/ws", 2s).ok()) return;
    }
    if (!clients_[0].SendText(R"({"type":"create"})").ok()) return;
    auto created = Read(0);
    if (!created || S(created->at("type")) != "created") return;
    id_ = S(created->at("game_id"));
    // Each join is answered to everyone already seated, so player 0's join brings one update and
    // player 1's brings two. Reading exactly those keeps both streams in step.
    for (int i = 0; i < 2; ++i) {
      std::string me = "p" + std::to_string(i);
      if (!clients_[i]
               .SendText(Msg("join", id_, As(me) + ",\"player_name\":\"N\""))
               .ok())
        return;
      for (int j = 0; j <= i; ++j)
        if (!Update(j)) return;
    }
    if (!clients_[0].SendText(Msg("start", id_)).ok()) return;
    for (;;) {
      // Both seats read their update before anyone moves, so the two views describe the same
      // position when the mover is chosen.
      if (!Update(0) || !Update(1) || stop) return;
      const json::object& v = views_[0];
      if (S(v.at("state")) != "playing") {
        if (!replay || !clients_[0].SendText(Msg("start", id_)).ok()) return;
        continue;  // the next game at the same table
      }
      int mover = static_cast<int>(v.at("current_player_index").as_int64());
      std::string me = "p" + std::to_string(mover);
      // The card is chosen from the mover's own view. With no move to make, the player draws
      // instead.
      std::optional<Move> m = ChooseCard(views_[mover], me);
      std::string text =
          m ? Msg("play", id_,
                  As(me) + ",\"card_idx\":" + std::to_string(m->index) +
                      ",\"chosen_suit\":" + Quote(m->suit))
            : Msg("draw", id_, As(me));
      if (!clients_[mover].SendText(text).ok()) return;
    }
  }

  // Plays game after game instead of one, until stop.
  bool replay = false;
  // Atomic because the test thread sets it while Run() reads it on another. replay can be a plain
  // bool as it is set before the thread starts.
  std::atomic<bool> stop{false};

  const std::string& id() const { return id_; }
  // To be read only once the thread in Run() is joined; nothing locks these vectors.
  const std::vector<std::string>& seen(int seat) const { return seen_[seat]; }

 private:
  // A timeout of 3 s, a closed connection and a frame that isn't JSON all give nullopt, which the
  // callers treat alike as the end of the run.
  std::optional<json::value> Read(int i) {
    std::optional<std::string> f = clients_[i].Receive(3s);
    if (!f) return std::nullopt;
    auto v = zelmo::ParseJson(*f);
    if (!v.ok()) return std::nullopt;
    return v.value();
  }
  // Stores the view and appends its key together, so the last entry of seen_[i] is the position in
  // views_[i]. A frame of another type ends the run.
  bool Update(int i) {
    auto v = Read(i);
    if (!v || S(v->at("type")) != "update") return false;
    views_[i] = v->at("game").as_object();
    seen_[i].push_back(PositionKey(views_[i], "p" + std::to_string(i)));
    return true;
  }

  // The index is the seat in all three arrays, and player i plays under the id "p" followed by i.
  zt::WsTestClient clients_[2];
  json::object views_[2];
  std::vector<std::string> seen_[2];
  std::string id_;
};

// The position stored for a seat is the last one that seat was shown, or
// one it was not shown yet (its frame was held for the write the kill
// interrupted); never one it had already moved past.
void ExpectNothingSeenIsLost(const StoredTable& t, const Driver& d) {
  // The bound on t.seats covers a kill that came before both players had joined.
  for (int seat = 0; seat < 2 && seat < static_cast<int>(t.seats.size());
       ++seat) {
    const std::vector<std::string>& seen = d.seen(seat);
    const std::string key = PositionKey(t, seat);
    // Searching from the back finds the latest showing of a position that occurred more than once.
    // With seen A, B, C: a stored C is at distance 0 and passes, B is at distance 1 and fails as
    // one position lost, and an unknown D isn't found and passes as not shown yet.
    auto last = std::find(seen.rbegin(), seen.rend(), key);
    if (last != seen.rend()) {
      EXPECT_EQ(last, seen.rbegin())
          << "table " << t.id << " seat " << seat << " went back "
          << (last - seen.rbegin()) << " positions";
    }
  }
}

// Eight rounds of four tables each, all on one file. Tables from earlier rounds stay in it, so
// every round checks them again after one more kill.
TEST_F(StoreTest, KillNineAtRandomMomentsUnderLoadLeavesEveryTableWhole) {
  std::mt19937 rng(std::random_device{}());
  // A pause of 50 to 600 ms lets the kill fall anywhere from the first joins to the middle of a
  // game.
  std::uniform_int_distribution<int> pause(50, 600);
  constexpr int kRounds = 8, kTables = 4;
  size_t tablesChecked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Round 0 uses the server that SetUp() started; each later round must start from the file the
    // last kill left.
    if (round > 0) Restart();
    // Made at full size at once: the atomic member means a Driver can't be moved, and the threads
    // hold references to the elements.
    std::vector<Driver> drivers(kTables);
    std::vector<std::thread> threads;
    for (auto& d : drivers)
      threads.emplace_back([&d, p = port()] { d.Run(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    Kill();
    // The drivers return once their connections fail. They must be joined before id() and seen()
    // are read below.
    for (auto& t : threads) t.join();

    std::vector<StoredTable> stored = ReadStoredTables(db_);
    for (const StoredTable& t : stored) ExpectConsistent(t);
    for (const Driver& d : drivers) {
      // Without an update to the second seat the table may not have been fully set up when the
      // kill came, so nothing is demanded of it.
      if (d.id().empty() || d.seen(1).empty()) continue;
      auto t =
          std::find_if(stored.begin(), stored.end(),
                       [&](const StoredTable& s) { return s.id == d.id(); });
      ASSERT_NE(t, stored.end()) << "a table a player saw is not stored";
      ExpectNothingSeenIsLost(*t, d);
      ++tablesChecked;
    }
    // Stops after the first bad round, including a failed ASSERT inside Kill() or Restart(), which
    // would not end this test by itself.
    if (HasFailure()) return;
  }
  // Keeps the test from passing when every kill came too early for any table to be compared.
  EXPECT_GT(tablesChecked, 0u);
  // And the server still starts from what the kills left.
  Restart();
  auto health = zt::HttpGet(port(), "/healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_NE(health->body.find("\"store\":\"ok\""), std::string::npos);
}

// A protocol version 2 player: reads frames in order, skipping presence.
class V2Player {
 public:
  V2Player(uint16_t port, std::string id) : id_(std::move(id)) {
    zelmo::Status s = ws_.Connect(port, "/ws?v=2");
    EXPECT_TRUE(s.ok()) << s.message();
  }
  void Send(const std::string& text) { EXPECT_TRUE(ws_.SendText(text).ok()); }
  // The next frame other than presence; it must have this type.
  json::object Expect(std::string_view type) {
    // Each pass waits up to 10 s, so a presence frame starts the wait afresh. Any other unexpected
    // frame is a failure and gives an empty object.
    for (;;) {
      std::optional<std::string> f = ws_.Receive(10s);
      if (!f) {
        ADD_FAILURE() << "no " << type << " frame";
        return {};
      }
      auto v = zelmo::ParseJson(*f);
      if (!v.ok() || !v->is_object()) {
        ADD_FAILURE() << *f;
        return {};
      }
      if (S(v->at("type")) == "presence") continue;
      if (S(v->at("type")) != type) {
        ADD_FAILURE() << "expected " << type << ", got " << *f;
        return {};
      }
      return v->as_object();
    }
  }
  json::object NextView() {
    json::object u = Expect("update");
    if (!u.empty()) view = u["game"].as_object();
    return view;
  }
  // Plays game after game instead of one, until stop.
  bool replay = false;
  std::atomic<bool> stop{false};

  const std::string& id() const { return id_; }

  // The last game state received, from which PlayOneMove() takes the turn and the mover's cards.
  json::object view;

 private:
  zt::WsTestClient ws_;
  std::string id_;
};

// The standard move for whoever is to move, then every player's update.
bool PlayOneMove(std::vector<V2Player*>& players, const std::string& game) {
  const json::object& v = players[0]->view;
  if (S(v.at("state")) != "playing") return false;
  // The index is a seat number, so players must be listed in the order they joined.
  V2Player& mover = *players[v.at("current_player_index").as_int64()];
  std::optional<Move> m = ChooseCard(mover.view, mover.id());
  mover.Send(m ? Msg("play", game,
                     As(mover.id()) +
                         ",\"card_idx\":" + std::to_string(m->index) +
                         ",\"chosen_suit\":" + Quote(m->suit))
               : Msg("draw", game, As(mover.id())));
  // Every player has to take its update here. One left unread would be taken for the answer to the
  // next move, and the next choice would rest on an old view.
  for (V2Player* p : players) {
    if (p->NextView().empty()) return false;
  }
  return true;
}

TEST_F(StoreTest, PlayersRejoinAfterARestartMidGameAndFinishIt) {
  std::string game, tokens[2];
  std::string seen[2];
  {
    V2Player a(port(), "p1"), b(port(), "p2");
    a.Send(R"({"type":"create"})");
    game = S(a.Expect("created")["game_id"]);
    a.Send(Msg("join", game, As("p1") + ",\"player_name\":\"Ann\""));
    // The answers to a join come in a fixed order: update, seat, rules_updated. Expect() accepts
    // only the named type, so the order is tested as well.
    a.NextView();
    tokens[0] = S(a.Expect("seat")["token"]);
    a.Expect("rules_updated");
    b.Send(Msg("join", game, As("p2") + ",\"player_name\":\"Bob\""));
    a.NextView();
    b.NextView();
    tokens[1] = S(b.Expect("seat")["token"]);
    b.Expect("rules_updated");
    a.Send(Msg("start", game));
    a.NextView();
    b.NextView();
    std::vector<V2Player*> players = {&a, &b};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(PlayOneMove(players, game));
    seen[0] = PositionKey(a.view, "p1");
    seen[1] = PositionKey(b.view, "p2");
    // Killed while both players are still connected, so the server never sees them leave.
    Kill();
  }
  // Only hashes of the tokens are in the file.
  std::ifstream in(db_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (const std::string& t : tokens) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(bytes.find(t), std::string::npos);
  }

  Restart();
  V2Player a(port(), "p1"), b(port(), "p2");
  // A wrong token gets nothing.
  a.Send(Msg("rejoin", game, As("p1") + ",\"token\":" + Quote(tokens[1])));
  EXPECT_EQ(S(a.Expect("error")["message"]), "invalid seat token");
  V2Player* players[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    players[i]->Send(
        Msg("rejoin", game,
            As(players[i]->id()) + ",\"token\":" + Quote(tokens[i])));
    // The same hands and turn as before the kill.
    EXPECT_EQ(PositionKey(players[i]->NextView(), players[i]->id()), seen[i]);
    // Rejoining hands back the same token rather than a new one, so a player could use it again
    // after another restart.
    EXPECT_EQ(S(players[i]->Expect("seat")["token"]), tokens[i]);
    players[i]->Expect("rules_updated");
  }
  // b's rejoin reaches a as nothing but presence; both play on to the end.
  std::vector<V2Player*> list = {&a, &b};
  int moves = 0;
  // The limit of 2000 moves keeps a game that doesn't finish from hanging the test; the check for
  // "ended" below then fails.
  while (S(a.view.at("state")) == "playing" && moves++ < 2000) {
    ASSERT_TRUE(PlayOneMove(list, game));
  }
  EXPECT_EQ(S(a.view.at("state")), "ended");
  EXPECT_TRUE(a.view.at("winner").is_object());
}

class IdleStoreTest : public StoreTest {
 protected:
  // Tables idle for 300 ms may be removed, which is short enough for a test to wait for.
  Env MoreEnv() override { return {{"ZELMO_IDLE_TABLE_MS", "300"}}; }
};

TEST_F(IdleStoreTest, ARemovedIdleTableLeavesTheStoreAndStaysGone) {
  // This client stays connected throughout, so its table must survive while the other, whose only
  // player leaves at the end of the inner block, is removed.
  Client keep(port());
  const std::string kept = keep.Create();
  keep.Join(kept, "p1", "Ann");
  keep.NextUpdate();
  std::string gone;
  {
    Client c(port());
    gone = c.Create();
    c.Join(gone, "p1", "Bob");
    c.NextUpdate();
  }
  ASSERT_TRUE(process().WaitForStderr("table " + gone + " removed", 10s));
  // Written with the run that removed it: by the next run, it is gone.
  keep.ExpectNothingPending();
  Kill();
  std::vector<StoredTable> stored = ReadStoredTables(db_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, kept);
  Restart();
  Client late(port());
  late.Join(gone, "p2", "Cleo");
  // The new server loaded its tables from the file, so this answer shows that the removal was
  // stored too.
  EXPECT_EQ(late.NextError(), "game not found");
}

TEST_F(StoreTest, ASecondZelmoOnTheSameFileIsRefused) {
  Env env = ServerEnv();
  // A port of its own, so that the exit can only be blamed on the shared file and not on an
  // address already in use.
  env.emplace_back("PORT", std::to_string(zt::FreePort()));
  auto second = zt::ChildProcess::Start(Spec(env));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->WaitExit(10s), 1);
  EXPECT_NE((*second)->Stderr().find(
                "store " + db_ +
                ": in use by another zelmo process; refusing to start"),
            std::string::npos)
      << (*second)->Stderr();
  // The first one goes on.
  auto health = zt::HttpGet(port(), "/healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
}

// A missing file counts as 0 bytes. The log checks need this, since SQLite may delete the "-wal"
// file when its last connection closes.
int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// An operator's sqlite3 holding the write lock for 5 s: play goes on, each
// move's round trip within the stall bound (and a scheduling margin),
// "/healthz" says 503 within a second, and the store catches up after.
TEST_F(StoreTest, AnOutsideLockForFiveSecondsNeverHoldsPlay) {
  constexpr auto kStall = 500ms;  // ZELMO_DB_STALL_MS's default
  Client a(port()), b(port());
  const std::string id = TwoSeats(a, b);
  a.Send(Msg("start", id));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);

  sqlite3* op = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &op), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, though this connection never writes anything.
  ASSERT_EQ(sqlite3_exec(op, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto locked = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::atomic<int64_t> unhealthyAfterMs{-1};
  // Polls health on its own thread, so that the answers don't depend on the pace of play. Just the
  // first 503 is timed; -1 means none was seen.
  std::thread probe([&] {
    while (!done) {
      auto h = zt::HttpGet(port(), "/healthz");
      if (h.ok() && h->status == 503 && unhealthyAfterMs < 0) {
        EXPECT_NE(h->body.find("\"store\":\"lagging\""), std::string::npos)
            << h->body;
        unhealthyAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - locked)
                .count();
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::chrono::steady_clock::duration slowest{};
  int moves = 0;
  while (std::chrono::steady_clock::now() - locked < 5s) {
    const auto sent = std::chrono::steady_clock::now();
    if (S(seats[0].view.at("state")) != "playing") {
      a.Send(Msg("start", id));  // the next game at the same table
    } else {
      Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
      std::optional<Move> m = ChooseCard(mover.view, mover.id);
      mover.client->Send(
          m ? Msg("play", id,
                  As(mover.id) + ",\"card_idx\":" + std::to_string(m->index) +
                      ",\"chosen_suit\":" + Quote(m->suit))
            : Msg("draw", id, As(mover.id)));
    }
    ReadUpdates(seats);
    // Breaks instead of returning: the probe thread must still be joined, as destroying a joinable
    // std::thread ends the whole test program.
    if (HasFailure()) break;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    ++moves;
    std::this_thread::sleep_for(50ms);
  }
  sqlite3_exec(op, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(op);
  done = true;
  probe.join();
  // If every move waited out the full 500 ms stall, with the 50 ms pause about 9 would fit into 5
  // s. More than 20 shows that play doesn't pay the stall each time.
  EXPECT_GT(moves, 20);
  // The limit is 500 + 300 = 800 ms for a whole round trip, both players' updates included.
  EXPECT_LT(slowest, kStall + 300ms);
  EXPECT_GE(unhealthyAfterMs.load(), 0) << "never 503";
  EXPECT_LT(unhealthyAfterMs.load(), 1000);
  std::printf(
      "outside lock 5 s: %d moves, slowest round trip %lld ms, 503 "
      "after %lld ms\n",
      moves,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(slowest)
              .count()),
      static_cast<long long>(unhealthyAfterMs.load()));

  // Caught up: healthy again, and the file holds the position last shown.
  bool healthy = false;
  for (int i = 0; i < 60 && !healthy; ++i) {
    auto h = zt::HttpGet(port(), "/healthz");
    healthy = h.ok() && h->status == 200;
    if (!healthy) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(healthy);
  // A kill and not SIGTERM, so that a flush at shutdown can't make up for a store that had not
  // caught up.
  Kill();
  auto t = Stored(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(PositionKey(*t, 0), PositionKey(seats[0].view, "p1"));
}

// A full disk, made cheaply: the process may not write past 256 KB
// (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write fails with EFBIG as it
// would with ENOSPC). Tables are still created and answered, "/healthz"
// says 503 "failing"; once the bound is lifted the store catches up.
TEST(FullDiskTest, AFailingStoreAnswers503AndRecovers) {
  ScratchDir dir;
  const std::string db = dir.File("tables.db");
  const uint16_t port = zt::FreePort();
  // The waiting-table limit of 5000 lies above the 2000 tables the loop may create, so creation
  // isn't refused before the file is full.
  zt::ChildSpec spec = Spec({{"ZELMO_DB", db},
                             {"PORT", std::to_string(port)},
                             {"ZELMO_MAX_WAITING_TABLES", "5000"}});
  // An ignored signal stays ignored across exec, and exec keeps the pid, so (*child)->pid() is
  // zelmo itself for prlimit and kill. Bash counts -f in units of 1024 bytes, hence 256 KB; -S
  // lowers the soft limit alone, which leaves room to raise it again.
  spec.args = {"-c", "trap '' XFSZ; ulimit -S -f 256; exec " + kBinary};
  spec.program = "/bin/bash";
  auto child = zt::ChildProcess::Start(spec);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(zt::WaitForPort(port, 10s));

  Client c(port);
  std::vector<std::string> ids;
  int status = 200;
  std::string body;
  // One health check per created table stops the loop soon after the first failed write shows.
  while (status == 200 && ids.size() < 2000) {
    ids.push_back(c.Create());
    if (ids.back().empty()) break;
    auto h = zt::HttpGet(port, "/healthz");
    ASSERT_TRUE(h.ok());
    status = h->status;
    body = h->body;
  }
  ASSERT_EQ(status, 503) << "the file never filled";
  EXPECT_NE(body.find("\"store\":\"failing\""), std::string::npos) << body;
  // Play goes on meanwhile.
  ids.push_back(c.Create());
  EXPECT_FALSE(ids.back().empty());

  rlimit unbounded = {RLIM_INFINITY, RLIM_INFINITY};
  // Lifts the limit on the running process, so recovery has to happen without a restart.
  ASSERT_EQ(::prlimit((*child)->pid(), RLIMIT_FSIZE, &unbounded, nullptr), 0)
      << std::strerror(errno);
  bool healthy = false;
  for (int i = 0; i < 100 && !healthy; ++i) {
    auto h = zt::HttpGet(port, "/healthz");
    healthy = h.ok() && h->status == 200;
    if (!healthy) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(healthy);
  c.ExpectNothingPending();  // a run after the catch-up
  ::kill((*child)->pid(), SIGKILL);
  (*child)->WaitExit(5s);
  std::set<std::string> stored;
  for (const StoredTable& t : ReadStoredTables(db)) stored.insert(t.id);
  // Includes the tables created while writes were failing: the clients were given those ids, so
  // they must have reached the file by the kill.
  for (const std::string& id : ids) EXPECT_EQ(stored.count(id), 1u) << id;
}

// While the tables load, "/healthz" says 503 and a message waits for the
// load instead of being answered "game not found".
TEST_F(StoreTest, WhileTablesLoadHealthIs503AndMessagesWait) {
  Client a(port()), b(port());
  const std::string id = TwoSeats(a, b);
  Kill();
  // 3000 more tables, copies of this one, make the load take a while.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // The recursive query yields 1 to 3000, and '%08x' turns them into ids from 00000001 to
  // 00000bb8. Joined with the rows of the one real table, each statement copies them 3000 times,
  // so the two players become 6000 more rows.
  const std::string copies =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
      "i < 3000) ";
  // The INSERTs name no columns, so each SELECT must list its values in the table's column order;
  // a change to the schema has to be followed here.
  for (const std::string& sql :
       {copies +
            "INSERT INTO tables SELECT printf('%08x', i), game_rules, "
            "house_rules FROM tables, n WHERE id = '" +
            id + "'",
        copies +
            "INSERT INTO table_states SELECT printf('%08x', i), phase, "
            "current_player, direction, penalty_cards, skip_next, "
            "active_suit, deck, discard_pile, hands, winner_seat, "
            "pending_choice, history FROM table_states, n WHERE table_id = "
            "'" +
            id + "'",
        copies +
            "INSERT INTO players SELECT printf('%08x', i), seat, id, name, "
            "token_hash, is_bot FROM players, n WHERE table_id = '" +
            id + "'",
        copies +
            "INSERT INTO table_scripts SELECT printf('%08x', i), "
            "game_script, script FROM table_scripts, n WHERE table_id "
            "= '" +
            id + "'"}) {
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  sqlite3_close(db);

  // Waiting for 200 here would sit out the very load that the next request has to catch in
  // progress.
  Restart(/*waitServing=*/false);
  auto first = zt::HttpGet(port(), "/healthz");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 503) << first->body;
  Client late(port());
  late.Join(id, "p3", "Cleo");
  // The join was sent during the load and is answered with the two stored players plus Cleo. An
  // update means the load is over, so health can be asked once, without polling.
  json::object view = late.NextUpdate();
  EXPECT_EQ(view.at("players").as_array().size(), 3u);
  auto after = zt::HttpGet(port(), "/healthz");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 200) << after->body;
  // The 3000 copies and the original.
  EXPECT_NE(after->body.find("\"tables\":3001"), std::string::npos)
      << after->body;
}

class BoundedLogTest : public StoreTest {
 protected:
  Env MoreEnv() override { return {{"ZELMO_DB_WAL_MAX_MB", "4"}}; }
};

// Under sustained play the log stays under its bound; after SIGTERM it is
// empty, and the database file copied alone holds every table.
TEST_F(BoundedLogTest, TheLogStaysBoundedAndACopyAfterSigtermIsWhole) {
  std::vector<Driver> drivers(8);
  std::vector<std::thread> threads;
  for (auto& d : drivers) {
    // Set before the thread exists, so Run() reads it without a race.
    d.replay = true;
    threads.emplace_back([&d, p = port()] { d.Run(p); });
  }
  int64_t peak = 0;
  for (auto end = std::chrono::steady_clock::now() + 4s;
       std::chrono::steady_clock::now() < end;) {
    // Sampled from outside every 10 ms, as the log may shrink again between two looks.
    peak = std::max(peak, FileBytes(db_ + "-wal"));
    std::this_thread::sleep_for(10ms);
  }
  // The store's series, as a scrape sees them.
  auto scrape = zt::HttpGet(port(), "/metrics");
  ASSERT_TRUE(scrape.ok());
  auto parsed = zelmo::testutil::ParseExposition(scrape->body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  std::map<std::string, double> series = zelmo::testutil::SeriesValues(*parsed);
  EXPECT_EQ(series["zelmo_store_state{state=\"ok\"}"], 1);
  EXPECT_EQ(series["zelmo_store_state{state=\"lagging\"}"], 0);
  // 4 MB plus 1 MB of allowance, 5242880 bytes; the sampled peak is held to the same figure.
  EXPECT_LE(series["zelmo_store_wal_bytes"], (4 << 20) + (1 << 20));
  const double written = series["zelmo_store_wal_written_bytes_total"];
  EXPECT_GT(written, 0);
  // Play stops first: what is under test is the store's stop, and the
  // listener's stop with messages still streaming in is another matter.
  for (auto& d : drivers) d.stop = true;
  for (auto& t : threads) t.join();
  ::kill(process().pid(), SIGTERM);
  EXPECT_EQ(process().WaitExit(15s), 0) << process().Stderr();
  // Counts the updates seat 0 received, so joins and starts are included. The division below is
  // skipped when there were none.
  size_t moves = 0;
  for (const Driver& d : drivers) moves += d.seen(0).size();
  std::printf(
      "4 MB bound, 8 tables in play for 4 s: -wal at most %.2f MB, %zu "
      "moves, %.0f log bytes per move\n",
      peak / 1048576.0, moves, moves ? written / moves : 0.0);
  EXPECT_LE(peak, (4 << 20) + (1 << 20));
  EXPECT_EQ(FileBytes(db_ + "-wal"), 0);

  ScratchDir elsewhere;
  const std::string copy = elsewhere.File("copy.db");
  // The main file alone is copied, so anything still sitting in the log would be missing from the
  // copy.
  fs::copy_file(db_, copy);
  std::vector<StoredTable> stored = ReadStoredTables(copy);
  size_t found = 0;
  for (const Driver& d : drivers) {
    if (d.id().empty()) continue;
    auto t = std::find_if(stored.begin(), stored.end(),
                          [&](const StoredTable& s) { return s.id == d.id(); });
    EXPECT_NE(t, stored.end()) << "table " << d.id() << " not in the copy";
    if (t != stored.end()) ExpectConsistent(*t);
    ++found;
  }
  // Drivers without a table id were skipped above; this requires that all eight got one.
  EXPECT_EQ(found, drivers.size());
}

TEST(NoStoreTest, WithoutZelmoDbNothingIsWritten) {
  ScratchDir dir;
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto health = zt::HttpGet(server->port, "/healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("Content-Type"), "application/json");
  EXPECT_EQ(health->body,
            "{\"connections\":0,\"instance\":0,\"store\":\"off\",\"tables\":0}"
            "\n");
  // With no database configured, even the word "store" must be absent from the server's stderr.
  EXPECT_EQ(server->child->Stderr().find("store"), std::string::npos);
}

}  // namespace
