// The store's bounds against real SQLite files: one process per file, a
// database locked from outside or failing to write never holds the callers
// past the stall bound and is caught up with later, the log stays under its
// bound and is emptied at idle and at Close, and the README's schema is the
// file's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "store/table_store.h"
#include "support/temp_dir.h"

namespace zelmo::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TableRecord Table(const std::string& id, int64_t turn,
                  const std::string& script = "function canPlay(){}") {
  TableRecord r;
  r.id = id;
  r.phase = "waiting";
  r.currentPlayer = turn;
  r.direction = 1;
  r.activeSuit = "hearts";
  r.gameScript = r.script = script;
  PlayerRecord p;
  p.id = "p1";
  p.name = "Ann";
  r.players.push_back(p);
  return r;
}

// Move n of one of 50 tables, with a script of its own (4 KB of log).
TableRecord Moved(int n) {
  return Table("t" + std::to_string(n % 50), n,
               "// " + std::to_string(n) + std::string(4000, ' '));
}

// A second connection of the test's own, as an operator's sqlite3 would
// be.
class Outside {
 public:
  explicit Outside(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~Outside() { sqlite3_close(db_); }
  void Exec(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Waits up to timeout for pred.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class StoreBoundsTest : public testing::Test {
 protected:
  void SetUp() override { path_ = (dir_.path() / "tables.db").string(); }

  std::unique_ptr<TableStore> Open(StoreOptions o = {}) {
    auto s = TableStore::Open(path_, o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // A store that holds one table, id, at turn 0.
  std::unique_ptr<TableStore> OpenWith(StoreOptions o, const std::string& id) {
    auto st = Open(o);
    TableBatch b;
    b.Put(Table(id, 0));
    if (st && !st->Commit(b).ok()) st.reset();
    return st;
  }

  // Hands the batch to the writer and waits for its after: the status, and
  // how long it took.
  std::pair<Status, Clock::duration> Async(TableStore& st, TableBatch b) {
    std::promise<Status> done;
    const auto start = Clock::now();
    st.CommitAsync(std::move(b), [&done](Status s) { done.set_value(s); });
    Status s = done.get_future().get();
    return {s, Clock::now() - start};
  }

  std::map<std::string, int64_t> Stored() {
    auto st = Open();
    std::map<std::string, int64_t> out;
    if (!st) return out;
    auto all = st->LoadAll();
    EXPECT_TRUE(all.ok());
    if (all.ok())
      for (const TableRecord& r : *all) out[r.id] = r.currentPlayer;
    return out;
  }

  testutil::TempDir dir_{"zelmo_store_bounds_"};
  std::string path_;
};

// Written records go back to the thread that gave them (to be freed
// there); a table given by turns from several threads, deleted and given
// again, and threads that end before their records come back, all keep the
// newest state and leave nothing behind at Close.
TEST_F(StoreBoundsTest, TablesGivenFromSeveralThreadsKeepTheirNewestState) {
  struct Step {
    int thread;  // steps of one thread run on it, one after the other
    std::vector<std::pair<std::string, int64_t>> puts;
    std::vector<std::string> deletes;
  };
  const std::vector<Step> steps = {
      {0, {{"t1", 1}, {"t2", 1}}, {}},
      {1, {{"t1", 2}}, {}},     // t1 changes giver
      {0, {}, {"t2"}},          // deleted by its giver
      {1, {{"t2", 3}}, {}},     // and given again by another
      {2, {{"t3", 5}}, {}},     // a thread that ends right after
      {0, {{"t1", 4}}, {"t9"}}  // a delete of a table never stored
  };
  // One thread per number, each running what it is given until told to end.
  struct Worker {
    std::vector<std::function<void()>> tasks;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread{[this] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [this] { return stop || !tasks.empty(); });
        if (tasks.empty()) return;
        auto task = std::move(tasks.front());
        tasks.erase(tasks.begin());
        task();
        cv.notify_all();
      }
    }};
    void Run(std::function<void()> task) {
      std::unique_lock lock(mu);
      tasks.push_back(std::move(task));
      cv.notify_all();
      cv.wait(lock, [this] { return tasks.empty(); });
    }
    void End() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      thread.join();
    }
  };
  auto st = Open();
  ASSERT_TRUE(st);
  std::map<int, std::unique_ptr<Worker>> workers;
  for (const Step& step : steps) {
    TableBatch b;
    for (const auto& [id, turn] : step.puts) b.Put(Table(id, turn));
    for (const std::string& id : step.deletes) b.Delete(id);
    auto& w = workers[step.thread];
    if (!w) w = std::make_unique<Worker>();
    Status s;
    w->Run([&] { s = Async(*st, std::move(b)).first; });
    EXPECT_TRUE(s.ok()) << s.message();
    if (step.thread == 2) {
      w->End();
      workers.erase(step.thread);
    }
  }
  for (auto& [n, w] : workers) w->End();
  st->Close();
  st.reset();
  EXPECT_EQ(Stored(),
            (std::map<std::string, int64_t>{{"t1", 4}, {"t2", 3}, {"t3", 5}}));
}

TEST_F(StoreBoundsTest, ASecondStoreOnOneFileIsRefusedUntilTheFirstCloses) {
  auto first = Open();
  ASSERT_TRUE(first);
  auto second = TableStore::Open(path_, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "store " + path_ +
                ": in use by another zelmo process; refusing to start");
  first.reset();
  EXPECT_TRUE(Open());
}

TEST_F(StoreBoundsTest, AnOutsideLockHoldsNoCallerPastTheStallAndIsCaughtUp) {
  StoreOptions o;
  o.stall = 200ms;
  auto st = OpenWith(o, "gone");
  ASSERT_TRUE(st);
  TableBatch b;
  Outside op(path_);
  op.Exec("BEGIN IMMEDIATE");
  b.Put(Table("t1", 1));
  auto [first, took] = Async(*st, std::move(b));
  EXPECT_FALSE(first.ok());
  EXPECT_LT(took, o.stall + 300ms);
  EXPECT_EQ(st->status().state, StoreState::kLagging);
  // Behind already: later runs are not held at all, and a table's moves
  // merge into its latest state (a deletion too).
  for (int turn = 2; turn <= 20; ++turn) {
    TableBatch next;
    next.Put(Table("t1", turn));
    next.Put(Table("t2", turn));
    if (turn == 20) next.Delete("gone");
    auto [s, t] = Async(*st, std::move(next));
    EXPECT_FALSE(s.ok());
    EXPECT_LT(t, 100ms) << "turn " << turn;
  }
  EXPECT_EQ(st->status().pendingTables, 3);
  op.Exec("COMMIT");

  EXPECT_TRUE(Eventually([&] { return st->healthy(); }));
  EXPECT_EQ(st->status().pendingTables, 0);
  st.reset();
  EXPECT_EQ(Stored(), (std::map<std::string, int64_t>{{"t1", 20}, {"t2", 20}}));
}

TEST_F(StoreBoundsTest, AFailingWriteIsFailingAndRecovers) {
  auto st = Open();
  ASSERT_TRUE(st);
  // Writes past this size fail as on a full disk (EFBIG, not a signal).
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit old = {};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);

  TableBatch b;
  b.Put(Table("big", 1, std::string(256 * 1024, 'x')));
  auto [s, took] = Async(*st, std::move(b));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(st->status().state, StoreState::kFailing);

  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_TRUE(Eventually([&] { return st->healthy(); }));
  st.reset();
  EXPECT_EQ(Stored(), (std::map<std::string, int64_t>{{"big", 1}}));
}

TEST_F(StoreBoundsTest, TheLogStaysUnderItsBoundAndIsEmptiedAtIdleAndClose) {
  StoreOptions o;
  o.walMaxBytes = 4 << 20;
  auto st = Open(o);
  ASSERT_TRUE(st);
  int64_t peak = 0;
  // About 40 MB of log: each move writes a new 4 KB script.
  for (int move = 0; move < 8000; ++move) {
    TableBatch b;
    b.Put(Moved(move));
    st->CommitAsync(std::move(b), nullptr);
    if (move % 4 == 0) {
      st->Flush();
      peak = std::max(peak, FileBytes(path_ + "-wal"));
    }
  }
  st->Flush();
  // One transaction may go past the bound before the writer sees it.
  EXPECT_LE(peak, o.walMaxBytes + (1 << 20));
  EXPECT_GT(peak, o.walMaxBytes / 4);
  EXPECT_TRUE(Eventually([&] { return FileBytes(path_ + "-wal") == 0; }, 5s));

  TableBatch b;
  b.Put(Table("last", 7));
  ASSERT_TRUE(st->Commit(b).ok());
  st->Close();
  EXPECT_EQ(FileBytes(path_ + "-wal"), 0);
  // The database file alone, copied elsewhere, is the whole store.
  const std::string copy = (dir_.path() / "copy.db").string();
  fs::copy_file(path_, copy);
  st.reset();
  path_ = copy;
  std::map<std::string, int64_t> stored = Stored();
  EXPECT_EQ(stored.size(), 51u);
  EXPECT_EQ(stored["last"], 7);
}

TEST_F(StoreBoundsTest, AReaderThatKeepsTheLogMakesTheStoreLagNotGrow) {
  StoreOptions o;
  o.walMaxBytes = 4 << 20;
  o.stall = 100ms;
  auto st = OpenWith(o, "t0");
  ASSERT_TRUE(st);
  Outside reader(path_);
  reader.Exec("BEGIN");
  reader.Exec("SELECT COUNT(*) FROM tables");  // holds its snapshot
  for (int move = 1; move < 8000; ++move) {
    TableBatch next;
    next.Put(Moved(move));
    st->CommitAsync(std::move(next), nullptr);
    if (move % 4 == 0) st->Flush();
  }
  st->Flush();
  EXPECT_LE(FileBytes(path_ + "-wal"), o.walMaxBytes + (1 << 20));
  EXPECT_EQ(st->status().state, StoreState::kLagging);
  reader.Exec("COMMIT");
  EXPECT_TRUE(Eventually([&] { return st->healthy(); }));
  st.reset();
  std::map<std::string, int64_t> stored = Stored();
  EXPECT_EQ(stored["t49"], 7999);
  EXPECT_EQ(stored["t0"], 7950);
}

// The two settings: a bad value is refused with the setting's name and
// form (and so stops the program at Open), a good one is taken.
TEST(StoreOptionsTest, FromTheEnvironment) {
  struct Row {
    const char* name;
    const char* value;
    std::string error;  // empty: accepted
  } rows[] = {
      {"ZELMO_DB_WAL_MAX_MB", "16", ""},
      {"ZELMO_DB_WAL_MAX_MB", "3",
       "ZELMO_DB_WAL_MAX_MB must be a whole number from 4 to 1048576, not "
       "\"3\""},
      {"ZELMO_DB_WAL_MAX_MB", "64M",
       "ZELMO_DB_WAL_MAX_MB must be a whole number from 4 to 1048576, not "
       "\"64M\""},
      {"ZELMO_DB_STALL_MS", "250", ""},
      {"ZELMO_DB_STALL_MS", "0",
       "ZELMO_DB_STALL_MS must be a whole number of milliseconds from 10 to "
       "600000, not \"0\""},
      {"ZELMO_DB_STALL_MS", "1s",
       "ZELMO_DB_STALL_MS must be a whole number of milliseconds from 10 to "
       "600000, not \"1s\""},
  };
  for (const Row& r : rows) {
    ::setenv(r.name, r.value, 1);
    auto o = StoreOptions::FromEnv();
    ::unsetenv(r.name);
    if (r.error.empty()) {
      ASSERT_TRUE(o.ok()) << r.name << "=" << r.value;
      EXPECT_TRUE(o->walMaxBytes == int64_t{16} << 20 ||
                  o->stall == std::chrono::milliseconds(250))
          << r.name << "=" << r.value;
    } else {
      ASSERT_FALSE(o.ok()) << r.name << "=" << r.value;
      EXPECT_EQ(o.error().message(), r.error) << r.name << "=" << r.value;
    }
  }
  auto defaults = StoreOptions::FromEnv();
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->walMaxBytes, int64_t{64} << 20);
  EXPECT_EQ(defaults->stall, std::chrono::milliseconds(500));
}

// A card is one byte in the file; a list with a card outside the 32 (a
// script may put anything in a hand) is kept whole as JSON. The hands of
// all seats are one list: per seat a count, then its cards.
TEST_F(StoreBoundsTest, CardsArePackedAndOddCardsKeptAsJson) {
  TableRecord r = Table("t1", 0);
  r.deck = {{"hearts", "7"}, {"clubs", "ace"}, {"spades", "under"}};
  r.discardPile = {{"stars", "11"}};
  r.players.push_back(PlayerRecord{"p2", "Bob", {}, "", false});
  r.players[1].hand = {{"diamonds", "9"}, {"clubs", "7"}};
  TableRecord odd = Table("t2", 0);
  odd.players[0].hand = {{"stars", "11"}};
  // Past 255 cards a hand's count does not fit its byte.
  TableRecord big = Table("t3", 0);
  big.players[0].hand.assign(256, Card{"hearts", "7"});
  {
    auto st = Open();
    ASSERT_TRUE(st);
    TableBatch b;
    for (const TableRecord& t : {r, odd, big}) b.Put(t);
    ASSERT_TRUE(st->Commit(b).ok());
  }
  {
    Outside db(path_);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT typeof(hands), hex(hands) FROM "
                                 "table_states ORDER BY table_id",
                                 -1, &q, nullptr),
              SQLITE_OK);
    const char* const kHands[][2] = {
        {"blob", "00020A18"},  // none; two: 1*8+2, 3*8+0
        {"text", ""},
        {"text", ""},
    };
    for (const auto& want : kHands) {
      ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
      EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                std::string(want[0]));
      if (*want[1] != 0) {
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                  std::string(want[1]));
      }
    }
    sqlite3_finalize(q);
  }
  {
    Outside db(path_);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT typeof(deck), hex(deck), "
                                 "typeof(discard_pile) FROM table_states "
                                 "WHERE table_id = 't1'",
                                 -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    auto col = [q](int i) {
      return std::string(
          reinterpret_cast<const char*>(sqlite3_column_text(q, i)));
    };
    EXPECT_EQ(col(0), "blob");
    EXPECT_EQ(col(1), "001F14");  // 0*8+0, 3*8+7, 2*8+4
    EXPECT_EQ(col(2), "text");
    sqlite3_finalize(q);
  }
  auto st = Open();
  ASSERT_TRUE(st);
  auto all = st->LoadAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].deck, r.deck);
  EXPECT_EQ((*all)[0].discardPile, r.discardPile);
  EXPECT_TRUE((*all)[0] == r);
  EXPECT_TRUE((*all)[1] == odd);
  EXPECT_TRUE((*all)[2] == big);
}

// What a write puts into the log: a move rewrites its table's state row
// alone, one page (1 KB and a 24-byte frame header in a new file);
// what changes rarely costs its own row's page only when it changes; a
// table that did not change (a refused move) costs nothing.
TEST_F(StoreBoundsTest, AWriteLogsOnlyThePagesOfTheRowsThatChanged) {
  auto st = Open();
  ASSERT_TRUE(st);
  std::vector<TableRecord> tables;
  TableBatch b;
  for (int t = 0; t < 20; ++t) {
    TableRecord r = Table("t" + std::to_string(t), 0);
    r.phase = "playing";
    r.deck = {{"hearts", "7"}, {"hearts", "8"}};
    r.discardPile = {{"clubs", "ace"}};
    for (int p = 1; p < 4; ++p)
      r.players.push_back(PlayerRecord{
          "p" + std::to_string(p + 1), "Bob", {}, std::string(64, 'a'), false});
    for (PlayerRecord& p : r.players)
      p.hand = {{"spades", "9"}, {"diamonds", "king"}, {"clubs", "7"}};
    tables.push_back(r);
    b.Put(r);
  }
  ASSERT_TRUE(st->Commit(b).ok());
  constexpr int64_t kFrame = 1024 + 24;
  struct Case {
    const char* name;
    std::function<void(TableRecord&)> change;
    int64_t logged;
  };
  const Case kCases[] = {
      {"nothing", [](TableRecord&) {}, 0},
      {"a move",
       [](TableRecord& r) {
         r.discardPile.push_back(r.players[0].hand.back());
         r.players[0].hand.pop_back();
         r.currentPlayer = 1;
       },
       kFrame},
      {"a draw",
       [](TableRecord& r) {
         r.players[1].hand.push_back(r.deck.back());
         r.deck.pop_back();
         r.currentPlayer = 2;
       },
       kFrame},
      {"a seat's token", [](TableRecord& r) { r.players[2].tokenHash = "b"; },
       kFrame},
      {"a house rule",
       [](TableRecord& r) {
         r.houseRules.push_back({"d", "Ann"});
       },
       kFrame},
      {"the next game's script", [](TableRecord& r) { r.script += " "; },
       kFrame},
  };
  for (const Case& c : kCases) {
    TableRecord& r = tables[7];
    c.change(r);
    b.Put(r);
    const int64_t before = st->status().walBytesWritten;
    ASSERT_TRUE(st->Commit(b).ok()) << c.name;
    EXPECT_EQ(st->status().walBytesWritten - before, c.logged) << c.name;
  }
  st.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  auto all = again->LoadAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), tables.size());
  auto t7 = std::find_if(all->begin(), all->end(),
                         [](const TableRecord& r) { return r.id == "t7"; });
  ASSERT_NE(t7, all->end());
  EXPECT_TRUE(*t7 == tables[7]);
}

// The README's schema block, as table -> columns; each entry is
// "name(column, column, ...)" with "--" comments.
std::map<std::string, std::vector<std::string>> ReadmeSchema() {
  std::ifstream in(ZELMO_SOURCE_DIR "/README.md");
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("Schema (version", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (!line.empty() && line.rfind("    ", 0) != 0) break;
    block += line.substr(0, line.find("--")) + " ";
  }
  std::map<std::string, std::vector<std::string>> out;
  std::regex entry(R"((\w+)\(([^)]*)\))");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), end;
       it != end; ++it) {
    std::stringstream cols((*it)[2]);
    std::string c;
    while (std::getline(cols, c, ',')) {
      std::stringstream words(c);
      std::string name;
      words >> name;
      out[(*it)[1]].push_back(name);
    }
  }
  return out;
}

TEST_F(StoreBoundsTest, TheReadmeSchemaIsTheFiles) {
  ASSERT_TRUE(Open());
  Outside db(path_);
  std::map<std::string, std::vector<std::string>> file;
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "SELECT m.name, p.name FROM sqlite_master m, "
                               "pragma_table_info(m.name) p WHERE m.type = "
                               "'table' ORDER BY m.name, p.cid",
                               -1, &q, nullptr),
            SQLITE_OK);
  while (sqlite3_step(q) == SQLITE_ROW) {
    file[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))].push_back(
        reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
  }
  sqlite3_finalize(q);
  EXPECT_EQ(ReadmeSchema(), file);
}

}  // namespace
}  // namespace zelmo::store
