#pragma once
// Tables kept in an SQLite database file (WAL mode). A table's rows are
// split by how often they change: its state (turn, piles, every hand; cards
// one byte each) in one short row that a move rewrites alone, and its seats,
// rule lists and scripts in rows written only when they change. Writes are
// batched: a TableBatch collects puts and deletes, Commit writes them in one
// transaction, and the writer thread puts every batch waiting for it, from
// every rules thread, into one.
//
// Durability: synchronous=NORMAL. A committed transaction survives the
// process being killed at any moment; a power cut may lose what was
// committed since the last checkpoint, which runs at most
// kCheckpointEvery after a commit (a checkpoint syncs the log, then the
// database).
//
// Bounds: the log (the -wal file) is copied into the database by a
// checkpoint thread of its own and cut back to kWalKeepBytes each time it
// starts over; past StoreOptions::walMaxBytes nothing more is committed
// until a checkpoint succeeds. At idle and at Close it is emptied, so a copy
// of the database file alone is then the whole store. A store that cannot
// commit within StoreOptions::stall lets the callers go on (see
// CommitAsync) and keeps at most one pending state per table in memory.
//
// One process per file: Open takes an exclusive lock on the file and a
// second process is refused.
//
// Thread-safety: a TableStore may be used from any thread. dbMu_ guards
// the writer connection (Commit, LoadAll and the writer thread take it one
// after the other); status() and healthy() read atomics only and never
// wait for a transaction. A TableBatch belongs to one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "store/table_record.h"

struct sqlite3;

namespace zelmo::store {

// The layout this program writes. Older files are migrated at open;
// newer ones are refused.
inline constexpr int kSchemaVersion = 4;

class TableBatch {
 public:
  // A later put or delete of the same id replaces the earlier one.
  void Put(TableRecord r);
  void Delete(const std::string& id);
  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  void Clear() { ops_.clear(); }

 private:
  friend class TableStore;
  std::map<std::string, std::optional<TableRecord>> ops_;  // nullopt: delete
};

struct StoreOptions {
  // The log's bound (ZELMO_DB_WAL_MAX_MB, default 64).
  int64_t walMaxBytes = int64_t{64} << 20;
  // How long a write may take before its callers go on without it
  // (ZELMO_DB_STALL_MS, default 500).
  std::chrono::milliseconds stall{500};

  // From the environment; an error names the setting and its form.
  static Result<StoreOptions> FromEnv();
};

enum class StoreState {
  kOk,       // every write so far committed within the stall bound
  kLagging,  // writes wait longer than the stall bound (locked, log full)
  kFailing,  // the last write failed (disk full, I/O error)
};
// "ok", "lagging", "failing".
const char* StoreStateName(StoreState s);

struct StoreStatus {
  StoreState state = StoreState::kOk;
  int64_t walBytes = 0;         // size of the -wal file at the last look
  int64_t pendingTables = 0;    // tables whose latest state is not yet written
  int64_t checkpoints = 0;      // checkpoints that copied the whole log
  int64_t walBytesWritten = 0;  // bytes written to the log since Open
  int64_t longestCheckpointUs = 0;
};

class TableStore {
 public:
  // How long after a commit its pages are synced into the database file:
  // the window a power cut may lose.
  static constexpr std::chrono::milliseconds kCheckpointEvery{200};
  // What the log is cut back to when it starts over.
  static constexpr int64_t kWalKeepBytes = int64_t{1} << 20;

  // Opens (creating when missing) the database at path, migrates an older
  // schema and refuses a newer one without writing anything. The options
  // come from the environment in the first form.
  static Result<std::unique_ptr<TableStore>> Open(const std::string& path);
  static Result<std::unique_ptr<TableStore>> Open(const std::string& path,
                                                  StoreOptions options);
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  // Writes the batch in one transaction and empties it. On failure nothing
  // of it is written and the batch is kept, so the next Commit retries it.
  Status Commit(TableBatch& batch);

  // Hands batch to the store's writer thread and calls after with the
  // outcome: at its commit, or, when that takes longer than the stall
  // bound, at the bound with an error (the batch stays pending and is
  // written when the database allows). Pending batches merge: the latest
  // put or delete of each table wins, so a long stall costs one state per
  // table, not one per move. The afters run in the order given, each once.
  // Never blocks for the disk.
  void CommitAsync(TableBatch batch, std::function<void(Status)> after);
  // Waits until every batch given to CommitAsync so far is written or has
  // had its after called at the stall bound.
  void Flush();
  // Writes what is pending (waiting at most the larger of twice the stall
  // bound and 2 s), empties the log into the database, closes the file and
  // gives up its lock. Later CommitAsync calls fail at once. Idempotent;
  // the destructor calls it.
  void Close();

  // Every stored table, ordered by id. A row that cannot be read is left in
  // place, logged and skipped. Logs its progress every second.
  Result<std::vector<TableRecord>> LoadAll();

  // Lock-free reads of the store's state, for health checks.
  StoreStatus status() const;
  bool healthy() const { return status().state == StoreState::kOk; }

  const std::string& path() const { return path_; }

 private:
  struct Statements;
  struct Waiter {
    std::function<void(Status)> after;
    std::chrono::steady_clock::time_point deadline;
  };
  using Ops = std::map<std::string, std::optional<TableRecord>>;
  TableStore(std::string path, StoreOptions options, int lockFd);

  // rc: SQLite's code of a failure.
  Status commitOps(const Ops& ops, int* rc = nullptr) REQUIRES(dbMu_);
  struct Written;
  struct Update;
  // Writes the rows of r that differ from before (all when null) and says
  // in up which ones it wrote.
  Status writeTable(const TableRecord& r, const Written* before, Update* up)
      REQUIRES(dbMu_);
  // Keeps in written_ what a committed write of r left in the file.
  void remember(const TableRecord& r, Update& up) REQUIRES(dbMu_);
  Status deleteTable(const std::string& id) REQUIRES(dbMu_);
  int64_t walFileBytes() const;

  void writerLoop();
  void checkpointLoop();
  // Calls the afters whose deadline has passed (all when force), in order.
  void releaseOverdue(bool force);
  // Calls the afters of the batches taken into the transaction that ended.
  void releaseTaken(const Status& st);
  // Moves the written ops to written_back_, each to its giver.
  void giveBack(Ops& ops) REQUIRES(queueMu_);
  // Calls due's afters with st, then counts them for Flush.
  void callAfters(std::deque<Waiter>& due, const Status& st) REQUIRES(fireMu_);
  void checkpoint(int mode);

  const std::string path_;
  const StoreOptions options_;
  const int lockFd_;  // holds the file's lock; closed last

  Mutex dbMu_;
  sqlite3* db_ GUARDED_BY(dbMu_) = nullptr;
  std::unique_ptr<Statements> stmts_ GUARDED_BY(dbMu_);
  // A table's state row as bound: the lists packed (blob) or as JSON.
  struct StateRow {
    std::string phase, activeSuit, deck, discard, hands, choice;
    std::string history;  // the hub's move log and score, as it gave them
    bool deckBlob = true, discardBlob = true, handsBlob = true;
    int64_t currentPlayer = 0, direction = 0, penaltyCards = 0;
    bool skipNext = false, hasChoice = false;
    std::optional<int64_t> winnerSeat;
    bool operator==(const StateRow&) const = default;
  };
  static StateRow StateRowOf(const TableRecord& r);
  // What was last committed per table, so that what a move leaves as it
  // was (the scripts, the rules, the seats, a refused move's whole state)
  // is not written again.
  struct Written {
    std::string gameScript, script;
    std::vector<ActiveRule> gameRules, houseRules;
    std::vector<PlayerRecord> seats;  // hands left empty: they are in state
    StateRow state;
  };
  // A table's new state row, and which of its other rows a write rewrote.
  struct Update {
    StateRow state;
    bool rules = false, scripts = false, seats = false;
  };
  std::map<std::string, Written> written_ GUARDED_BY(dbMu_);
  int64_t pageSize_ GUARDED_BY(dbMu_) = 4096;

  // Pending work for the writer thread. Lock order: fireMu_, then queueMu_.
  Mutex queueMu_;
  CondVar queueCv_;                   // work, or a transaction ended
  Ops pending_ GUARDED_BY(queueMu_);  // merged, newest wins
  std::deque<Waiter> waiters_ GUARDED_BY(queueMu_);  // not yet taken
  std::deque<Waiter> taken_ GUARDED_BY(queueMu_);    // in the transaction
  bool writing_ GUARDED_BY(queueMu_) = false;
  // CommitAsync calls so far, and afters that have run (in that order).
  uint64_t given_ GUARDED_BY(queueMu_) = 0;
  uint64_t called_ GUARDED_BY(queueMu_) = 0;
  bool stop_ GUARDED_BY(queueMu_) = false;
  bool closed_ GUARDED_BY(queueMu_) = false;
  std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(queueMu_);
  // Written records go back to the thread that gave them, which frees them
  // at its next CommitAsync: freed here, they would take the allocator's
  // lock of that thread's arena while it allocates, and the writer would
  // sleep on it many times a transaction. Holds at most what each thread
  // gave since its last CommitAsync. givers_: who last gave each table.
  std::map<std::string, std::thread::id> givers_ GUARDED_BY(queueMu_);
  std::map<std::thread::id, Ops> written_back_ GUARDED_BY(queueMu_);
  // Held while afters are called, so that the writer and the checkpoint
  // thread never call them out of order.
  Mutex fireMu_ ACQUIRED_BEFORE(queueMu_);
  std::thread writerThread_;

  // The checkpoint thread's own connection, used only there (and by Close
  // after the thread has ended).
  sqlite3* ckptDb_ = nullptr;
  Mutex ckptMu_;
  CondVar ckptCv_;
  bool ckptStop_ GUARDED_BY(ckptMu_) = false;
  std::thread ckptThread_;

  // Published for status(); written by the threads above.
  std::atomic<int> state_{static_cast<int>(StoreState::kOk)};
  std::atomic<int64_t> walBytes_{0};
  std::atomic<int64_t> pendingTables_{0};
  std::atomic<int64_t> checkpoints_{0};
  std::atomic<int64_t> walBytesWritten_{0};
  std::atomic<int64_t> longestCheckpointUs_{0};
  // Steady-clock ms of the oldest batch not yet written; 0: none.
  std::atomic<int64_t> oldestPendingMs_{0};
  // The same for the batches in the transaction under way.
  std::atomic<int64_t> writingSinceMs_{0};
  std::atomic<int64_t> lastCommitMs_{0};
  std::atomic<bool> dirty_{false};  // commits since the last checkpoint
};

// For tests: creates a database at path with the schema of that version
// and nothing in it.
Status CreateStoreAtVersionForTesting(const std::string& path, int version);

}  // namespace zelmo::store
