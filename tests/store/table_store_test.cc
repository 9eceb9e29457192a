// The table store against real SQLite files in a scratch folder, and the
// conversions between a running table and its record.

#include "store/table_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "persist/game_record.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace zelmo::store {
namespace {

namespace fs = std::filesystem;
using persist::RecordFromGame;
using persist::RestoreTable;

// A script that asks the player of an eight a question, and counts (in a
// variable of its own, which is not stored) how often it was asked.
constexpr char kAskingScript[] = R"js(
var asked = 0;
function canPlay(cards, top, state) { return true; }
function onPlayed(cards, state) {
  if (cards[0].value === "8") {
    asked++;
    return {choicePrompt: "again?", choiceOptions: ["yes", "no"]};
  }
  return {};
}
function onChoice(choice, state) { return {}; }
)js";

// Fixture that gives a test one database path in its own scratch folder. Tests write through
// TableStore, drop the store to imitate a restart, and open the same path again, so what they read
// back has to come from the file. Raw SQLite connections work on that file beside the store, to
// plant old or broken rows and to check what was really written.
class TableStoreTest : public testing::Test {
 protected:
  // Fixes the path without creating a file. The file appears with the first OpenStore(), Sql() or
  // CreateStoreAtVersionForTesting(), so a test can choose what the store finds there.
  void SetUp() override { path_ = (dir_.path() / "tables.db").string(); }

  // A failed open is recorded as a non-fatal failure and gives nullptr, because gtest's ASSERT
  // macros cannot be used in a function that returns a value. Tests that go on to use the pointer
  // can assert on it first.
  std::unique_ptr<TableStore> OpenStore() {
    auto s = TableStore::Open(path_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // Writes the records, drops the store (a restart), and reads them back.
  std::vector<TableRecord> RoundTrip(const std::vector<TableRecord>& records) {
    {
      // The inner scope ends the first store before the second is opened. Without it the records
      // could be served from state the first store still holds, and nothing would be shown about
      // the file.
      auto store = OpenStore();
      TableBatch b;
      for (const auto& r : records) b.Put(r);
      Status s = store->Commit(b);
      EXPECT_TRUE(s.ok()) << s.message();
      // Commit() empties the batch on success. Later tests depend on this when they fill the same
      // batch again for the next commit.
      EXPECT_TRUE(b.empty());
    }
    auto store = OpenStore();
    auto loaded = store->LoadAll();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : std::vector<TableRecord>{};
  }

  // Runs one or more statements over a connection of its own, which may be open next to a live
  // store. The error text is allocated by SQLite and so goes back through sqlite3_free(), which
  // accepts null when there was no error.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // Returns the first column of the first row, or -1 when the statement cannot be prepared or
  // yields no row, so a failed query is not mistaken for a count of 0.
  int64_t SqlInt(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    // The statement must be finalized before the close: sqlite3_close() refuses with SQLITE_BUSY
    // while a statement is outstanding and would leave the connection open. Finalizing null, after
    // a failed prepare, does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  // Reads the main database file alone. Changes still waiting in the -wal file do not show here,
  // which is why the refusal test looks for that file separately.
  std::string FileBytes() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A file of that older layout with three tables, migrated and checked.
  void MigratesAFileOf(int version);

  testutil::TempDir dir_{"zelmo_store_test_"};
  std::string path_;
};

// Seats p0, p1, ... and leaves Start() to the caller. The names contain double quotes (Player
// "0"), so a round trip also shows that quoting survives storage.
std::unique_ptr<Game> Seated(const std::string& id, const std::string& script,
                             int players) {
  auto g = NewGame(id, script);
  EXPECT_TRUE(g.ok());
  for (int i = 0; i < players; ++i) {
    EXPECT_TRUE(g.value()
                    ->AddPlayer("p" + std::to_string(i),
                                "Player \"" + std::to_string(i) + "\"")
                    .ok());
  }
  return std::move(g).value();
}

// Plays the current player's first card until a question is put.
void PlayUntilAsked(Game& g) {
  // Plays the first eight in the current player's hand, as kAskingScript asks its question for an
  // eight, and draws when there is none. The player is looked up again on each pass because the
  // turn moves on. The bound of 200 turns a game that never asks into a failed assertion below
  // instead of an endless loop.
  for (int turn = 0; turn < 200 && !g.PendingChoice; ++turn) {
    const Player& p = *g.Players[g.CurrentPlayer];
    auto eight = std::find_if(p.Hand.begin(), p.Hand.end(),
                              [](const Card& c) { return c.Value == "8"; });
    if (eight == p.Hand.end()) {
      ASSERT_TRUE(g.Draw(p.ID).ok());
    } else {
      // PlayCards() takes positions in the hand, not cards, hence the distance from the start of
      // the hand.
      ASSERT_TRUE(g.PlayCards(p.ID, {eight - p.Hand.begin()}, "").ok());
    }
  }
  ASSERT_TRUE(g.PendingChoice.has_value());
}

// The phases a table passes through, each as the record the store must give
// back unchanged and as a game that must go on after the restart.
TEST_F(TableStoreTest, EveryPhaseSurvivesARestart) {
  // One rule with a play-test report, one (as written before reports
  // existed) without.
  const std::vector<ActiveRule> rules = {
      {"sevens skip", "Ann", "ok: 200 games, \"none\" stalled"},
      {"<b>&bold</b>", "B\xc3\xa9la"}};
  std::vector<TableRecord> records;

  auto waiting = Seated("aaaa0001", "", 3);
  records.push_back(
      RecordFromGame(*waiting, std::string(StandardRulesScript), {}));

  auto asked = Seated("aaaa0002", kAskingScript, 2);
  ASSERT_TRUE(asked->Start().ok());
  PlayUntilAsked(*asked);
  records.push_back(RecordFromGame(*asked, kAskingScript, {}));

  auto ended = Seated("aaaa0003", "", 4);
  ASSERT_TRUE(ended->Start().ok());
  // Sets up a certain win whatever was dealt: p2 is to move, holds just the seven of hearts, and
  // the nine of hearts lies on top with no penalty or skip pending. Playing position 0 then
  // empties the hand and ends the game.
  ended->Players[2]->Hand = {{"hearts", "7"}};
  ended->CurrentPlayer = 2;
  ended->DiscardPile.back() = {"hearts", "9"};
  ended->ActiveSuit = "hearts";
  ended->PenaltyCards = 0;
  ended->SkipNext = false;
  ASSERT_TRUE(ended->PlayCards("p2", {0}, "").ok());
  ASSERT_EQ(ended->State, kStateEnded);
  records.push_back(RecordFromGame(*ended, kAskingScript, rules));

  // A new game after house rules: the game runs the new script with the
  // rules of its start; the table's list has grown since.
  auto ruled = Seated("aaaa0004", kAskingScript, 2);
  ruled->ActiveRules = {rules[0]};
  ASSERT_TRUE(ruled->Start().ok());
  ruled->Direction = -1;
  ruled->PenaltyCards = 4;
  ruled->SkipNext = true;
  records.push_back(RecordFromGame(*ruled, "", rules));
  // Token hashes are not part of a Game, so this one is put into the record by hand. Seat 1 keeps
  // an empty hash, which covers both cases in one table.
  records.back().players[0].tokenHash = std::string(64, 'a');
  // The hub's move log, kept as the bytes it gave (NULs included).
  records.back().history = std::string("\x01\x00\x00\x00\xff", 5);

  std::vector<TableRecord> loaded = RoundTrip(records);
  ASSERT_EQ(loaded.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(loaded[i] == records[i]) << records[i].id;
    auto t = RestoreTable(loaded[i]);
    ASSERT_TRUE(t.ok()) << t.error().message();
    // Checks the other direction too: a restored game turned back into a record must equal the
    // stored one. Token hashes and history are cleared in the expected copy because
    // RecordFromGame() cannot get them from the game; RestoreTable() hands the hashes back
    // separately in tokenHashes.
    EXPECT_TRUE(RecordFromGame(*t->game, t->script, t->houseRules) == [&] {
      TableRecord r = records[i];
      for (auto& p : r.players) p.tokenHash.clear();
      r.history.clear();  // the hub's, not the game's
      return r;
    }()) << records[i].id;
  }

  // The restored games go on.
  auto w = RestoreTable(loaded[0]);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->game->Start().ok());
  auto a = RestoreTable(loaded[1]);
  ASSERT_TRUE(a.ok());
  // Copied rather than referenced, since answering the question may clear the PendingChoice that
  // holds the id.
  const std::string answerer = a->game->PendingChoice->PlayerID;
  EXPECT_TRUE(a->game->ApplyChoice(answerer, "no").ok());
  auto e = RestoreTable(loaded[2]);
  ASSERT_TRUE(e.ok());
  ASSERT_NE(e->game->Winner, nullptr);
  // Compares addresses, not ids: Winner is a pointer and must point at the restored game's own
  // seat 2, not at a copy of the player.
  EXPECT_EQ(e->game->Winner, e->game->Players[2].get());
  EXPECT_EQ(e->game->Winner->Name, "Player \"2\"");
  auto r = RestoreTable(loaded[3]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tokenHashes[0], std::string(64, 'a'));
  EXPECT_EQ(r->tokenHashes[1], "");
}

TEST_F(TableStoreTest, LaterWritesReplaceEarlierOnesAndDeletesRemoveRows) {
  auto g = Seated("bbbb0001", "", 2);
  TableRecord first = RecordFromGame(*g, std::string(StandardRulesScript), {});
  {
    auto store = OpenStore();
    TableBatch b;
    b.Put(first);
    TableRecord gone = first;
    gone.id = "bbbb0002";
    b.Put(gone);
    ASSERT_TRUE(store->Commit(b).ok());

    // A new script and a third seat; the seats of a deleted table go too.
    TableRecord second = first;
    second.script = kAskingScript;
    second.houseRules = {{"ask on eights", "p0"}};
    second.players.push_back({"p2", "Cleo", {}, ""});
    b.Put(first);
    b.Put(second);  // the same id: only this one is written
    b.Delete("bbbb0002");
    // Two Puts for bbbb0001 count as one entry and the Delete of bbbb0002 as another, so three
    // calls leave a size of 2.
    EXPECT_EQ(b.size(), 2u);
    ASSERT_TRUE(store->Commit(b).ok());
    first = second;

    // Fewer seats than stored.
    TableRecord third = first;
    // Going from three seats to two means the store has to delete the row of the third; writing
    // just the remaining seats over the old ones would leave Cleo behind.
    third.players.pop_back();
    b.Put(third);
    ASSERT_TRUE(store->Commit(b).ok());
    first = third;
  }
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM players WHERE table_id = 'bbbb0002'"),
            0);
  auto store = OpenStore();
  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE((*loaded)[0] == first);
  EXPECT_EQ((*loaded)[0].script, kAskingScript);
  // Counts seats over the whole file: two for the one remaining table. A stale third seat would
  // make it 3.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM players"), 2);
}

TEST_F(TableStoreTest, OpensInWalModeAtTheCurrentVersion) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(SqlInt("SELECT version FROM schema_version"), kSchemaVersion);
  // Has to be checked while the store is open, because SQLite normally removes the -wal file when
  // the last connection closes. The connection inside SqlInt() is not the last one here.
  EXPECT_TRUE(fs::exists(path_ + "-wal"));
  EXPECT_TRUE(store->healthy());
}

TEST_F(TableStoreTest, RefusesANewerSchemaAndLeavesTheFileAsItWas) {
  const std::string newer = std::to_string(kSchemaVersion + 1);
  Sql("CREATE TABLE schema_version (version INTEGER NOT NULL);"
      "INSERT INTO schema_version VALUES (" +
      newer +
      ");"
      "CREATE TABLE tables (id TEXT PRIMARY KEY, shape_of_the_future BLOB);");
  // Taken after Sql() has closed its connection, so the snapshot holds the finished file.
  const std::string before = FileBytes();
  auto store = TableStore::Open(path_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(),
            "store " + path_ + ": schema version " + newer +
                " is newer than this program's " +
                std::to_string(kSchemaVersion) +
                "; refusing to start, nothing was changed");
  // Switching a database to WAL mode rewrites its header, so equal bytes also show that the
  // version is checked before the journal mode is touched.
  EXPECT_EQ(FileBytes(), before);
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
}

TEST_F(TableStoreTest, RefusesFilesThatAreNotTableStores) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* cause;
  };
  // The first file fails in SQLite itself, as it lacks the database header. The second is a valid
  // database and is turned down by the store's own check for schema_version.
  const Case kCases[] = {
      {"not SQLite", [&] { std::ofstream(path_) << std::string(4096, 'z'); },
       "file is not a database"},
      {"another program's database",
       [&] { Sql("CREATE TABLE accounts (id INTEGER);"); },
       "not a zelmo table store (no schema_version)"},
  };
  for (const Case& c : kCases) {
    // The cases share one path, so the file of the previous case has to go first. Removing a file
    // that does not exist is not an error.
    fs::remove(path_);
    c.make();
    const std::string before = FileBytes();
    auto store = TableStore::Open(path_);
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error().message(), "store " + path_ + ": " + c.cause)
        << c.name;
    EXPECT_EQ(FileBytes(), before) << c.name;
  }
}

TEST_F(TableStoreTest, MigratesAVersionOneFile) {
  ASSERT_TRUE(CreateStoreAtVersionForTesting(path_, 1).ok());
  // A table as the first version wrote it: seats without token hashes.
  Sql(R"sql(
INSERT INTO tables VALUES ('cccc0001', 'playing', 1, 1, 2, 0, 'spades',
  '[{"suit":"hearts","value":"8"}]', '[{"suit":"spades","value":"7"}]',
  NULL, NULL, '[]', '[{"description":"d","proposed_by":"Ann"}]', 0);
INSERT INTO table_scripts VALUES ('cccc0001', 'std', 'std');
INSERT INTO players VALUES ('cccc0001', 0, 'p0', 'Ann',
  '[{"suit":"clubs","value":"ace"}]');
INSERT INTO players VALUES ('cccc0001', 1, 'p1', 'Bob', '[]');
)sql");
  // Capturing starts before the open, since the migration and its log line happen inside it.
  testutil::StderrCapture log;
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.WaitFor("store " + path_ +
                              ": schema migrated from version 1 to " +
                              std::to_string(kSchemaVersion),
                          std::chrono::seconds(2)));
  EXPECT_EQ(SqlInt("SELECT version FROM schema_version"), kSchemaVersion);
  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  const TableRecord& r = (*loaded)[0];
  EXPECT_EQ(r.phase, "playing");
  // The planted row reads 'playing', 1, 1, 2, 0: current player 1, direction 1, penalty 2, no
  // skip. The penalty differs from its neighbours, so swapped columns would show.
  EXPECT_EQ(r.currentPlayer, 1);
  EXPECT_EQ(r.penaltyCards, 2);
  ASSERT_EQ(r.players.size(), 2u);
  EXPECT_EQ(r.players[0].hand, (std::vector<Card>{{"clubs", "ace"}}));
  // Version 1 had no column for token hashes or history; after the migration both read as empty
  // strings.
  EXPECT_EQ(r.players[0].tokenHash, "");
  EXPECT_EQ(r.history, "");
  EXPECT_EQ(r.houseRules[0].ProposedBy, "Ann");
  // And it takes new writes at the new version.
  TableBatch b;
  TableRecord changed = r;
  changed.players[1].tokenHash = std::string(64, 'b');
  b.Put(changed);
  ASSERT_TRUE(store->Commit(b).ok());
  EXPECT_EQ(SqlInt("SELECT length(token_hash) FROM players WHERE seat = 1"),
            64);
}

// Files as the version 2 and 3 layouts wrote them (cards packed per seat
// and pile, the whole state in the tables row; version 3 with the move
// log): every table comes back as it was, a table with an unreadable hand
// is skipped and kept, and the state rows are the only rows later moves
// rewrite.
TEST_F(TableStoreTest, MigratesVersionTwoAndThreeFiles) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    // The second pass reuses the path, so the -wal and -shm files must go along with the database;
    // they belong to the old file and must not be found beside the new one.
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(path_ + end);
    MigratesAFileOf(version);
  }
}

void TableStoreTest::MigratesAFileOf(int version) {
  ASSERT_TRUE(CreateStoreAtVersionForTesting(path_, version).ok());
  // The move log column, in version 3 only.
  auto log = [version](const char* bytes) {
    // The result is spliced in as the last value of an INSERT. It brings its own leading comma, so
    // for version 2 the empty string leaves a valid, shorter column list.
    return version >= 3 ? std::string(", ") + bytes : std::string();
  };
  Sql(R"sql(
INSERT INTO tables VALUES ('ffff0001', 'playing', 2, -1, 0, 1, 'clubs',
  X'0001', X'1F18', NULL,
  '{"player_id":"p2","prompt":"suit?","options":["hearts","clubs"]}',
  '[{"description":"g","proposed_by":"Ann"}]',
  '[{"description":"h","playtest":"ok","proposed_by":"Bob"}]', 17)sql" +
      log("X'010200'") + R"sql();
INSERT INTO tables VALUES ('ffff0002', 'waiting', 0, 1, 0, 0, '', X'', X'',
  NULL, NULL, '[]', '[]', 17)sql" +
      log("X''") + R"sql();
INSERT INTO tables VALUES ('ffff0003', 'ended', 0, 1, 0, 0, 'hearts', X'',
  X'00', 0, NULL, '[]', '[]', 17)sql" +
      log("X''") + R"sql();
INSERT INTO table_scripts VALUES ('ffff0001', 'g1', 's1'),
  ('ffff0002', 'g2', 's2'), ('ffff0003', 'g3', 's3');
INSERT INTO players VALUES ('ffff0001', 0, 'p0', 'Ann', X'0A0B', 'aa', 0),
  ('ffff0001', 1, 'p1', 'Bob', X'', '', 1),
  ('ffff0001', 2, 'p2', 'Cleo', '[{"suit":"spades","value":"king"}]', 'cc', 0),
  ('ffff0003', 0, 'p0', 'Dan', 'not json', '', 0);
)sql");
  testutil::StderrCapture out;
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(out.WaitFor("store " + path_ + ": schema migrated from version " +
                              std::to_string(version) + " to " +
                              std::to_string(kSchemaVersion),
                          std::chrono::seconds(2)));
  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(out.WaitFor("store: table ffff0003 skipped: unreadable hands",
                          std::chrono::seconds(2)));
  // Three tables were planted and ffff0003, whose hand is 'not json', is skipped. One bad table
  // must not make LoadAll() fail for the others.
  ASSERT_EQ(loaded->size(), 2u);
  TableRecord want;
  want.id = "ffff0001";
  want.phase = "playing";
  want.currentPlayer = 2;
  want.direction = -1;
  want.skipNext = true;
  want.activeSuit = "clubs";
  // Packed piles hold one byte per card, bottom first: X'0001' gives the seven and eight of
  // hearts, and X'1F18' the ace and then the seven of clubs.
  want.deck = {{"hearts", "7"}, {"hearts", "8"}};
  want.discardPile = {{"clubs", "ace"}, {"clubs", "7"}};
  want.pendingChoice = PendingChoice{"p2", "suit?", {"hearts", "clubs"}};
  want.gameRules = {{"g", "Ann"}};
  want.houseRules = {{"h", "Bob", "ok"}};
  want.gameScript = "g1";
  want.script = "s1";
  if (version >= 3) want.history = std::string("\x01\x02\x00", 3);
  // Both forms of a hand must be understood within one table: p0's is packed (X'0A0B', the nine
  // and ten of diamonds), p2's is still JSON text, and p1's is empty.
  want.players = {
      {"p0", "Ann", {{"diamonds", "9"}, {"diamonds", "10"}}, "aa", false},
      {"p1", "Bob", {}, "", true},
      {"p2", "Cleo", {{"spades", "king"}}, "cc", false}};
  EXPECT_TRUE((*loaded)[0] == want);
  EXPECT_EQ((*loaded)[1].id, "ffff0002");
  EXPECT_TRUE((*loaded)[1].players.empty());
  EXPECT_EQ((*loaded)[1].script, "s2");
  // Nothing of the skipped table is lost.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM table_states WHERE table_id = "
                   "'ffff0003' AND hands IS NULL AND winner_seat = 0"),
            1);
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM players WHERE table_id = "
                   "'ffff0003'"),
            1);

  // A move rewrites the state row alone.
  TableBatch b;
  // Moves p0's last card, the ten of diamonds, to the discard pile and passes the turn to seat 0.
  // Names, rules and scripts stay as loaded.
  TableRecord moved = want;
  moved.discardPile.push_back(moved.players[0].hand.back());
  moved.players[0].hand.pop_back();
  moved.currentPlayer = 0;
  b.Put(moved);
  // Plants markers behind the store's back, after the load and before the commit. The record in
  // the batch still carries the old names, rules and scripts, so rewriting those rows would wipe
  // the markers out.
  Sql("UPDATE players SET name = 'kept' WHERE table_id = 'ffff0001'; "
      "UPDATE tables SET house_rules = 'kept' WHERE id = 'ffff0001'; "
      "UPDATE table_scripts SET script = 'kept' WHERE table_id = "
      "'ffff0001'");
  ASSERT_TRUE(store->Commit(b).ok());
  EXPECT_EQ(SqlInt("SELECT current_player FROM table_states WHERE table_id "
                   "= 'ffff0001'"),
            0);
  // A byte per seat plus a byte per card. Before the move p0 held two cards and the length would
  // have been 6.
  EXPECT_EQ(SqlInt("SELECT length(hands) FROM table_states WHERE table_id "
                   "= 'ffff0001'"),
            5);  // 1 + 1, 1 + 0, 1 + 1
  // The three tables are joined without a condition, so the count is a product: 3 marked seats x 1
  // tables row x 1 scripts row. Losing the marker in either single row would make it 0, and losing
  // one seat's would make it 2.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM players, tables, table_scripts "
                   "WHERE name = 'kept' AND house_rules = 'kept' AND "
                   "script = 'kept'"),
            3);
}

TEST_F(TableStoreTest, SkipsUnreadableRowsAndKeepsThem) {
  auto g = Seated("dddd0001", "", 2);
  // Writes one good table through the store. Its rows are the template for the three copies below,
  // each of which is then broken in one place.
  ASSERT_EQ(RoundTrip({RecordFromGame(*g, "", {})}).size(), 1u);
  // Leaves out table_id and phase, so the INSERT ... SELECT statements can put their own values in
  // those two places and copy the rest.
  const char* kStateColumns =
      "current_player, direction, penalty_cards, skip_next, active_suit, "
      "deck, discard_pile, hands, winner_seat, pending_choice, history";
  for (const char* id : {"dddd0002", "dddd0003", "dddd0004"}) {
    Sql(std::string("INSERT INTO tables SELECT '") + id +
        "', game_rules, house_rules FROM tables WHERE id = 'dddd0001'");
    Sql(std::string("INSERT INTO players SELECT '") + id +
        "', seat, id, name, token_hash, is_bot FROM players WHERE table_id = "
        "'dddd0001'");
  }
  Sql(std::string("INSERT INTO table_states SELECT 'dddd0002', phase, ") +
      kStateColumns + " FROM table_states WHERE table_id = 'dddd0001'");
  Sql("UPDATE table_states SET deck = 'not json' WHERE table_id = "
      "'dddd0002'");
  Sql(std::string("INSERT INTO table_states SELECT 'dddd0003', 'dancing', ") +
      kStateColumns + " FROM table_states WHERE table_id = 'dddd0001'");
  // Gives scripts to the first two copies, so that each fails for its own reason, the deck or the
  // phase, and not for missing scripts.
  Sql("INSERT INTO table_scripts SELECT id, 'x', 'x' FROM tables "
      "WHERE id IN ('dddd0002', 'dddd0003')");
  // A table whose scripts row is missing.
  Sql(std::string("INSERT INTO table_states SELECT 'dddd0004', phase, ") +
      kStateColumns + " FROM table_states WHERE table_id = 'dddd0001'");
  testutil::StderrCapture log;
  auto store = OpenStore();
  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].id, "dddd0001");
  EXPECT_TRUE(log.WaitFor("store: table dddd0002 skipped: unreadable deck",
                          std::chrono::seconds(2)));
  EXPECT_TRUE(log.WaitFor("store: table dddd0003 skipped: unreadable phase",
                          std::chrono::seconds(2)));
  EXPECT_TRUE(log.WaitFor("store: table dddd0004 skipped: unreadable scripts",
                          std::chrono::seconds(2)));
  // The good table and the three skipped ones are all still in the file: loading passes over
  // unreadable rows but does not delete them.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM tables"), 4);
}

TEST_F(TableStoreTest, AScriptThatNoLongerCompilesFallsBackToTheStandardRules) {
  auto g = Seated("eeee0001", kAskingScript, 2);
  ASSERT_TRUE(g->Start().ok());
  TableRecord r = RecordFromGame(*g, kAskingScript, {});
  // An unclosed parameter list cannot be parsed, so both the running game's script and the table's
  // script fail to compile.
  r.gameScript = "function canPlay( {";
  r.script = r.gameScript;
  testutil::StderrCapture log;
  auto t = RestoreTable(r);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(
      log.WaitFor("store: table eeee0001 keeps its state under the "
                  "standard rules: its script no longer compiles: "
                  "script compile error: ",
                  std::chrono::seconds(2)));
  EXPECT_EQ(t->game->script().Source(), StandardRulesScript);
  EXPECT_EQ(t->script, StandardRulesScript);
  // The expected record takes over the two replaced scripts; hands, piles, turn and the other
  // fields must still equal what was recorded before the fallback.
  r.gameScript = t->game->script().Source();
  r.script = t->script;
  EXPECT_TRUE(RecordFromGame(*t->game, t->script, t->houseRules) == r);
  // The game goes on under the standard rules.
  const std::string mover = t->game->Players[t->game->CurrentPlayer]->ID;
  EXPECT_TRUE(t->game->Draw(mover).ok());
}

}  // namespace
}  // namespace zelmo::store
