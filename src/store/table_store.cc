#include "store/table_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "common/settings.h"
#include "common/thread_name.h"
#include "metrics/server_metrics.h"

namespace zelmo::store {
namespace {

// Step i takes a database from version i to version i + 1; a new file runs
// them all. Never edit a step once released: add one.
// Step i takes a database from version i to version i + 1; a new file runs
// them all. Never edit a step once released: add one. A step is SQL, then
// (when set) a conversion in code, then more SQL, all in one transaction.
struct Step {
  const char* sql;
  Status (*convert)(sqlite3* db) = nullptr;
  const char* after = nullptr;
};

Status ConvertToStateRows(sqlite3* db);

constexpr Step kMigrations[] = {
    // 1: tables and their seats.
    {R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE tables (
  id             TEXT PRIMARY KEY,
  phase          TEXT NOT NULL,
  current_player INTEGER NOT NULL,
  direction      INTEGER NOT NULL,
  penalty_cards  INTEGER NOT NULL,
  skip_next      INTEGER NOT NULL,
  active_suit    TEXT NOT NULL,
  deck           TEXT NOT NULL,
  discard_pile   TEXT NOT NULL,
  winner_seat    INTEGER,
  pending_choice TEXT,
  game_rules     TEXT NOT NULL,
  house_rules    TEXT NOT NULL,
  saved_at_ms    INTEGER NOT NULL
);
-- Apart from the state that every move rewrites: scripts change rarely.
CREATE TABLE table_scripts (
  table_id    TEXT PRIMARY KEY,
  game_script TEXT NOT NULL,
  script      TEXT NOT NULL
);
CREATE TABLE players (
  table_id TEXT NOT NULL,
  seat     INTEGER NOT NULL,
  id       TEXT NOT NULL,
  name     TEXT NOT NULL,
  hand     TEXT NOT NULL,
  PRIMARY KEY (table_id, seat)
);
)sql"},
    // 2: seat tokens, kept as hashes, and bot seats; seats stored before
    // have no token and are nobody's bot.
    {R"sql(
ALTER TABLE players ADD COLUMN token_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE players ADD COLUMN is_bot INTEGER NOT NULL DEFAULT 0;
)sql"},
    // 3: the move log and score of each table; tables stored before have
    // none.
    {R"sql(
ALTER TABLE tables ADD COLUMN history BLOB NOT NULL DEFAULT x'';
)sql"},
    // 4: what a move changes (piles, hands, turn, the move log) in one
    // short row of its own, so that a move rewrites that row alone; the
    // tables row keeps the rules and the seats rows who sits there. The
    // values move as they are (an unreadable one stays unreadable); the
    // hands are gathered from the seats by ConvertToStateRows.
    {R"sql(
CREATE TABLE table_states (
  table_id       TEXT PRIMARY KEY,
  phase          TEXT NOT NULL,
  current_player INTEGER NOT NULL,
  direction      INTEGER NOT NULL,
  penalty_cards  INTEGER NOT NULL,
  skip_next      INTEGER NOT NULL,
  active_suit    TEXT NOT NULL,
  deck           BLOB NOT NULL,
  discard_pile   BLOB NOT NULL,
  hands          BLOB,
  winner_seat    INTEGER,
  pending_choice TEXT,
  history        BLOB NOT NULL
) WITHOUT ROWID;
INSERT INTO table_states SELECT id, phase, current_player, direction,
  penalty_cards, skip_next, active_suit, deck, discard_pile, NULL,
  winner_seat, pending_choice, history FROM tables;
)sql",
     ConvertToStateRows, R"sql(
ALTER TABLE tables DROP COLUMN phase;
ALTER TABLE tables DROP COLUMN current_player;
ALTER TABLE tables DROP COLUMN direction;
ALTER TABLE tables DROP COLUMN penalty_cards;
ALTER TABLE tables DROP COLUMN skip_next;
ALTER TABLE tables DROP COLUMN active_suit;
ALTER TABLE tables DROP COLUMN deck;
ALTER TABLE tables DROP COLUMN discard_pile;
ALTER TABLE tables DROP COLUMN winner_seat;
ALTER TABLE tables DROP COLUMN pending_choice;
ALTER TABLE tables DROP COLUMN saved_at_ms;
ALTER TABLE tables DROP COLUMN history;
ALTER TABLE players DROP COLUMN hand;
)sql"},
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// What a move changes: one row per table, rewritten only when it differs.
constexpr char kUpsertState[] = R"sql(
INSERT INTO table_states (table_id, phase, current_player, direction,
  penalty_cards, skip_next, active_suit, deck, discard_pile, hands,
  winner_seat, pending_choice, history)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
ON CONFLICT (table_id) DO UPDATE SET phase = ?2, current_player = ?3,
  direction = ?4, penalty_cards = ?5, skip_next = ?6, active_suit = ?7,
  deck = ?8, discard_pile = ?9, hands = ?10, winner_seat = ?11,
  pending_choice = ?12, history = ?13)sql";

// The same for a table whose row is known to be there.
constexpr char kUpdateState[] = R"sql(
UPDATE table_states SET phase = ?2, current_player = ?3, direction = ?4,
  penalty_cards = ?5, skip_next = ?6, active_suit = ?7, deck = ?8,
  discard_pile = ?9, hands = ?10, winner_seat = ?11, pending_choice = ?12,
  history = ?13
WHERE table_id = ?1)sql";

// Written only when a table's rule lists change (a new game, a new rule).
constexpr char kUpsertRules[] = R"sql(
INSERT INTO tables (id, game_rules, house_rules) VALUES (?1, ?2, ?3)
ON CONFLICT (id) DO UPDATE SET game_rules = ?2, house_rules = ?3)sql";

// Written only when a table's scripts differ from what was last written.
constexpr char kUpsertScripts[] = R"sql(
INSERT INTO table_scripts (table_id, game_script, script) VALUES (?1, ?2, ?3)
ON CONFLICT (table_id) DO UPDATE SET game_script = ?2, script = ?3)sql";

// Written only when who sits there changes; the hands are in table_states.
constexpr char kUpsertPlayer[] = R"sql(
INSERT INTO players (table_id, seat, id, name, token_hash, is_bot)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT (table_id, seat) DO UPDATE SET id = ?3, name = ?4,
  token_hash = ?5, is_bot = ?6)sql";

constexpr char kDeleteSeatsFrom[] =
    "DELETE FROM players WHERE table_id = ?1 AND seat >= ?2";
constexpr char kDeleteTable[] = "DELETE FROM tables WHERE id = ?1";
constexpr char kDeleteState[] = "DELETE FROM table_states WHERE table_id = ?1";
constexpr char kDeleteScripts[] =
    "DELETE FROM table_scripts WHERE table_id = ?1";

// A list column as it is bound: packed bytes, or JSON text when a card is
// not one of the 32.
struct Packed {
  std::string bytes;
  bool blob = true;
  bool operator==(const Packed&) const = default;
};

Packed CardsColumn(const std::vector<Card>& cards) {
  if (auto packed = PackCards(cards)) return Packed{std::move(*packed), true};
  return Packed{EncodeCards(cards), false};
}

Packed HandsColumn(const std::vector<PlayerRecord>& seats) {
  if (auto packed = PackHands(seats)) return Packed{std::move(*packed), true};
  return Packed{EncodeHands(seats), false};
}

// Owns one prepared statement.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Status Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
      return Error(sqlite3_errmsg(db));
    return Status::Ok();
  }
  sqlite3_stmt* get() const { return s_; }

  // Text bound without a copy: it must outlive the step.
  void Text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()),
                      SQLITE_STATIC);
  }
  // Bytes bound without a copy: they must outlive the step.
  void Blob(int i, std::string_view v) {
    static const char kEmpty = 0;  // a zero-length blob, not NULL
    sqlite3_bind_blob(s_, i, v.empty() ? &kEmpty : v.data(),
                      static_cast<int>(v.size()), SQLITE_STATIC);
  }
  // A list column, packed (blob) or JSON; bytes must outlive the step.
  void List(int i, std::string_view bytes, bool blob) {
    if (blob) {
      Blob(i, bytes);
    } else {
      Text(i, bytes);
    }
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Null(int i) { sqlite3_bind_null(s_, i); }

  // Runs a statement that returns no rows, then resets it.
  Status Run(sqlite3* db) {
    int rc = sqlite3_step(s_);
    // The reset comes on failure too, so that the statement can run again. It does not drop the
    // bindings; clearing them leaves no pointer to the caller's text, which may be gone by the
    // next run.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db));
    return Status::Ok();
  }

  // A card list in either form List writes (JSON in older rows).
  bool ColumnCards(int i, std::vector<Card>* out) const {
    if (sqlite3_column_type(s_, i) == SQLITE_BLOB)
      return UnpackCards(ColumnBlob(i), out);
    return DecodeCards(ColumnText(i), out);
  }
  // The hands in either form List writes; false on NULL.
  bool ColumnHands(int i, std::vector<std::vector<Card>>* out) const {
    switch (sqlite3_column_type(s_, i)) {
      case SQLITE_BLOB:
        return UnpackHands(ColumnBlob(i), out);
      case SQLITE_TEXT:
        return DecodeHands(ColumnText(i), out);
      default:
        return false;
    }
  }
  std::string_view ColumnBlob(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return std::string_view(p ? p : "", sqlite3_column_bytes(s_, i));
  }

  // A blob's bytes (or a text's).
  std::string ColumnBytes(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string(p, sqlite3_column_bytes(s_, i)) : std::string();
  }

  // NULL comes back as an empty string, so a caller that must tell them apart asks for the column
  // type first.
  std::string ColumnText(int i) const {
    const auto* p = sqlite3_column_text(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           sqlite3_column_bytes(s_, i))
             : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Error(text);
  }
  return Status::Ok();
}

// Closes the database unless released.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// busy: how long a statement waits for another connection's lock.
Result<DbPtr> OpenFile(const std::string& path,
                       std::chrono::milliseconds busy) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy.count()));
  return db;
}

// The schema version of the file: 0 for an empty database. Reads only.
Result<int> ReadVersion(sqlite3* db) {
  Stmt q;
  if (Status s = q.Prepare(db,
                           "SELECT name FROM sqlite_master WHERE type = "
                           "'table'");
      !s.ok())
    return s.error();
  bool any = false, versioned = false;
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    any = true;
    if (q.ColumnText(0) == "schema_version") versioned = true;
  }
  if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db));
  if (!any) return 0;
  if (!versioned) return Error("not a zelmo table store (no schema_version)");
  Stmt v;
  if (Status s = v.Prepare(db, "SELECT MAX(version) FROM schema_version");
      !s.ok())
    return s.error();
  if (sqlite3_step(v.get()) != SQLITE_ROW) return Error(sqlite3_errmsg(db));
  return static_cast<int>(sqlite3_column_int64(v.get(), 0));
}

// Gathers each table's hands from its seats' rows (a seat's hand as the
// older layouts wrote it) into its state row. A table with an unreadable
// hand keeps NULL there: loading skips it and leaves its rows in place.
Status ConvertToStateRows(sqlite3* db) {
  Stmt seats, set;
  if (Status s = seats.Prepare(db,
                               "SELECT table_id, hand FROM players ORDER BY "
                               "table_id, seat");
      !s.ok())
    return s;
  if (Status s = set.Prepare(db,
                             "UPDATE table_states SET hands = ?2 WHERE "
                             "table_id = ?1");
      !s.ok())
    return s;
  // Tables without seats get an empty list; those with seats, theirs.
  if (Status s = Exec(db, "UPDATE table_states SET hands = X''"); !s.ok())
    return s;
  std::string table;
  std::vector<PlayerRecord> hands;
  bool readable = true;
  auto flush = [&]() -> Status {
    if (table.empty()) return Status::Ok();
    const Packed v = HandsColumn(hands);
    set.Text(1, table);
    if (readable) {
      set.List(2, v.bytes, v.blob);
    } else {
      set.Null(2);
    }
    return set.Run(db);
  };
  int rc;
  while ((rc = sqlite3_step(seats.get())) == SQLITE_ROW) {
    std::string id = seats.ColumnText(0);
    if (id != table) {
      if (Status s = flush(); !s.ok()) return s;
      table = std::move(id);
      hands.clear();
      readable = true;
    }
    hands.emplace_back();
    readable = readable && seats.ColumnCards(1, &hands.back().hand);
  }
  if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db));
  return flush();
}

// Runs steps from..to-1 in one transaction.
Status Migrate(sqlite3* db, int from, int to) {
  if (Status s = Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  for (int v = from; v < to; ++v) {
    const Step& step = kMigrations[v];
    Status s = Exec(db, step.sql);
    if (s.ok() && step.convert != nullptr) s = step.convert(db);
    if (s.ok() && step.after != nullptr) s = Exec(db, step.after);
    if (s.ok()) {
      std::string set =
          "UPDATE schema_version SET version = " + std::to_string(v + 1);
      s = Exec(db, set.c_str());
    }
    if (!s.ok()) {
      (void)Exec(db, "ROLLBACK");
      return Error("schema step to version " + std::to_string(v + 1) + ": " +
                   s.message());
    }
  }
  return Exec(db, "COMMIT");
}

// A failed transaction is tried again after this long.
constexpr std::chrono::milliseconds kRetryAfter{100};

// Each page in the log is preceded by a frame header of this size.
constexpr int64_t kFrameHeader = 24;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct TableStore::Statements {
  Stmt upsertState, updateState, upsertRules, upsertScripts, upsertPlayer,
      deleteSeatsFrom, deleteTable, deleteState, deleteScripts;
  Stmt begin, commit, rollback;

  Status Prepare(sqlite3* db) {
    for (auto [stmt, sql] : {std::pair{&upsertState, kUpsertState},
                             {&updateState, kUpdateState},
                             {&upsertRules, kUpsertRules},
                             {&deleteState, kDeleteState},
                             {&upsertScripts, kUpsertScripts},
                             {&deleteScripts, kDeleteScripts},
                             {&upsertPlayer, kUpsertPlayer},
                             {&deleteSeatsFrom, kDeleteSeatsFrom},
                             {&deleteTable, kDeleteTable},
                             {&begin, "BEGIN IMMEDIATE"},
                             {&commit, "COMMIT"},
                             {&rollback, "ROLLBACK"}}) {
      if (Status s = stmt->Prepare(db, sql); !s.ok()) return s;
    }
    return Status::Ok();
  }
};

Result<StoreOptions> StoreOptions::FromEnv() {
  // Through the one settings table, so the store says what the start-up
  // check says of a bad value.
  StoreOptions o;
  for (const char* name : {"ZELMO_DB_WAL_MAX_MB", "ZELMO_DB_STALL_MS"}) {
    Result<settings::Value> v =
        settings::Parse(settings::Get(name), std::getenv(name));
    if (!v.ok()) return v.error();
  }
  o.walMaxBytes = settings::Integer("ZELMO_DB_WAL_MAX_MB") << 20;
  o.stall = settings::Millis("ZELMO_DB_STALL_MS");
  return o;
}

const char* StoreStateName(StoreState s) {
  switch (s) {
    case StoreState::kOk:
      return "ok";
    case StoreState::kLagging:
      return "lagging";
    case StoreState::kFailing:
      return "failing";
  }
  return "failing";
}

void TableBatch::Put(TableRecord r) {
  // The key is copied before the record is moved away. With one entry per id, the last Put or
  // Delete of a table wins.
  std::string id = r.id;
  ops_[std::move(id)] = std::move(r);
}

// The empty entry stays as an order to delete the stored rows; erasing the entry would leave them.
void TableBatch::Delete(const std::string& id) { ops_[id] = std::nullopt; }

Result<std::unique_ptr<TableStore>> TableStore::Open(const std::string& path) {
  auto options = StoreOptions::FromEnv();
  if (!options.ok()) return options.error();
  return Open(path, *options);
}

Result<std::unique_ptr<TableStore>> TableStore::Open(const std::string& path,
                                                     StoreOptions options) {
  const std::string prefix = "store " + path;
  // Before SQLite opens it: two processes on one file would each delete
  // the tables the other wrote. The lock is the open file's, so it goes
  // with the process however it ends.
  const int lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) return Error(prefix + ": " + std::strerror(errno));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) {
      return Error(prefix +
                   ": in use by another zelmo process; refusing to start");
    }
    return Error(prefix + ": lock: " + std::strerror(err));
  }
  // From here the store owns lockFd (its destructor closes it).
  std::unique_ptr<TableStore> store(new TableStore(path, options, lockFd));
  auto db = OpenFile(path, options.stall);
  if (!db.ok()) return Error::Wrap(prefix, db.error());
  // The version is read before anything is written, so a file this program
  // does not understand is left exactly as it was.
  auto version = ReadVersion(db->get());
  if (!version.ok()) return Error::Wrap(prefix, version.error());
  if (*version > kSchemaVersion) {
    return Error(prefix + ": schema version " + std::to_string(*version) +
                 " is newer than this program's " +
                 std::to_string(kSchemaVersion) +
                 "; refusing to start, nothing was changed");
  }
  // Every write puts whole pages into the log, and a move rewrites one
  // state row of 100-200 bytes that grows with the game's move log. Small
  // pages log less per page, but 512-byte ones hold so few rows that a
  // growing row splits and rebalances them often: under load 1 KB pages log
  // the least (bench/load: about 0.5-0.6 KB a move, against 0.85 KB with
  // 512-byte and 0.8 KB with 4 KB pages). Only a new file can choose
  // (before it leaves rollback mode); an older one keeps its pages.
  if (*version == 0) {
    if (Status s = Exec(db->get(), "PRAGMA page_size = 1024"); !s.ok())
      return Error::Wrap(prefix, s.error());
  }
  // Checkpoints are this store's own (see checkpointLoop); the log is cut
  // back each time it starts over.
  const std::string keep =
      "PRAGMA journal_size_limit = " + std::to_string(kWalKeepBytes);
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA wal_autocheckpoint = 0", keep.c_str()}) {
    if (Status s = Exec(db->get(), pragma); !s.ok())
      return Error::Wrap(prefix, s.error());
  }
  if (*version < kSchemaVersion) {
    if (Status s = Migrate(db->get(), *version, kSchemaVersion); !s.ok())
      return Error::Wrap(prefix, s.error());
    if (*version > 0) {
      LogLine(prefix + ": schema migrated from version " +
              std::to_string(*version) + " to " +
              std::to_string(kSchemaVersion));
    }
  }
  auto ckpt = OpenFile(path, std::chrono::milliseconds(1000));
  if (!ckpt.ok()) return Error::Wrap(prefix, ckpt.error());
  // A connection that has never read the file finds no log to copy: its
  // checkpoints do nothing and report success. One read opens the log.
  if (auto v = ReadVersion(ckpt->get()); !v.ok())
    return Error::Wrap(prefix, v.error());
  {
    MutexLock lock(&store->dbMu_);
    store->db_ = std::move(db).value().release();
    Stmt ps;
    if (ps.Prepare(store->db_, "PRAGMA page_size").ok() &&
        sqlite3_step(ps.get()) == SQLITE_ROW)
      store->pageSize_ = sqlite3_column_int64(ps.get(), 0);
    store->stmts_ = std::make_unique<Statements>();
    if (Status s = store->stmts_->Prepare(store->db_); !s.ok())
      return Error::Wrap(prefix, s.error());
  }
  store->ckptDb_ = std::move(ckpt).value().release();
  store->walBytes_ = store->walFileBytes();
  store->ckptThread_ = std::thread([s = store.get()] {
    SetCurrentThreadName("store-ckpt");
    s->checkpointLoop();
  });
  store->writerThread_ = std::thread([s = store.get()] {
    SetCurrentThreadName("store");
    s->writerLoop();
  });
  return store;
}

TableStore::TableStore(std::string path, StoreOptions options, int lockFd)
    : path_(std::move(path)), options_(options), lockFd_(lockFd) {}

TableStore::~TableStore() {
  Close();
  ::close(lockFd_);
}

int64_t TableStore::walFileBytes() const {
  struct stat st;
  if (::stat((path_ + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

StoreStatus TableStore::status() const {
  StoreStatus s;
  s.state = static_cast<StoreState>(state_.load());
  int64_t oldest = oldestPendingMs_.load();
  const int64_t writing = writingSinceMs_.load();
  if (oldest == 0 || (writing != 0 && writing < oldest)) oldest = writing;
  if (s.state == StoreState::kOk && oldest != 0 &&
      SteadyMs() - oldest > options_.stall.count())
    s.state = StoreState::kLagging;
  s.walBytes = walBytes_.load();
  s.pendingTables = pendingTables_.load();
  s.checkpoints = checkpoints_.load();
  s.walBytesWritten = walBytesWritten_.load();
  s.longestCheckpointUs = longestCheckpointUs_.load();
  return s;
}

void TableStore::CommitAsync(TableBatch batch,
                             std::function<void(Status)> after) {
  Ops mine;  // freed on this thread, after the lock
  {
    MutexLock lock(&queueMu_);
    const std::thread::id self = std::this_thread::get_id();
    if (auto back = written_back_.find(self); back != written_back_.end())
      mine.swap(back->second);
    if (!closed_) {
      for (auto& [id, op] : batch.ops_) {
        pending_[id] = std::move(op);
        givers_[id] = self;
      }
      pendingTables_ = static_cast<int64_t>(pending_.size());
      if (!batch.empty() && oldestPendingMs_.load() == 0)
        oldestPendingMs_ = SteadyMs();
      ++given_;
      waiters_.push_back(Waiter{
          std::move(after), std::chrono::steady_clock::now() + options_.stall});
      queueCv_.SignalAll();
      // A store known to be behind holds nobody: the move is kept pending
      // and its frames go out now.
      if (state_.load() == static_cast<int>(StoreState::kOk)) return;
    } else {
      ++given_;
      waiters_.push_back(Waiter{std::move(after), {}});
    }
  }
  releaseOverdue(true);
}

void TableStore::Flush() {
  MutexLock lock(&queueMu_);
  // Only what was given so far: later batches cannot keep it waiting.
  const uint64_t target = given_;
  while (called_ < target) queueCv_.Wait(&queueMu_);
}

void TableStore::writerLoop() {
  MutexLock lock(&queueMu_);
  for (;;) {
    // A run that wrote nothing still waits here for the runs before it.
    while (!stop_ &&
           (pending_.empty() ? waiters_.empty()
                             : std::chrono::steady_clock::now() < retryAt_)) {
      if (pending_.empty()) {
        queueCv_.Wait(&queueMu_);
      } else {
        queueCv_.WaitUntil(&queueMu_, retryAt_);
      }
    }
    if (stop_) return;
    // Everything pending goes into one transaction: under load the writer
    // catches up with one commit instead of one per batch.
    Ops ops;
    ops.swap(pending_);
    taken_.insert(taken_.end(), std::make_move_iterator(waiters_.begin()),
                  std::make_move_iterator(waiters_.end()));
    waiters_.clear();
    const int64_t since = oldestPendingMs_.exchange(0);
    writingSinceMs_ = since;
    writing_ = true;
    queueMu_.Unlock();

    Status st;
    int rc = SQLITE_OK;
    const auto began = std::chrono::steady_clock::now();
    if (!ops.empty()) {
      MutexLock db(&dbMu_);
      st = commitOps(ops, &rc);
    }
    if (!ops.empty())
      metrics::ServerMetrics::Get().ObserveStoreTransaction(
          since, began, ops.size(), st.ok());
    if (st.ok() && !ops.empty()) {
      lastCommitMs_ = SteadyMs();
      dirty_ = true;
    }
    // Set before the afters run, so that a caller who hears of a failure
    // is not held by the next one.
    const int primary = rc & 0xff;
    if (st.ok()) {
      state_ = static_cast<int>(StoreState::kOk);
    } else {
      // Locked by another connection: the database works, it is behind.
      const bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
      state_ =
          static_cast<int>(busy ? StoreState::kLagging : StoreState::kFailing);
    }
    releaseTaken(st);

    queueMu_.Lock();
    writing_ = false;
    writingSinceMs_ = 0;
    if (st.ok()) giveBack(ops);
    if (!st.ok()) {
      // Kept for the next transaction; what arrived meanwhile is newer.
      for (auto& [id, op] : ops) pending_.try_emplace(id, std::move(op));
      const int64_t now = oldestPendingMs_.load();
      oldestPendingMs_ = now == 0 ? since : std::min(now, since);
      retryAt_ = std::chrono::steady_clock::now() + kRetryAfter;
    }
    pendingTables_ = static_cast<int64_t>(pending_.size());
    queueCv_.SignalAll();
  }
}

void TableStore::giveBack(Ops& ops) {
  while (!ops.empty()) {
    auto node = ops.extract(ops.begin());
    auto giver = givers_.find(node.key());
    if (giver == givers_.end()) continue;  // freed here
    const std::thread::id to = giver->second;
    if (!node.mapped()) givers_.erase(giver);  // deleted: given no more
    // A table already there (not taken yet) keeps that one; this one is
    // freed here.
    written_back_[to].insert(std::move(node));
  }
}

void TableStore::releaseTaken(const Status& st) {
  MutexLock fire(&fireMu_);
  std::deque<Waiter> done;
  {
    MutexLock lock(&queueMu_);
    done.swap(taken_);
  }
  callAfters(done, st);
}

void TableStore::callAfters(std::deque<Waiter>& due, const Status& st) {
  for (Waiter& w : due) {
    if (w.after) w.after(st);
  }
  MutexLock lock(&queueMu_);
  called_ += due.size();
  queueCv_.SignalAll();
}

void TableStore::releaseOverdue(bool force) {
  MutexLock fire(&fireMu_);
  std::deque<Waiter> due;
  bool closed;
  {
    MutexLock lock(&queueMu_);
    closed = closed_;
    const auto now = std::chrono::steady_clock::now();
    // Taken ones are older than waiting ones, so this keeps the order.
    for (std::deque<Waiter>* q : {&taken_, &waiters_}) {
      while (!q->empty() && (force || q->front().deadline <= now)) {
        due.push_back(std::move(q->front()));
        q->pop_front();
      }
      if (!q->empty()) break;
    }
    if (due.empty()) return;
  }
  // Past the bound is behind, whatever the transaction under way will say.
  int ok = static_cast<int>(StoreState::kOk);
  if (!closed)
    state_.compare_exchange_strong(ok, static_cast<int>(StoreState::kLagging));
  const Error late(closed ? "store write: the store is closed"
                          : "store write: not written within " +
                                std::to_string(options_.stall.count()) +
                                " ms; kept in memory until the database "
                                "takes it");
  callAfters(due, late);
}

void TableStore::checkpoint(int mode) {
  int logFrames = 0, copied = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc =
      sqlite3_wal_checkpoint_v2(ckptDb_, nullptr, mode, &logFrames, &copied);
  if (rc == SQLITE_OK && copied == logFrames) ++checkpoints_;
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  if (us > longestCheckpointUs_.load()) longestCheckpointUs_ = us;
  walBytes_ = walFileBytes();
}

void TableStore::checkpointLoop() {
  using std::chrono::milliseconds;
  auto lastCkpt = std::chrono::steady_clock::now();
  MutexLock lock(&ckptMu_);
  while (!ckptStop_) {
    ckptCv_.WaitUntil(&ckptMu_,
                      std::chrono::steady_clock::now() + milliseconds(50));
    if (ckptStop_) break;
    ckptMu_.Unlock();
    releaseOverdue(false);
    const auto now = std::chrono::steady_clock::now();
    const int64_t wal = walFileBytes();
    walBytes_ = wal;
    const bool idle = SteadyMs() - lastCommitMs_.load() > 1000;
    if (wal > options_.walMaxBytes / 8 || (idle && wal > 0)) {
      // Waits for the writer and for readers (up to the connection's busy
      // time), copies everything and empties the file. Needed under load:
      // passive checkpoints never finish while the writer keeps adding, so
      // the log would never start over.
      dirty_ = false;
      checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
      lastCkpt = now;
    } else if (dirty_ && now - lastCkpt >= kCheckpointEvery) {
      // Copies what no reader still needs; never holds up the writer.
      dirty_ = false;
      checkpoint(SQLITE_CHECKPOINT_PASSIVE);
      lastCkpt = now;
    }
    ckptMu_.Lock();
  }
}

void TableStore::Close() {
  {
    MutexLock lock(&queueMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (writerThread_.joinable()) {
    // What is pending gets its chance; a database that stays locked loses
    // it (logged below), the process does not wait forever.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::max<std::chrono::milliseconds>(
                              2 * options_.stall, std::chrono::seconds(2));
    {
      MutexLock lock(&queueMu_);
      while ((!pending_.empty() || writing_) &&
             std::chrono::steady_clock::now() < deadline)
        queueCv_.WaitUntil(&queueMu_, deadline);
      stop_ = true;
      queueCv_.SignalAll();
    }
    writerThread_.join();
  }
  if (ckptThread_.joinable()) {
    {
      MutexLock lock(&ckptMu_);
      ckptStop_ = true;
    }
    ckptCv_.Signal();
    ckptThread_.join();
  }
  releaseOverdue(true);
  size_t lost;
  {
    MutexLock lock(&queueMu_);
    lost = pending_.size();
  }
  if (lost > 0) {
    LogLine("store " + path_ + ": closed with " + std::to_string(lost) +
            " tables not written");
  }
  MutexLock lock(&dbMu_);
  if (db_ != nullptr) {
    // The log goes into the database, so the file alone is the store.
    if (ckptDb_ != nullptr) checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
    stmts_.reset();  // statements are finalized before the connection closes
    sqlite3_close(db_);
    db_ = nullptr;
  }
  sqlite3_close(ckptDb_);
  ckptDb_ = nullptr;
}

namespace {

// Who sits in a seat, without the hand (which is in the state row).
PlayerRecord SeatOf(const PlayerRecord& p) {
  return PlayerRecord{p.id, p.name, {}, p.tokenHash, p.bot};
}

bool SameSeat(const PlayerRecord& a, const PlayerRecord& b) {
  return a.id == b.id && a.name == b.name && a.tokenHash == b.tokenHash &&
         a.bot == b.bot;
}

}  // namespace

TableStore::StateRow TableStore::StateRowOf(const TableRecord& r) {
  StateRow s;
  s.phase = r.phase;
  s.activeSuit = r.activeSuit;
  Packed deck = CardsColumn(r.deck), discard = CardsColumn(r.discardPile),
         hands = HandsColumn(r.players);
  s.deck = std::move(deck.bytes);
  s.deckBlob = deck.blob;
  s.discard = std::move(discard.bytes);
  s.discardBlob = discard.blob;
  s.hands = std::move(hands.bytes);
  s.handsBlob = hands.blob;
  s.currentPlayer = r.currentPlayer;
  s.direction = r.direction;
  s.penaltyCards = r.penaltyCards;
  s.skipNext = r.skipNext;
  s.winnerSeat = r.winnerSeat;
  s.hasChoice = r.pendingChoice.has_value();
  if (r.pendingChoice) s.choice = EncodePendingChoice(*r.pendingChoice);
  s.history = r.history;
  return s;
}

Status TableStore::writeTable(const TableRecord& r, const Written* before,
                              Update* up) {
  up->state = StateRowOf(r);
  const StateRow& st = up->state;
  if (before == nullptr || !(before->state == st)) {
    sqlite3* db = db_;  // a lambda is not checked as holding dbMu_
    auto run = [&](Stmt& t) {
      t.Text(1, r.id);
      t.Text(2, st.phase);
      t.Int(3, st.currentPlayer);
      t.Int(4, st.direction);
      t.Int(5, st.penaltyCards);
      t.Int(6, st.skipNext ? 1 : 0);
      t.Text(7, st.activeSuit);
      t.List(8, st.deck, st.deckBlob);
      t.List(9, st.discard, st.discardBlob);
      t.List(10, st.hands, st.handsBlob);
      if (st.winnerSeat) {
        t.Int(11, *st.winnerSeat);
      } else {
        t.Null(11);
      }
      if (st.hasChoice) {
        t.Text(12, st.choice);
      } else {
        t.Null(12);
      }
      t.Blob(13, st.history);
      return t.Run(db);
    };
    // A row written before is there: an update seeks it once, where an
    // upsert seeks it for the insert and again for the update.
    if (before == nullptr) {
      if (Status s = run(stmts_->upsertState); !s.ok()) return s;
    } else {
      if (Status s = run(stmts_->updateState); !s.ok()) return s;
      if (sqlite3_changes(db_) == 0) {
        if (Status s = run(stmts_->upsertState); !s.ok()) return s;
      }
    }
  }

  if (before == nullptr || !SameRules(before->gameRules, r.gameRules) ||
      !SameRules(before->houseRules, r.houseRules)) {
    up->rules = true;
    const std::string gameRules = EncodeRules(r.gameRules);
    const std::string houseRules = EncodeRules(r.houseRules);
    Stmt& t = stmts_->upsertRules;
    t.Text(1, r.id);
    t.Text(2, gameRules);
    t.Text(3, houseRules);
    if (Status s = t.Run(db_); !s.ok()) return s;
  }

  if (before == nullptr || before->gameScript != r.gameScript ||
      before->script != r.script) {
    up->scripts = true;
    Stmt& sc = stmts_->upsertScripts;
    sc.Text(1, r.id);
    sc.Text(2, r.gameScript);
    sc.Text(3, r.script);
    if (Status s = sc.Run(db_); !s.ok()) return s;
  }

  Stmt& p = stmts_->upsertPlayer;
  up->seats = before == nullptr || before->seats.size() != r.players.size();
  for (size_t seat = 0; seat < r.players.size(); ++seat) {
    const PlayerRecord& pr = r.players[seat];
    if (before != nullptr && seat < before->seats.size() &&
        SameSeat(before->seats[seat], pr))
      continue;
    up->seats = true;
    p.Text(1, r.id);
    p.Int(2, static_cast<int64_t>(seat));
    p.Text(3, pr.id);
    p.Text(4, pr.name);
    p.Text(5, pr.tokenHash);
    p.Int(6, pr.bot ? 1 : 0);
    if (Status s = p.Run(db_); !s.ok()) return s;
  }
  if (before != nullptr && before->seats.size() <= r.players.size())
    return Status::Ok();
  Stmt& d = stmts_->deleteSeatsFrom;
  d.Text(1, r.id);
  d.Int(2, static_cast<int64_t>(r.players.size()));
  return d.Run(db_);
}

void TableStore::remember(const TableRecord& r, Update& up) {
  Written& w = written_[r.id];
  w.state = std::move(up.state);
  if (up.rules) {
    w.gameRules = r.gameRules;
    w.houseRules = r.houseRules;
  }
  if (up.scripts) {
    w.gameScript = r.gameScript;
    w.script = r.script;
  }
  if (up.seats) {
    w.seats.clear();
    for (const PlayerRecord& p : r.players) w.seats.push_back(SeatOf(p));
  }
}

Status TableStore::deleteTable(const std::string& id) {
  Stmt& d = stmts_->deleteSeatsFrom;
  d.Text(1, id);
  d.Int(2, 0);
  if (Status s = d.Run(db_); !s.ok()) return s;
  for (Stmt* by :
       {&stmts_->deleteScripts, &stmts_->deleteState, &stmts_->deleteTable}) {
    by->Text(1, id);
    if (Status s = by->Run(db_); !s.ok()) return s;
  }
  return Status::Ok();
}

Status TableStore::commitOps(const Ops& ops, int* rc) {
  if (db_ == nullptr) return Error("store write: the store is closed");
  if (const int64_t wal = walFileBytes(); wal > options_.walMaxBytes) {
    // Only a reader that keeps an old snapshot (or a checkpoint that
    // cannot write) lets the log grow this far: wait for the checkpoint
    // thread instead of growing it further.
    if (rc != nullptr) *rc = SQLITE_BUSY;
    ckptCv_.Signal();
    return Error("store write: the log holds " + std::to_string(wal >> 20) +
                 " MB, over its bound; waiting for a checkpoint");
  }
  // What changes once this commits; written_ keeps what is committed.
  std::vector<std::pair<const TableRecord*, Update>> updates;
  updates.reserve(ops.size());
  Status s = stmts_->begin.Run(db_);
  for (auto it = ops.begin(); s.ok() && it != ops.end(); ++it) {
    if (!it->second) {
      s = deleteTable(it->first);
      continue;
    }
    auto before = written_.find(it->first);
    updates.emplace_back(&*it->second, Update{});
    s = writeTable(*it->second,
                   before == written_.end() ? nullptr : &before->second,
                   &updates.back().second);
  }
  if (s.ok()) s = stmts_->commit.Run(db_);
  if (!s.ok()) {
    if (rc != nullptr) *rc = sqlite3_extended_errcode(db_);
    if (!sqlite3_get_autocommit(db_)) (void)stmts_->rollback.Run(db_);
    return Error::Wrap("store write", s.error());
  }
  // Pages this connection has written, each one frame of the log.
  int pages = 0, highest = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest,
                        0) == SQLITE_OK) {
    walBytesWritten_ = static_cast<int64_t>(pages) * (pageSize_ + kFrameHeader);
  }
  for (auto& [id, op] : ops) {
    if (!op) written_.erase(id);
  }
  for (auto& [r, up] : updates) remember(*r, up);
  return Status::Ok();
}

Status TableStore::Commit(TableBatch& batch) {
  if (batch.empty()) return Status::Ok();
  Status s;
  {
    MutexLock lock(&dbMu_);
    s = commitOps(batch.ops_);
  }
  if (!s.ok()) return s;
  lastCommitMs_ = SteadyMs();
  dirty_ = true;
  batch.Clear();
  return Status::Ok();
}

namespace {

// One stored row into a record; false with a reason when a column does
// not hold what this program writes.
bool ReadTableRow(const Stmt& q, TableRecord* r, std::string* why) {
  r->id = q.ColumnText(0);
  if (sqlite3_column_type(q.get(), 16) == SQLITE_NULL)
    return *why = "state", false;
  r->phase = q.ColumnText(1);
  r->currentPlayer = sqlite3_column_int64(q.get(), 2);
  r->direction = sqlite3_column_int64(q.get(), 3);
  r->penaltyCards = sqlite3_column_int64(q.get(), 4);
  r->skipNext = sqlite3_column_int64(q.get(), 5) != 0;
  r->activeSuit = q.ColumnText(6);
  if (!q.ColumnCards(7, &r->deck)) return *why = "deck", false;
  if (!q.ColumnCards(8, &r->discardPile)) return *why = "discard_pile", false;
  if (sqlite3_column_type(q.get(), 9) != SQLITE_NULL)
    r->winnerSeat = sqlite3_column_int64(q.get(), 9);
  if (sqlite3_column_type(q.get(), 10) != SQLITE_NULL) {
    PendingChoice c;
    if (!DecodePendingChoice(q.ColumnText(10), &c))
      return *why = "pending_choice", false;
    r->pendingChoice = std::move(c);
  }
  if (!DecodeRules(q.ColumnText(11), &r->gameRules))
    return *why = "game_rules", false;
  if (sqlite3_column_type(q.get(), 12) == SQLITE_NULL)
    return *why = "scripts", false;
  r->gameScript = q.ColumnText(12);
  r->script = q.ColumnText(13);
  if (!DecodeRules(q.ColumnText(14), &r->houseRules))
    return *why = "house_rules", false;
  r->history = q.ColumnBytes(17);
  return true;
}

// The checks a game needs before it can run again.
bool CheckRecord(const TableRecord& r, std::string* why) {
  if (r.phase != kStateWaiting && r.phase != kStatePlaying &&
      r.phase != kStateEnded)
    return *why = "phase", false;
  auto seats = static_cast<int64_t>(r.players.size());
  if (r.phase == kStatePlaying &&
      (r.currentPlayer < 0 || r.currentPlayer >= seats ||
       r.discardPile.empty()))
    return *why = "current_player", false;
  // RestoreTable indexes the players with this number unchecked, so with 3 seats a 3 is refused.
  if (r.winnerSeat && (*r.winnerSeat < 0 || *r.winnerSeat >= seats))
    return *why = "winner_seat", false;
  return true;
}

}  // namespace

Result<std::vector<TableRecord>> TableStore::LoadAll() {
  MutexLock lock(&dbMu_);
  if (db_ == nullptr) return Error("store read: the store is closed");
  Stmt tq, pq;
  if (Status s = tq.Prepare(db_,
                            "SELECT t.id, s.phase, s.current_player, "
                            "s.direction, s.penalty_cards, s.skip_next, "
                            "s.active_suit, s.deck, s.discard_pile, "
                            "s.winner_seat, s.pending_choice, t.game_rules, "
                            "c.game_script, c.script, t.house_rules, "
                            "s.hands, s.table_id, s.history FROM tables t "
                            "LEFT JOIN "
                            "table_states s ON s.table_id = t.id LEFT JOIN "
                            "table_scripts c ON c.table_id = t.id ORDER BY "
                            "t.id");
      !s.ok())
    return Error::Wrap("store read", s.error());
  if (Status s = pq.Prepare(db_,
                            "SELECT seat, id, name, token_hash, is_bot FROM "
                            "players WHERE table_id = ?1 ORDER BY seat");
      !s.ok())
    return Error::Wrap("store read", s.error());

  std::vector<TableRecord> out;
  // A large store takes a while: say how far it is, once a second.
  auto nextReport = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int rc;
  while ((rc = sqlite3_step(tq.get())) == SQLITE_ROW) {
    if (std::chrono::steady_clock::now() >= nextReport) {
      LogLine("store: loading tables from " + path_ + ": " +
              std::to_string(out.size()) + " read");
      nextReport += std::chrono::seconds(1);
    }
    TableRecord r;
    std::string why;
    bool ok = ReadTableRow(tq, &r, &why);
    pq.Text(1, r.id);
    int prc;
    while (ok && (prc = sqlite3_step(pq.get())) == SQLITE_ROW) {
      if (sqlite3_column_int64(pq.get(), 0) !=
          static_cast<int64_t>(r.players.size())) {
        ok = false;
        why = "seats";
        break;
      }
      PlayerRecord p;
      p.id = pq.ColumnText(1);
      p.name = pq.ColumnText(2);
      p.tokenHash = pq.ColumnText(3);
      p.bot = sqlite3_column_int64(pq.get(), 4) != 0;
      r.players.push_back(std::move(p));
    }
    sqlite3_reset(pq.get());
    std::vector<std::vector<Card>> hands;
    if (ok &&
        (!tq.ColumnHands(15, &hands) || hands.size() != r.players.size())) {
      ok = false;
      why = "hands";
    }
    for (size_t i = 0; ok && i < hands.size(); ++i)
      r.players[i].hand = std::move(hands[i]);
    if (ok) ok = CheckRecord(r, &why);
    if (!ok) {
      LogLine("store: table " + r.id + " skipped: unreadable " + why);
      continue;
    }
    Update all{StateRowOf(r), true, true, true};
    remember(r, all);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE)
    return Error("store read: " + std::string(sqlite3_errmsg(db_)));
  return out;
}

Status CreateStoreAtVersionForTesting(const std::string& path, int version) {
  auto db = OpenFile(path, std::chrono::milliseconds(5000));
  if (!db.ok()) return db.status();
  return Migrate(db->get(), 0, version);
}

}  // namespace zelmo::store
