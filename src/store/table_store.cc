/*
 * Keeps table records in one SQLite file and writes them from a background thread. Open checks and
 * migrates the file, prepares the statements and starts two threads; LoadAll reads the tables back
 * and notes in written_ what is stored. CommitAsync queues batches, writerLoop merges them into
 * retry_, and Commit writes that in one transaction, skipping scripts and seats that written_
 * shows unchanged. checkpointLoop moves the log into the database over its own connection.
 * queueMu_ guards the queue, mu_ the main connection and written_, ckptMu_ the checkpoint flags;
 * Commit takes ckptMu_ while holding mu_, so the reverse order must not be used.
 */
#include "store/table_store.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "common/log.h"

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
};
// A file's version equals the number of steps applied, so a new step means raising kSchemaVersion
// in the same change.
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr char kUpsertTable[] = R"sql(
INSERT INTO tables (id, phase, current_player, direction, penalty_cards,
  skip_next, active_suit, deck, discard_pile, winner_seat, pending_choice,
  game_rules, house_rules, saved_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT (id) DO UPDATE SET phase = ?2, current_player = ?3,
  direction = ?4, penalty_cards = ?5, skip_next = ?6, active_suit = ?7,
  deck = ?8, discard_pile = ?9, winner_seat = ?10, pending_choice = ?11,
  game_rules = ?12, house_rules = ?13, saved_at_ms = ?14)sql";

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

Result<DbPtr> OpenFile(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use it at once: mu_
  // sees to that for db_, and only the checkpoint thread uses ckptDb_ while it runs.
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // A failed open usually still yields a handle, so it is owned before rc is looked at. Without a
  // handle the error text has to come from rc alone.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), 5000);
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
  // From 1 to 2, only kMigrations[1] runs and the version becomes 2. From 0, the first step
  // creates the schema_version row that the update then sets to 1.
  if (Status s = Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  for (int v = from; v < to; ++v) {
    Status s = Exec(db, kMigrations[v]);
    if (s.ok()) {
      std::string set =
          "UPDATE schema_version SET version = " + std::to_string(v + 1);
      s = Exec(db, set.c_str());
    }
    // SQLite rolls back schema changes as well, so a failed step leaves the file at its old
    // version. The rollback's own result is dropped in favour of the step's error.
    if (!s.ok()) {
      (void)Exec(db, "ROLLBACK");
      return Error("schema step to version " + std::to_string(v + 1) + ": " +
                   s.message());
    }
  }
  return Exec(db, "COMMIT");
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

  // Needs the current schema, because SQLite resolves table and column names while preparing; Open
  // therefore migrates first.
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

void TableBatch::Put(TableRecord r) {
  // The key is copied before the record is moved away. With one entry per id, the last Put or
  // Delete of a table wins.
  std::string id = r.id;
  ops_[std::move(id)] = std::move(r);
}

// The empty entry stays as an order to delete the stored rows; erasing the entry would leave them.
void TableBatch::Delete(const std::string& id) { ops_[id] = std::nullopt; }

Result<std::unique_ptr<TableStore>> TableStore::Open(const std::string& path) {
  const std::string prefix = "store " + path;
  auto db = OpenFile(path);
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
  // Set before Migrate, because the journal mode cannot change to WAL inside a transaction. NORMAL
  // spares a sync at each commit, but a power cut may undo the latest ones. Automatic checkpoints
  // are off, as checkpointLoop does that work outside the commits.
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA wal_autocheckpoint = 0"}) {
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
  // A second connection lets a checkpoint run beside a commit, without mu_.
  auto ckpt = OpenFile(path);
  if (!ckpt.ok()) return Error::Wrap(prefix, ckpt.error());
  std::unique_ptr<TableStore> store(
      new TableStore(path, std::move(db).value().release()));
  // If this fails, the store is destroyed with no thread started, which is why the destructor
  // tests joinable first.
  if (Status s = store->stmts_->Prepare(store->db_); !s.ok())
    return Error::Wrap(prefix, s.error());
  store->ckptDb_ = std::move(ckpt).value().release();
  // The threads start last, when all they use is in place. Their plain pointer stays good when the
  // unique_ptr moves to the caller, and the destructor joins them before the members go.
  store->ckptThread_ = std::thread([s = store.get()] { s->checkpointLoop(); });
  store->writerThread_ = std::thread([s = store.get()] { s->writerLoop(); });
  return store;
}

TableStore::TableStore(std::string path, sqlite3* db)
    : path_(std::move(path)), db_(db), stmts_(std::make_unique<Statements>()) {}

TableStore::~TableStore() {
  // The writer ends first, so that the checkpoint thread's final round covers every commit.
  if (writerThread_.joinable()) {
    Flush();
    {
      std::lock_guard<std::mutex> lock(queueMu_);
      writerStop_ = true;
    }
    queueCv_.notify_all();
    writerThread_.join();
  }
  if (ckptThread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(ckptMu_);
      ckptStop_ = true;
    }
    ckptCv_.notify_one();
    ckptThread_.join();
  }
  stmts_.reset();  // statements are finalized before the connection closes
  sqlite3_close(db_);
  sqlite3_close(ckptDb_);
}

void TableStore::CommitAsync(TableBatch batch,
                             std::function<void(Status)> after) {
  {
    std::unique_lock<std::mutex> lock(queueMu_);
    queueCv_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(Queued{std::move(batch), std::move(after)});
  }
  // The writer, blocked callers and Flush share queueCv_; waking just one might pick a thread
  // whose condition is still false.
  queueCv_.notify_all();
}

void TableStore::Flush() {
  std::unique_lock<std::mutex> lock(queueMu_);
  // The writer may have emptied the queue and still be writing, hence both tests. Returning means
  // that the write was tried, not that it succeeded.
  queueCv_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void TableStore::writerLoop() {
  std::unique_lock<std::mutex> lock(queueMu_);
  for (;;) {
    queueCv_.wait(lock, [this] { return writerStop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    // Every batch waiting goes into one transaction: under load the
    // writer catches up with one commit instead of one per batch.
    std::deque<Queued> taken;
    taken.swap(queue_);
    // Set under the same lock as the swap, so Flush cannot see an empty queue with writing_ still
    // false.
    writing_ = true;
    lock.unlock();
    queueCv_.notify_all();  // room for a blocked CommitAsync
    // What failed before goes with these; later ops of a table win.
    for (Queued& q : taken) {
      // If a Put of a table failed last round and its Delete comes now, only the Delete is left.
      for (auto& [id, op] : q.batch.ops_) retry_.ops_[id] = std::move(op);
    }
    // On success Commit empties retry_; on failure it stays filled until the next batch arrives,
    // as there is no timer for another try.
    Status st = Commit(retry_);
    // Callbacks get the status of the whole transaction and run on this thread without queueMu_.
    // They must not call Flush, which would wait for writing_ to fall, something only this thread
    // brings about.
    for (Queued& q : taken) {
      if (q.after) q.after(st);
    }
    lock.lock();
    writing_ = false;
    queueCv_.notify_all();
  }
}

void TableStore::checkpointLoop() {
  std::unique_lock<std::mutex> lock(ckptMu_);
  for (;;) {
    // Commits do not signal ckptCv_, so those made within the same 200 ms share one checkpoint;
    // only the destructor cuts the wait short.
    ckptCv_.wait_for(lock, std::chrono::milliseconds(200),
                     [this] { return ckptStop_; });
    const bool stop = ckptStop_;
    if (ckptDirty_ || stop) {
      // Cleared before the checkpoint, so a commit that lands meanwhile sets it again and gets
      // another round. The lock is released because Commit needs ckptMu_ and would otherwise wait
      // for the copying.
      ckptDirty_ = false;
      lock.unlock();
      // Passive: copies what no reader needs, never holds up the writer.
      // The last one empties the log.
      sqlite3_wal_checkpoint_v2(
          ckptDb_, nullptr,
          stop ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
          nullptr, nullptr);
      lock.lock();
    }
    if (stop) return;
  }
}

bool TableStore::healthy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return healthy_;
}

Status TableStore::writeTable(const TableRecord& r) {
  // Runs inside Commit's transaction with mu_ held. written_ is only read here, because a later
  // failure may still undo these rows.
  auto it = written_.find(r.id);
  const Written* before = it == written_.end() ? nullptr : &it->second;
  const bool scriptsKnown = before != nullptr &&
                            before->gameScript == r.gameScript &&
                            before->script == r.script;
  Stmt& t = stmts_->upsertTable;
  const std::string deck = EncodeCards(r.deck);
  const std::string discard = EncodeCards(r.discardPile);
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
  t.Text(8, deck);
  t.Text(9, discard);
  if (r.winnerSeat) {
    t.Int(10, *r.winnerSeat);
  } else {
    t.Null(10);
  }
  // NULL stands for no choice; an empty text would make ReadTableRow try to decode it and refuse
  // the table.
  if (r.pendingChoice) {
    t.Text(11, choice);
  } else {
    t.Null(11);
  }
  t.Text(12, gameRules);
  t.Text(13, houseRules);
  t.Int(14, NowMs());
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
    // When one of four players plays a card, only that seat's row differs and is written.
    if (before != nullptr && seat < before->seats.size() &&
        before->seats[seat] == pr)
      continue;
    const std::string hand = EncodeCards(pr.hand);
    p.Text(1, r.id);
    p.Int(2, static_cast<int64_t>(seat));
    p.Text(3, pr.id);
    p.Text(4, pr.name);
    p.Text(5, hand);
    p.Text(6, pr.tokenHash);
    p.Int(7, pr.bot ? 1 : 0);
    if (Status s = p.Run(db_); !s.ok()) return s;
  }
  // Going from 4 seats to 3, the delete of seat >= 3 removes the last row. For a table not in
  // written_ the delete runs regardless, since old rows may exist.
  if (before != nullptr && before->seats.size() <= r.players.size())
    return Status::Ok();
  Stmt& d = stmts_->deleteSeatsFrom;
  d.Text(1, r.id);
  d.Int(2, static_cast<int64_t>(r.players.size()));
  return d.Run(db_);
}

Status TableStore::deleteTable(const std::string& id) {
  // The schema has no cascading deletes, so seats, scripts and the table row go one after the
  // other; seat >= 0 matches all seats.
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

Status TableStore::Commit(TableBatch& batch) {
  if (batch.empty()) return Status::Ok();
  std::lock_guard<std::mutex> lock(mu_);
  Status s = stmts_->begin.Run(db_);
  for (auto it = batch.ops_.begin(); s.ok() && it != batch.ops_.end(); ++it) {
    s = it->second ? writeTable(*it->second) : deleteTable(it->first);
  }
  if (s.ok()) s = stmts_->commit.Run(db_);
  healthy_ = s.ok();
  if (!s.ok()) {
    // There may be no transaction left to undo: BEGIN itself failed, or SQLite already rolled
    // back. The batch is not cleared, so the caller can try it again.
    if (!sqlite3_get_autocommit(db_)) (void)stmts_->rollback.Run(db_);
    return Error::Wrap("store write", s.error());
  }
  {
    std::lock_guard<std::mutex> ckptLock(ckptMu_);
    ckptDirty_ = true;
  }
  // Noting these rows before the commit succeeded would make a retry skip rows that were never
  // stored.
  for (auto& [id, op] : batch.ops_) {
    if (op) {
      written_[id] = Written{op->gameScript, op->script, op->players};
    } else {
      written_.erase(id);
    }
  }
  batch.Clear();
  return Status::Ok();
}

namespace {

// One stored row into a record; false with a reason when a column does
// not hold what this program writes.
bool ReadTableRow(const Stmt& q, TableRecord* r, std::string* why) {
  // Column numbers follow the SELECT in LoadAll and must change with it. The id comes first, so
  // that the log can name a table whose later columns fail.
  r->id = q.ColumnText(0);
  r->phase = q.ColumnText(1);
  r->currentPlayer = sqlite3_column_int64(q.get(), 2);
  r->direction = sqlite3_column_int64(q.get(), 3);
  r->penaltyCards = sqlite3_column_int64(q.get(), 4);
  r->skipNext = sqlite3_column_int64(q.get(), 5) != 0;
  r->activeSuit = q.ColumnText(6);
  if (!DecodeCards(q.ColumnText(7), &r->deck)) return *why = "deck", false;
  if (!DecodeCards(q.ColumnText(8), &r->discardPile))
    return *why = "discard_pile", false;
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
  // The column is NOT NULL in table_scripts, so NULL means that the LEFT JOIN found no scripts for
  // this table.
  if (sqlite3_column_type(q.get(), 12) == SQLITE_NULL)
    return *why = "scripts", false;
  r->gameScript = q.ColumnText(12);
  r->script = q.ColumnText(13);
  if (!DecodeRules(q.ColumnText(14), &r->houseRules))
    return *why = "house_rules", false;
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
  std::lock_guard<std::mutex> lock(mu_);
  Stmt tq, pq;
  if (Status s = tq.Prepare(db_,
                            "SELECT id, phase, current_player, direction, "
                            "penalty_cards, skip_next, active_suit, deck, "
                            "discard_pile, winner_seat, pending_choice, "
                            "game_rules, s.game_script, s.script, "
                            "house_rules FROM tables LEFT JOIN table_scripts "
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
  int rc;
  while ((rc = sqlite3_step(tq.get())) == SQLITE_ROW) {
    TableRecord r;
    std::string why;
    bool ok = ReadTableRow(tq, &r, &why);
    pq.Text(1, r.id);
    int prc;
    while (ok && (prc = sqlite3_step(pq.get())) == SQLITE_ROW) {
      // Seats must run 0, 1, 2 without a gap, because the vector index is the seat number. Rows 0
      // and 2 fail at the second, which holds 2 when one player has been read.
      if (sqlite3_column_int64(pq.get(), 0) !=
          static_cast<int64_t>(r.players.size())) {
        ok = false;
        why = "seats";
        break;
      }
      PlayerRecord p;
      p.id = pq.ColumnText(1);
      p.name = pq.ColumnText(2);
      if (!DecodeCards(pq.ColumnText(3), &p.hand)) {
        ok = false;
        why = "hand";
        break;
      }
      p.tokenHash = pq.ColumnText(4);
      p.bot = sqlite3_column_int64(pq.get(), 5) != 0;
      r.players.push_back(std::move(p));
    }
    // SQLite refuses new bindings on a statement still in progress, and the loop may have left it
    // midway.
    sqlite3_reset(pq.get());
    if (ok) ok = CheckRecord(r, &why);
    // A bad table does not stop the others. Its rows stay in the file, and without an entry in
    // written_ a later Put of that id writes everything.
    if (!ok) {
      LogLine("store: table " + r.id + " skipped: unreadable " + why);
      continue;
    }
    // Lets the first save after a restart skip what has not changed. It copies from r, so it must
    // come before the move.
    written_[r.id] = Written{r.gameScript, r.script, r.players};
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE)
    return Error("store read: " + std::string(sqlite3_errmsg(db_)));
  return out;
}

Status CreateStoreAtVersionForTesting(const std::string& path, int version) {
  // Migration starts at step 0, so the file must be new, and version may be at most
  // kSchemaVersion.
  auto db = OpenFile(path);
  if (!db.ok()) return db.status();
  return Migrate(db->get(), 0, version);
}

}  // namespace zelmo::store
