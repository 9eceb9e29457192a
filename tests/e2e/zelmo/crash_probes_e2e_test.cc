// Scripts that once ended or held the real program: through an anonymous
// play-test, through "set_rule" and play, and stored in the table store so
// that they strike at the next start. The server must answer each, stay up,
// and come back up with the stored ones, whose tables then play under the
// standard rules.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/zelmo/store_e2e_fixture.h"
#include "hostile/hostile_harness.h"
#include "support/http_test_client.h"

namespace {

using namespace zelmo_e2e;

// Health says serving within a few seconds: /healthz answers 503 until the
// stored tables are loaded and the phase has turned.
bool Alive(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    auto r = zt::HttpGet(port, "/healthz");
    if (r.ok() && r->status == 200) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class CrashProbeTest : public ZelmoTest {};

TEST_F(CrashProbeTest, AnonymousPlaytestsOfEachRowAreAnswered) {
  for (const HugeCallCase& row : CrashCallCases()) {
    if (row.hook == Hook::kTopLevel) continue;
    SCOPED_TRACE(row.name);
    const std::string body =
        "{\"script\":" + Quote(ScriptFor(row.hook, row.body)) +
        ",\"games\":5,\"players\":2}";
    auto r = zt::HttpRequest(port(), "POST", "/api/playtest", body, {},
                             std::chrono::seconds(30));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(Alive(port()));
  }
  // The same at the top level: the script is refused, not the process.
  auto r = zt::HttpRequest(
      port(), "POST", "/api/playtest",
      "{\"script\":" +
          Quote(ScriptFor(Hook::kTopLevel,
                          "new RegExp('(?:a|b)'.repeat(2e5)).test('a');")) +
          "}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->body.find("regular expression too large"), std::string::npos)
      << r->body;
  EXPECT_TRUE(Alive(port()));
}

TEST_F(CrashProbeTest, EachRowInstalledAndPlayedIsAnsweredAndTheServerLives) {
  for (const HugeCallCase& row : CrashCallCases()) {
    SCOPED_TRACE(row.name);
    if (row.hook == Hook::kTopLevel) {
      WonTable t = WonTable::Make(port(), [](int) { return true; });
      EXPECT_NE(t.Install(ScriptFor(row.hook, row.body)), "rules_updated");
      ASSERT_TRUE(Alive(port()));
      continue;
    }
    WonTable t = WonTable::Make(port(), [](int) { return true; });
    ASSERT_EQ(t.Install(ScriptFor(row.hook, row.body)), "rules_updated");
    t.Start();
    Seat& mover = t.Mover();
    mover.client->Send(t.PlayMsg(mover));
    // A row may hold the rules thread in one built-in call for seconds
    // (the 300,000-digit text does, and for more than ten on a busy
    // machine): its answer gets longer than a frame usually does.
    std::optional<std::string> answer = mover.client->ws().Receive(60s);
    ASSERT_TRUE(answer.has_value()) << "no answer to the play";
    auto v = zelmo::ParseJson(*answer);
    ASSERT_TRUE(v.ok() && v->is_object()) << *answer;
    ASSERT_TRUE(Alive(port()));
  }
}

// A script whose top level turns hostile only once a moment has passed: it
// passes the check of "set_rule", is stored, and strikes when the store
// loads it at the next start.
struct StoredRow {
  const char* name;
  const char* hostile;
};

const StoredRow kStoredRows[] = {
    {"RegExp of (?:a|b) x 2e5", "new RegExp('(?:a|b)'.repeat(2e5)).test('a');"},
    {"BigInt of 300,000 digits", "BigInt('9'.repeat(300000));"},
    {"endless loop", "for (;;) {}"},
    {"endless allocation",
     "var hog = []; for (;;) hog.push(new Array(1e5).fill(1));"},
};

// A seat over the versioned protocol, which hands out seat tokens, so that
// its player can take the seat back after a restart.
class TokenSeat {
 public:
  TokenSeat(uint16_t port, std::string id) : id_(std::move(id)) {
    zelmo::Status st = ws_.Connect(port, "/ws?v=2");
    EXPECT_TRUE(st.ok()) << st.message();
  }
  void Send(const std::string& text) { EXPECT_TRUE(ws_.SendText(text).ok()); }
  // The next frame of this type; frames of other types are passed over,
  // an error fails.
  json::object Await(std::string_view type) {
    for (;;) {
      std::optional<std::string> f = ws_.Receive(10s);
      if (!f) {
        ADD_FAILURE() << "no " << type << " frame for " << id_;
        return {};
      }
      auto v = zelmo::ParseJson(*f);
      if (!v.ok() || !v->is_object()) continue;
      const std::string got = S(v->at("type"));
      if (got == type) return v->as_object();
      if (got == "error") {
        ADD_FAILURE() << "expected " << type << ", got " << *f;
        return {};
      }
    }
  }
  void Update() {
    json::object u = Await("update");
    if (!u.empty()) view = u["game"].as_object();
  }
  const std::string& id() const { return id_; }

  json::object view;
  std::string token;

 private:
  zt::WsTestClient ws_;
  std::string id_;
};

// Plays the game at table with seats, in seat order, to its end; the
// winner's id.
std::string PlayOut(std::vector<TokenSeat*>& seats, const std::string& table) {
  for (int moves = 0; moves < 2000; ++moves) {
    const json::object& v = seats[0]->view;
    if (v.empty() || S(v.at("state")) != "playing") break;
    TokenSeat& mover = *seats[v.at("current_player_index").as_int64()];
    std::optional<Move> m = ChooseCard(mover.view, mover.id());
    mover.Send(m ? Msg("play", table,
                       As(mover.id()) +
                           ",\"card_idx\":" + std::to_string(m->index) +
                           ",\"chosen_suit\":" + Quote(m->suit))
                 : Msg("draw", table, As(mover.id())));
    for (TokenSeat* s : seats) s->Update();
  }
  const json::object& v = seats[0]->view;
  if (v.empty() || !v.at("winner").is_object()) return "";
  return S(v.at("winner").at("id"));
}

class StoredCrashTest : public ZelmoTest {
 protected:
  void SetUp() override {
    db_ = dir_.File("tables.db");
    ZelmoTest::SetUp();
  }
  Env ServerEnv() override { return {{"ZELMO_DB", db_}}; }

  // A table of two token seats whose first game is played out; its id.
  std::string WonTableOf(TokenSeat& a, TokenSeat& b) {
    a.Send(R"({"type":"create"})");
    const std::string id = S(a.Await("created")["game_id"]);
    a.Send(Msg("join", id, As(a.id()) + ",\"player_name\":\"Ann\""));
    a.Update();
    a.token = S(a.Await("seat")["token"]);
    b.Send(Msg("join", id, As(b.id()) + ",\"player_name\":\"Bob\""));
    b.Update();
    b.token = S(b.Await("seat")["token"]);
    a.Update();
    StartAndPlayOut(a, b, id);
    return id;
  }

  std::string StartAndPlayOut(TokenSeat& a, TokenSeat& b,
                              const std::string& id) {
    a.Send(Msg("start", id));
    a.Update();
    b.Update();
    EXPECT_EQ(S(a.view.at("state")), "playing");
    std::vector<TokenSeat*> seats = {&a, &b};
    return PlayOut(seats, id);
  }

  ScratchDir dir_;
  std::string db_;
};

TEST_F(StoredCrashTest, AStoredScriptThatStrikesAtLoadCannotKeepItDown) {
  using Clock = std::chrono::system_clock;
  const auto strikeAt = Clock::now() + std::chrono::seconds(3);
  const std::string when =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         strikeAt.time_since_epoch())
                         .count());
  struct Stored {
    std::string id, tokens[2];
  };
  std::vector<Stored> tables;
  for (const StoredRow& row : kStoredRows) {
    SCOPED_TRACE(row.name);
    TokenSeat a(port(), "p1"), b(port(), "p2");
    Stored t;
    t.id = WonTableOf(a, b);
    const std::string winner = S(a.view.at("winner").at("id"));
    TokenSeat& w = winner == "p1" ? a : b;
    const std::string script =
        ScriptFor(Hook::kTopLevel, "if (Date.now() > " + when + ") { " +
                                       row.hostile + " }\n// stored probe");
    w.Send(Msg("set_rule", t.id,
               As(winner) + ",\"script\":" + Quote(script) +
                   ",\"description\":\"probe\""));
    ASSERT_FALSE(w.Await("rules_updated").empty());
    t.tokens[0] = a.token;
    t.tokens[1] = b.token;
    tables.push_back(t);
  }
  std::this_thread::sleep_until(strikeAt + std::chrono::milliseconds(200));

  // Twice, as an operator would try: every start must come up.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ::kill(process().pid(), SIGTERM);
    ASSERT_TRUE(process().WaitExit(10s).has_value());
    server_ = StartServer(ServerEnv());
    ASSERT_TRUE(server_.has_value());
    ASSERT_TRUE(process().WaitForStderr("tables restored", 20s))
        << process().Stderr();
    ASSERT_TRUE(Alive(port()));
    for (const Stored& t : tables) {
      EXPECT_NE(process().Stderr().find("store: table " + t.id +
                                        " gets the standard rules"),
                std::string::npos)
          << t.id << "\n"
          << process().Stderr();
    }
  }

  // The players take their seats back, and the next game of each table is
  // played out under the standard rules.
  for (size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(kStoredRows[i].name);
    const Stored& t = tables[i];
    auto script = zt::HttpGet(port(), "/api/script?game_id=" + t.id);
    ASSERT_TRUE(script.ok());
    EXPECT_EQ(script->body.find("stored probe"), std::string::npos)
        << script->body;
    TokenSeat a(port(), "p1"), b(port(), "p2");
    TokenSeat* seats[2] = {&a, &b};
    for (int s = 0; s < 2; ++s) {
      seats[s]->Send(
          Msg("rejoin", t.id,
              As(seats[s]->id()) + ",\"token\":" + Quote(t.tokens[s])));
      seats[s]->Update();
    }
    EXPECT_FALSE(StartAndPlayOut(a, b, t.id).empty());
  }
  EXPECT_TRUE(Alive(port()));
}

}  // namespace
