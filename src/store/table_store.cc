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
constexpr const char* kMigrations[] = {
    // 1: tables and their seats.
    R"sql(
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
)sql",
    // 2: seat tokens, kept as hashes, and bot seats; seats stored before
    // have no token and are nobody's bot.
    R"sql(
ALTER TABLE players ADD COLUMN token_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE players ADD COLUMN is_bot INTEGER NOT NULL DEFAULT 0;
)sql",
    // 3: the move log and score of each table; tables stored before have
    // none.
    R"sql(
ALTER TABLE tables ADD COLUMN history BLOB NOT NULL DEFAULT x'';
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr char kUpsertTable[] = R"sql(
INSERT INTO tables (id, phase, current_player, direction, penalty_cards,
  skip_next, active_suit, deck, discard_pile, winner_seat, pending_choice,
  game_rules, house_rules, saved_at_ms, history)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
ON CONFLICT (id) DO UPDATE SET phase = ?2, current_player = ?3,
  direction = ?4, penalty_cards = ?5, skip_next = ?6, active_suit = ?7,
  deck = ?8, discard_pile = ?9, winner_seat = ?10, pending_choice = ?11,
  game_rules = ?12, house_rules = ?13, saved_at_ms = ?14, history = ?15)sql";

// Written only when a table's scripts differ from what was last written.
constexpr char kUpsertScripts[] = R"sql(
INSERT INTO table_scripts (table_id, game_script, script) VALUES (?1, ?2, ?3)
ON CONFLICT (table_id) DO UPDATE SET game_script = ?2, script = ?3)sql";

constexpr char kUpsertPlayer[] = R"sql(
INSERT INTO players (table_id, seat, id, name, hand, token_hash, is_bot)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT (table_id, seat) DO UPDATE SET id = ?3, name = ?4, hand = ?5,
  token_hash = ?6, is_bot = ?7)sql";

constexpr char kDeleteSeatsFrom[] =
    "DELETE FROM players WHERE table_id = ?1 AND seat >= ?2";
constexpr char kDeleteTable[] = "DELETE FROM tables WHERE id = ?1";
constexpr char kDeleteScripts[] =
    "DELETE FROM table_scripts WHERE table_id = ?1";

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
  // A card list: packed, or as JSON when a card is not one of the 32;
  // storage keeps the bytes until the step.
  void Cards(int i, const std::vector<Card>& cards, std::string* storage) {
    if (auto packed = PackCards(cards)) {
      *storage = std::move(*packed);
      Blob(i, *storage);
    } else {
      *storage = EncodeCards(cards);
      Text(i, *storage);
    }
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Null(int i) { sqlite3_bind_null(s_, i); }

  // Runs a statement that returns no rows, then resets it.
  Status Run(sqlite3* db) {
    int rc = sqlite3_step(s_);
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db));
    return Status::Ok();
  }

  // A card list in either form Cards writes (JSON in older rows).
  bool ColumnCards(int i, std::vector<Card>* out) const {
    if (sqlite3_column_type(s_, i) == SQLITE_BLOB) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
      return UnpackCards(
          std::string_view(p ? p : "", sqlite3_column_bytes(s_, i)), out);
    }
    return DecodeCards(ColumnText(i), out);
  }

  // A blob's bytes (or a text's).
  std::string ColumnBytes(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string(p, sqlite3_column_bytes(s_, i)) : std::string();
  }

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

// Runs steps from..to-1 in one transaction.
Status Migrate(sqlite3* db, int from, int to) {
  if (Status s = Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  for (int v = from; v < to; ++v) {
    Status s = Exec(db, kMigrations[v]);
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct TableStore::Statements {
  Stmt upsertTable, upsertScripts, upsertPlayer, deleteSeatsFrom, deleteTable,
      deleteScripts;
  Stmt begin, commit, rollback;

  Status Prepare(sqlite3* db) {
    for (auto [stmt, sql] : {std::pair{&upsertTable, kUpsertTable},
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
  std::string id = r.id;
  ops_[std::move(id)] = std::move(r);
}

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
  // Every write puts whole pages into the log: a move rewrites its table's
  // row and its seat's row (a few hundred bytes with packed cards), so the
  // smallest pages keep a move at about 1 KB of log (4 KB pages: 8 KB).
  // Only a new file can choose (before it leaves rollback mode); an older
  // one keeps its pages.
  if (*version == 0) {
    if (Status s = Exec(db->get(), "PRAGMA page_size = 512"); !s.ok())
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
  {
    MutexLock lock(&queueMu_);
    if (!closed_) {
      for (auto& [id, op] : batch.ops_) pending_[id] = std::move(op);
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

Status TableStore::writeTable(const TableRecord& r) {
  auto it = written_.find(r.id);
  const Written* before = it == written_.end() ? nullptr : &it->second;
  const bool scriptsKnown = before != nullptr &&
                            before->gameScript == r.gameScript &&
                            before->script == r.script;
  Stmt& t = stmts_->upsertTable;
  std::string deck, discard;
  const std::string gameRules = EncodeRules(r.gameRules);
  const std::string houseRules = EncodeRules(r.houseRules);
  const std::string choice =
      r.pendingChoice ? EncodePendingChoice(*r.pendingChoice) : std::string();
  t.Text(1, r.id);
  t.Text(2, r.phase);
  t.Int(3, r.currentPlayer);
  t.Int(4, r.direction);
  t.Int(5, r.penaltyCards);
  t.Int(6, r.skipNext ? 1 : 0);
  t.Text(7, r.activeSuit);
  t.Cards(8, r.deck, &deck);
  t.Cards(9, r.discardPile, &discard);
  if (r.winnerSeat) {
    t.Int(10, *r.winnerSeat);
  } else {
    t.Null(10);
  }
  if (r.pendingChoice) {
    t.Text(11, choice);
  } else {
    t.Null(11);
  }
  t.Text(12, gameRules);
  t.Text(13, houseRules);
  t.Int(14, NowMs());
  t.Blob(15, r.history);
  if (Status s = t.Run(db_); !s.ok()) return s;
  if (!scriptsKnown) {
    Stmt& sc = stmts_->upsertScripts;
    sc.Text(1, r.id);
    sc.Text(2, r.gameScript);
    sc.Text(3, r.script);
    if (Status s = sc.Run(db_); !s.ok()) return s;
  }

  Stmt& p = stmts_->upsertPlayer;
  for (size_t seat = 0; seat < r.players.size(); ++seat) {
    const PlayerRecord& pr = r.players[seat];
    if (before != nullptr && seat < before->seats.size() &&
        before->seats[seat] == pr)
      continue;
    std::string hand;
    p.Text(1, r.id);
    p.Int(2, static_cast<int64_t>(seat));
    p.Text(3, pr.id);
    p.Text(4, pr.name);
    p.Cards(5, pr.hand, &hand);
    p.Text(6, pr.tokenHash);
    p.Int(7, pr.bot ? 1 : 0);
    if (Status s = p.Run(db_); !s.ok()) return s;
  }
  if (before != nullptr && before->seats.size() <= r.players.size())
    return Status::Ok();
  Stmt& d = stmts_->deleteSeatsFrom;
  d.Text(1, r.id);
  d.Int(2, static_cast<int64_t>(r.players.size()));
  return d.Run(db_);
}

Status TableStore::deleteTable(const std::string& id) {
  Stmt& d = stmts_->deleteSeatsFrom;
  d.Text(1, id);
  d.Int(2, 0);
  if (Status s = d.Run(db_); !s.ok()) return s;
  Stmt& sc = stmts_->deleteScripts;
  sc.Text(1, id);
  if (Status s = sc.Run(db_); !s.ok()) return s;
  Stmt& t = stmts_->deleteTable;
  t.Text(1, id);
  return t.Run(db_);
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
  Status s = stmts_->begin.Run(db_);
  for (auto it = ops.begin(); s.ok() && it != ops.end(); ++it) {
    s = it->second ? writeTable(*it->second) : deleteTable(it->first);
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
    if (op) {
      written_[id] = Written{op->gameScript, op->script, op->players};
    } else {
      written_.erase(id);
    }
  }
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
  r->history = q.ColumnBytes(15);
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
                            "SELECT id, phase, current_player, direction, "
                            "penalty_cards, skip_next, active_suit, deck, "
                            "discard_pile, winner_seat, pending_choice, "
                            "game_rules, s.game_script, s.script, "
                            "house_rules, history FROM tables LEFT JOIN "
                            "table_scripts "
                            "s ON s.table_id = id ORDER BY id");
      !s.ok())
    return Error::Wrap("store read", s.error());
  if (Status s =
          pq.Prepare(db_,
                     "SELECT seat, id, name, hand, token_hash, is_bot FROM "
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
      if (!pq.ColumnCards(3, &p.hand)) {
        ok = false;
        why = "hand";
        break;
      }
      p.tokenHash = pq.ColumnText(4);
      p.bot = sqlite3_column_int64(pq.get(), 5) != 0;
      r.players.push_back(std::move(p));
    }
    sqlite3_reset(pq.get());
    if (ok) ok = CheckRecord(r, &why);
    if (!ok) {
      LogLine("store: table " + r.id + " skipped: unreadable " + why);
      continue;
    }
    written_[r.id] = Written{r.gameScript, r.script, r.players};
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
