// The real zelmo program, started on a free port from the repository root,
// spoken to over real WebSocket and HTTP on loopback.

#include "e2e/zelmo/zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

// Follows one table from creation to the deal with two connections. Every state change sends one
// update to each joined connection, so the test must read them in step: Ann reads her own join
// first, and both then read the one caused by Bob's join.
TEST_F(ZelmoTest, LobbyAndPerReceiverViews) {
  Client a(port()), b(port());
  a.Send(R"({"type":"create"})");
  json::value created = a.Next();
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(S(created.at("type")), "created");
  std::string id(created.at("game_id").as_string());
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  a.ExpectNothingPending();  // no update before a join

  a.Join(id, "p1", "Ann");
  EXPECT_EQ(a.NextUpdate().at("players").as_array().size(), 1u);
  b.Join(id, "p2", "Bob <&>");
  // Each pair holds a connection and the index of its own seat, so 1 - own is the opponent: for b,
  // own is 1 and players[0] is Ann.
  for (auto [client, own] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
    json::object g = client->NextUpdate();
    EXPECT_EQ(S(g.at("state")), "waiting");
    EXPECT_TRUE(g.at("discard_pile").is_null());
    EXPECT_TRUE(g.at("active_rules").is_null());
    EXPECT_TRUE(g.at("winner").is_null());
    EXPECT_FALSE(g.contains("pending_choice"));
    const json::array& players = g.at("players").as_array();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(S(players[1].at("name")), "Bob <&>");
    EXPECT_TRUE(players[own].at("hand").is_array());
    EXPECT_TRUE(players[own].at("hand").as_array().empty());
    // Null means hidden, not empty. Before the deal the receiver's own hand is an empty array,
    // while the opponent's hand is null even though it holds no cards either.
    EXPECT_TRUE(players[1 - own].at("hand").is_null());
  }

  a.Send(Msg("start", id));
  for (auto [client, own] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
    json::object g = client->NextUpdate();
    EXPECT_EQ(S(g.at("state")), "playing");
    EXPECT_EQ(g.at("discard_pile").as_array().size(), 1u);
    const json::array& players = g.at("players").as_array();
    EXPECT_EQ(players[own].at("hand").as_array().size(), 4u);
    EXPECT_TRUE(players[1 - own].at("hand").is_null());
    // The count is how a receiver learns the size of a hand it may not see.
    EXPECT_EQ(players[1 - own].at("hand_count"), 4);
  }
}

// Sends requests that must be refused or ignored, first at a table with one seated player and then
// in a running game. The rows have to run before Bob joins, because "not enough players" needs a
// single seat and two rows need b to be a connection without one.
TEST_F(ZelmoTest, RefusalsAndSilences) {
  Client a(port()), b(port()), c(port());
  std::string waiting = a.Create();
  a.Join(waiting, "p1", "Ann");
  a.NextUpdate();

  struct Row {
    const char* name;
    Client* sender;
    std::string text;
    const char* error;  // nullptr: no answer
  };
  const Row kRows[] = {
      {"malformed JSON", &a, "{\"type\":", nullptr},
      {"wrong type for card_idx", &a,
       Msg("play", waiting, As("p1") + ",\"card_idx\":\"0\""), nullptr},
      {"unknown type", &a, Msg("shuffle", waiting), nullptr},
      {"join a missing table", &c, Msg("join", "nothere", As("x")),
       "game not found"},
      {"start a missing table", &c, Msg("start", "nothere"), "game not found"},
      {"draw at a missing table", &c, Msg("draw", "nothere", As("x")), nullptr},
      {"start with one player", &b, Msg("start", waiting),
       "not enough players"},
      {"draw from a connection that never joined", &b,
       Msg("draw", waiting, As("p1")), nullptr},
      {"set_rule before any win", &a,
       Msg("set_rule", waiting, As("p1") + ",\"script\":\"x\""),
       "only the winner can propose a new rule"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    r.sender->Send(r.text);
    // A silent row reads nothing here. The probes below detect an unwanted answer, since it would
    // arrive ahead of the probe's "game not found". Where that text is also the expected error,
    // this read takes the row's own answer and the probe takes the second.
    if (r.error) {
      EXPECT_EQ(r.sender->NextError(), r.error);
    }
    // Nobody got anything else, and every connection is still open.
    for (Client* cl : {&a, &b, &c}) cl->ExpectNothingPending();
  }

  // A play under another seat's id is dropped: no answer and, since every
  // change is broadcast, no change.
  b.Join(waiting, "p2", "Bob");
  a.NextUpdate();
  b.NextUpdate();
  a.Send(Msg("start", waiting));
  a.NextUpdate();
  b.NextUpdate();
  b.Send(Msg("play", waiting, As("p1") + ",\"card_idx\":0"));
  // Here the sender has no seat at all, whereas b in the line before has one and borrows another
  // player's id.
  c.Send(Msg("draw", waiting, As("p1")));
  for (Client* cl : {&a, &b, &c}) cl->ExpectNothingPending();
}

// The first card laid asks a question; "yes" wins at once.
constexpr std::string_view kAsksScript = R"js(
// Asks after every card; a <yes> & only a yes wins.
function canPlay(cards, topCard, state) { return cards.length === 1; }
function onPlayed(cards, state) {
    return { choicePrompt: "Win now?", choiceOptions: ["yes", "no"] };
}
function onChoice(choice, state) { return { instantWin: choice === "yes" }; }
)js";

// Plays a real game to its end, because only a winner may propose a rule, then installs
// kAsksScript, restarts the table and answers the script's question. Both connections have to be
// drained after each broadcast, or a later read would meet an old frame.
TEST_F(ZelmoTest, StandardGameToAWinnerThenNewRuleQuestionsAndAnswers) {
  Client a(port()), b(port());
  std::string id = TwoSeats(a, b);
  size_t winnerSeat = WinAGame(a, b, id);
  ASSERT_FALSE(HasFailure());
  Client* clients[] = {&a, &b};
  const std::string ids[] = {"p1", "p2"};
  const std::string names[] = {"Ann", "Bob"};
  Client& winner = *clients[winnerSeat];
  Client& loser = *clients[1 - winnerSeat];

  // The loser sends the same script that is accepted further down, so the refusal can only concern
  // who sent it.
  SetRule(loser, id, ids[1 - winnerSeat], kAsksScript, "ask first");
  EXPECT_EQ(loser.NextError(), "only the winner can propose a new rule");
  // This script defines canPlay but not onPlayed, so it passes the winner check and fails the
  // script check. The failed attempt does not use up the winner's right, as the next SetRule
  // succeeds.
  SetRule(winner, id, ids[winnerSeat], "function canPlay() {}", "broken");
  EXPECT_EQ(winner.NextError(),
            "invalid script: script is missing required function \"onPlayed\"");

  SetRule(winner, id, ids[winnerSeat], kAsksScript, "ask <first> & win");
  for (Client* cl : clients) {
    json::value v = cl->Next();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(S(v.at("type")), "rules_updated");
    EXPECT_EQ(S(v.at("script")), kAsksScript);
    const json::array& rules = v.at("rules").as_array();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(S(rules[0].at("description")), "ask <first> & win");
    EXPECT_EQ(S(rules[0].at("proposed_by")), names[winnerSeat]);
    cl->ExpectNothingPending();  // no "update" with it
  }

  // The endpoint has the new script before the restart, escaped.
  auto reply = zt::HttpGet(port(), "/api/script?game_id=" + id);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body.find('<'), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("\\u003cyes\\u003e \\u0026 only"),
            std::string::npos);
  auto body = zelmo::ParseJson(reply->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(S(body->at("script")), kAsksScript);

  // The restart deals to the same seats under the new script and rules.
  loser.Send(Msg("start", id));
  // The order must match the server's player list, because current_player_index is used directly
  // as an index into this vector.
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);
  for (const Seat& s : seats) {
    EXPECT_EQ(S(s.view.at("state")), "playing");
    EXPECT_TRUE(s.view.at("winner").is_null());
    ASSERT_TRUE(s.view.at("active_rules").is_array());
    EXPECT_EQ(s.view.at("active_rules").as_array().size(), 1u);
    EXPECT_EQ(s.view.at("players").as_array()[0].at("name"), "Ann");
    EXPECT_EQ(OwnHand(s.view, s.id).size(), 4u);
  }

  // Both seats are picked before the play, since ReadUpdates replaces the views and the index in
  // them may then differ. The references stay valid because the vector is never resized.
  Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
  Seat& other = seats[1 - seats[0].view.at("current_player_index").as_int64()];
  // Card 0 will do whatever was dealt: the script's canPlay looks only at the number of cards,
  // which is one.
  mover.client->Send(Msg("play", id, As(mover.id) + ",\"card_idx\":0"));
  ReadUpdates(seats);
  for (const Seat& s : seats) {
    ASSERT_TRUE(s.view.contains("pending_choice"));
    const json::value& q = s.view.at("pending_choice");
    EXPECT_EQ(S(q.at("player_id")), mover.id);
    EXPECT_EQ(S(q.at("prompt")), "Win now?");
    EXPECT_EQ(q.at("options"), json::parse(R"(["yes","no"])"));
  }
  // The two wrong answers come first, and the question must survive both. Each refusal goes to its
  // sender alone: if it were broadcast, the ReadUpdates after the valid answer would find an error
  // frame and fail.
  other.client->Send(Msg("choice", id, As(other.id) + ",\"choice\":\"yes\""));
  EXPECT_EQ(other.client->NextError(), "not your choice");
  mover.client->Send(Msg("choice", id, As(mover.id) + ",\"choice\":\"maybe\""));
  EXPECT_EQ(mover.client->NextError(), "invalid choice option");
  mover.client->Send(Msg("choice", id, As(mover.id) + ",\"choice\":\"yes\""));
  ReadUpdates(seats);
  for (const Seat& s : seats) {
    EXPECT_EQ(S(s.view.at("state")), "ended");
    // The mover wins with cards still in hand, because onChoice turns "yes" into instantWin.
    EXPECT_EQ(S(s.view.at("winner").at("id")), mover.id);
    EXPECT_FALSE(s.view.contains("pending_choice"));
  }
}

// Asks for the script of a new table that nobody has joined, so a successful reply carries the
// script a table starts with.
TEST_F(ZelmoTest, ScriptEndpoint) {
  Client a(port());
  std::string id = a.Create();
  struct Row {
    std::string method, target;
    int status;
    std::string contentType;
  };
  // GET and POST are answered alike, and the first of two game_id values counts. A missing id, an
  // empty one and a well-formed one without a table all give the same 404.
  const Row kRows[] = {
      {"GET", "/api/script?game_id=" + id, 200, "application/json"},
      {"POST", "/api/script?game_id=" + id + "&game_id=other", 200,
       "application/json"},
      {"GET", "/api/script", 404, "text/plain; charset=utf-8"},
      {"POST", "/api/script?game_id=", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/script?game_id=00000000", 404, "text/plain; charset=utf-8"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto reply = zt::HttpRequest(port(), r.method, r.target);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, r.status);
    EXPECT_EQ(reply->Header("Content-Type"), r.contentType);
    if (r.status == 404) {
      EXPECT_EQ(reply->body, "game not found\n");
      EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
      continue;
    }
    // Calling back() on an empty string is undefined, so this check has to stop the test first.
    ASSERT_FALSE(reply->body.empty());
    EXPECT_EQ(reply->body.back(), '\n');
    auto body = zelmo::ParseJson(reply->body);
    ASSERT_TRUE(body.ok()) << reply->body;
    ASSERT_EQ(body->as_object().size(), 1u);
    EXPECT_TRUE(body->at("script").as_string().starts_with("\n//"));
  }
}

// Closes one of two seated connections and re-joins with the other until a broadcast no longer
// tries to write to the closed one.
TEST_F(ZelmoTest, ClosedConnectionLosesItsRegistration) {
  Client a(port()), b(port());
  std::string id = TwoSeats(a, b);
  a.ws().Close();

  // Each re-join of b broadcasts. While a's registration is still there
  // (its close may not have been handled yet), sending to it fails, is
  // logged once and drops it; once a broadcast logs nothing, it is gone.
  bool removed = false;
  for (int rejoin = 1; rejoin <= 20 && !removed; ++rejoin) {
    SyncLog();
    // The SyncLog before this count brings in lines from earlier rounds, and the one after the
    // update brings in this round's. If round 1 logs a failed write, the counts differ and round 2
    // runs; if that adds none, the loop ends.
    size_t writeFailures = Count("ws write:");
    b.Join(id, "p2", "Bob");
    // A re-join under the same id adds no registration: one update.
    json::object g = b.NextUpdate();
    // Ann keeps her seat after her connection closes, and Bob's repeated joins add no player, so
    // the table stays at two.
    ASSERT_EQ(g.at("players").as_array().size(), 2u);
    SyncLog();
    removed = Count("ws write:") == writeFailures;
  }
  EXPECT_TRUE(removed) << process().Stderr();
}

// Player names far above the usual bound, to make large views.
class ZelmoLongNamesTest : public ZelmoTest {
 protected:
  // SetUp calls this before the server starts, so the setting is in the child's environment from
  // the beginning.
  Env ServerEnv() override {
    return {{"ZELMO_MAX_PLAYER_NAME_BYTES", "1000000"}};
  }
};

TEST_F(ZelmoLongNamesTest, SlowReceiverIsDroppedOthersKeepReceiving) {
  Client a(port()), b(port()), slow(port());
  std::string id = a.Create();
  // Long names make every view large, so the silent reader's buffers fill
  // after a few updates.
  const std::string big(300 * 1024, 'x');
  // Each name is 307,201 bytes: below the raised bound of 1,000,000, and small enough for the join
  // to fit in a 1 MiB message. A view with both names is therefore about 600 KB.
  a.Join(id, "p1", "A" + big);
  a.NextUpdate();
  b.Join(id, "p2", "B" + big);
  a.NextUpdate();
  b.NextUpdate();
  slow.Join(id, "p1", "ignored");  // a second registration under p1;
                                   // never reads from here on
  a.NextUpdate();
  b.NextUpdate();
  a.Send(Msg("start", id));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);

  const std::string kDropped = "ws write: send queue full";
  // Drawing needs no choice of card, so each round reliably causes another large broadcast. a and
  // b read theirs every time, which leaves slow as the only connection whose queue builds up. The
  // limit of 15 ends the loop if nothing is dropped.
  for (int draws = 0; draws < 15 && Count(kDropped) == 0; ++draws) {
    Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
    mover.client->Send(Msg("draw", id, As(mover.id)));
    ReadUpdates(seats);
    ASSERT_FALSE(HasFailure());
  }
  ASSERT_TRUE(process().WaitForStderr(kDropped, 10s)) << "never dropped";

  // The game goes on for the others.
  Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];
  mover.client->Send(Msg("draw", id, As(mover.id)));
  ReadUpdates(seats);
  EXPECT_FALSE(HasFailure());
}

TEST_F(ZelmoTest, OversizedMessageIsClosedWith1009) {
  Client big(port()), other(port());
  big.Send(std::string(1024 * 1024 + 1, ' '));
  EXPECT_FALSE(big.ws().Receive(10s).has_value());
  // Receive also comes back empty on a timeout, so the closed state and the code are what prove
  // that the server ended the connection.
  EXPECT_TRUE(big.ws().closed());
  EXPECT_EQ(big.ws().close_code(), 1009);
  // A message of exactly the limit is read (and, being blank, ignored).
  other.Send(std::string(1024 * 1024, ' '));
  other.ExpectNothingPending();
}

// onPlayed is there only because a script without it is refused; canPlay never returns, so it is
// never reached.
constexpr std::string_view kLoopingScript =
    "function canPlay(){for(;;){}} function onPlayed(){return {}}";

TEST_F(ZelmoTest, LoopingScriptDoesNotStallOtherTables) {
  Client a(port()), b(port()), c(port());
  std::string looping = TwoSeats(a, b);
  size_t winnerSeat = WinAGame(a, b, looping);
  ASSERT_FALSE(HasFailure());
  Client* clients[] = {&a, &b};
  const std::string ids[] = {"p1", "p2"};
  SetRule(*clients[winnerSeat], looping, ids[winnerSeat], kLoopingScript,
          "think forever");
  // These reads take the "rules_updated" frames, which ReadUpdates would otherwise meet in place
  // of the updates from the start.
  a.Next();
  b.Next();
  a.Send(Msg("start", looping));
  std::vector<Seat> seats = {{&a, "p1", {}}, {&b, "p2", {}}};
  ReadUpdates(seats);
  Seat& mover = seats[seats[0].view.at("current_player_index").as_int64()];

  std::string other = c.Create();
  // The looping call is cut off and refused; the other table's messages,
  // sent right behind it, are handled as usual.
  std::vector<std::unique_ptr<Client>> joiners;
  // A refused play does not pass the turn, so the same mover can send one in each round. Every
  // joiner is a new connection whose first frame is the update for its own join, showing 1, 2 and
  // then 3 players; c made the table but never joined it, so it is not counted.
  for (int round = 0; round < 3; ++round) {
    joiners.push_back(std::make_unique<Client>(port()));
    mover.client->Send(Msg("play", looping, As(mover.id) + ",\"card_idx\":0"));
    joiners.back()->Join(other, "c" + std::to_string(round), "C");
    EXPECT_EQ(joiners.back()->NextUpdate().at("players").as_array().size(),
              static_cast<size_t>(round + 1));
    EXPECT_EQ(mover.client->NextError(), "cannot play these cards");
  }
  EXPECT_TRUE(process().WaitForStderr("script canPlay error: ", 10s));
}

// The client bounds come from the settings.
class ZelmoBoundsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_MAX_PLAYER_NAME_BYTES", "5"},
            {"ZELMO_MAX_PLAYER_ID_BYTES", "4"},
            {"ZELMO_MAX_WAITING_TABLES", "2"}};
  }
};

// Tries each bound just above and exactly at its limit: "Annie!" has 6 bytes and "Annie" 5, while
// "p1234" has 5 against a limit of 4. The single player after the accepted join shows that the
// refused ones seated nobody.
TEST_F(ZelmoBoundsTest, SettingsBoundWhatAClientMayMake) {
  Client a(port());
  std::string id = a.Create();
  a.Join(id, "p1", "Annie!");
  EXPECT_EQ(a.NextError(), "player name too long (at most 5 bytes)");
  a.Join(id, "p1234", "Ann");
  EXPECT_EQ(a.NextError(), "player id too long (at most 4 bytes)");
  a.Join(id, "p1", "Annie");
  EXPECT_EQ(a.NextUpdate().at("players").as_array().size(), 1u);
  EXPECT_FALSE(a.Create().empty());
  // The first table still waits with one player, so it and the second fill the bound of 2. The
  // message is sent directly because Create would report the expected error as a test failure.
  a.Send(R"({"type":"create"})");
  EXPECT_EQ(a.NextError(),
            "too many waiting tables (at most 2 per connection)");
  // Another connection has its own count.
  Client b(port());
  EXPECT_FALSE(b.Create().empty());
}

// One address may not fill the server with tables by create/start loops
// that the per-connection waiting bound does not see: tables alive and
// tables made per minute are bounded per address, on every shard together.
class AddressBoundsTest : public ZelmoTest {
 protected:
  Env ServerEnv() override {
    return {{"ZELMO_RULES_THREADS", "4"},
            {"ZELMO_MAX_TABLES_PER_ADDR", "3"},
            {"ZELMO_TABLES_PER_MINUTE_PER_ADDR", "5"},
            {"ZELMO_IDLE_TABLE_MS", "300"}};
  }
};

TEST_F(AddressBoundsTest, TablesAliveAndMadePerMinuteAreBoundedPerAddress) {
  std::vector<std::string> first;
  {
    std::vector<std::unique_ptr<Client>> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(std::make_unique<Client>(port()));
      first.push_back(conns.back()->Create());
      EXPECT_FALSE(first.back().empty()) << i;
    }
    // A fresh connection of the same address changes nothing.
    Client more(port());
    more.Send(R"({"type":"create"})");
    EXPECT_EQ(more.NextError(),
              "too many tables from this address (at most 3)");
  }
  // With every connection gone the tables stand idle and are removed; their
  // slots come back, but the minute's count stays.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string made;
  while (made.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    Client again(port());
    again.Send(R"({"type":"create"})");
    json::value v = again.Next();
    if (S(v.at("type")) == "created") made = S(v.at("game_id"));
  }
  EXPECT_FALSE(made.empty()) << "no slot came back after the idle removal";
  // Each idle table goes at its own sweep: with one of the first three
  // still alive the last create below would meet the bound on tables
  // alive before the one on tables made.
  for (const std::string& id : first) {
    EXPECT_TRUE(process().WaitForStderr("table " + id + " removed", 10s))
        << process().Stderr();
  }
  Client c(port());
  EXPECT_FALSE(c.Create().empty());  // the fifth this minute
  c.Send(R"({"type":"create"})");
  EXPECT_EQ(c.NextError(),
            "too many new tables from this address, wait a moment");
}

TEST(ZelmoProcessTest, ListenerFailureIsFatal) {
  // A port already taken by a running zelmo.
  std::optional<Server> first = StartServer();
  ASSERT_TRUE(first.has_value());
  struct Row {
    std::string port, appPort, address;
  };
  const std::string taken = std::to_string(first->port);
  // A colon is put in front unless the value already starts with one, so the first two rows give
  // the same address, which cannot be listened on. The last two name the port held by first, which
  // must keep running; in the final row a blank PORT gives way to APP_PORT.
  const Row kRows[] = {
      {":localhost:9000", "", ":localhost:9000"},
      {"localhost:9000", "", ":localhost:9000"},
      {taken, "", ":" + taken},
      {" ", taken, ":" + taken},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE("PORT=\"" + r.port + "\" APP_PORT=\"" + r.appPort + "\"");
    std::vector<std::pair<std::string, std::string>> env = {{"PORT", r.port}};
    if (!r.appPort.empty()) env.emplace_back("APP_PORT", r.appPort);
    zt::ChildSpec spec = Spec(env);
    // Spec lists APP_PORT among the variables to unset, so a row that sets it needs a list without
    // that name.
    if (!r.appPort.empty()) spec.env_unset = {"OPENROUTER_API_KEY"};
    auto child = zt::ChildProcess::Start(spec);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ((*child)->WaitExit(20s), 1);
    std::string log = (*child)->Stderr();
    EXPECT_NE(log.find("Server starting on " + r.address + "\n"),
              std::string::npos)
        << log;
    size_t fatal = log.find("ListenAndServe:");
    ASSERT_NE(fatal, std::string::npos) << log;
    // "ListenAndServe:" has 15 characters, so this index is the first character after the colon.
    EXPECT_NE(log[fatal + 15], ' ') << "no space after the colon: " << log;
  }
}

// A PORT of two blanks counts as empty. The port appears in the log line and then answers a
// request, so the fallback is both announced and used.
TEST(ZelmoProcessTest, AppPortIsUsedWhenPortIsEmpty) {
  uint16_t port = zt::FreePort();
  zt::ChildSpec spec =
      Spec({{"PORT", "  "}, {"APP_PORT", std::to_string(port)}});
  spec.env_unset = {"OPENROUTER_API_KEY"};
  auto child = zt::ChildProcess::Start(spec);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->WaitForStderr(
      "Server starting on :" + std::to_string(port) + "\n", 10s))
      << (*child)->Stderr();
  ASSERT_TRUE(zt::WaitForPort(port, 10s));
  auto reply = zt::HttpGet(port, "/api/script");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 404);
}

TEST_F(ZelmoTest, StaticFilesAndUpgradeFailures) {
  std::ifstream in(std::string(ZELMO_SOURCE_DIR) + "/web/static/index.html",
                   std::ios::binary);
  ASSERT_TRUE(in) << "web/static/index.html is missing";
  std::stringstream file;
  file << in.rdbuf();

  auto index = zt::HttpGet(port(), "/");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, file.str());
  EXPECT_TRUE(index->Header("Content-Type").starts_with("text/html"))
      << index->Header("Content-Type");

  // The first three climb out of the served directory: plainly, with each dot written as %2e, and
  // by way of a subdirectory. They must look no different from a file that does not exist.
  for (const char* target : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt",
                             "/js/../../README.md", "/no-such-file.html"}) {
    auto reply = zt::HttpGet(port(), target);
    ASSERT_TRUE(reply.ok()) << target;
    EXPECT_EQ(reply->status, 404) << target;
  }

  // "/ws" without an upgrade is refused by the WebSocket layer and logged.
  auto plain = zt::HttpGet(port(), "/ws");
  ASSERT_TRUE(plain.ok());
  EXPECT_GE(plain->status, 400);
  EXPECT_TRUE(process().WaitForStderr("ws upgrade: ", 10s));
}

}  // namespace
