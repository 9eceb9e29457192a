#pragma once
// Tables kept in an SQLite database file (WAL mode), one row per table and
// one per seat. Writes are batched: a TableBatch collects puts and deletes,
// Commit writes them in one transaction.
//
// Durability: synchronous=NORMAL, so a committed transaction survives the
// process being killed at any moment; a power cut may lose the last few.
// Checkpoints (copying the log into the database, with its fsyncs) run on
// a thread and connection of their own, so a commit never waits for a
// disk flush.
//
// Thread-safety: a TableStore may be used from any thread; Commit and
// LoadAll take mu_, so transactions from several threads run one after
// the other on the one connection. A TableBatch belongs to one thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "store/table_record.h"

struct sqlite3;

namespace zelmo::store {

// The layout this program writes. Older files are migrated at open;
// newer ones are refused.
inline constexpr int kSchemaVersion = 2;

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

class TableStore {
 public:
  // Opens (creating when missing) the database at path, migrates an older
  // schema and refuses a newer one without writing anything.
  static Result<std::unique_ptr<TableStore>> Open(const std::string& path);
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  // Writes the batch in one transaction and empties it. On failure nothing
  // of it is written and the batch is kept, so the next Commit retries it.
  Status Commit(TableBatch& batch);

  // Commits batch on the store's writer thread, then calls after there with
  // the outcome; batches are written, and their afters run, in the order
  // given (the batches waiting together share one transaction). A batch
  // that fails is written again with the next one (whose puts and deletes
  // of the same tables win). Blocks while kMaxQueued
  // batches wait, so a slow disk holds the callers back instead of
  // growing memory.
  static constexpr size_t kMaxQueued = 256;
  void CommitAsync(TableBatch batch, std::function<void(Status)> after);
  // Waits until every batch given to CommitAsync so far is written and its
  // after has run.
  void Flush();

  // Every stored table, ordered by id. A row that cannot be read is left in
  // place, logged and skipped.
  Result<std::vector<TableRecord>> LoadAll();

  // Whether the last transaction succeeded.
  bool healthy() const;

  const std::string& path() const { return path_; }

 private:
  struct Statements;
  TableStore(std::string path, sqlite3* db);
  Status writeTable(const TableRecord& r);
  Status deleteTable(const std::string& id);

  void checkpointLoop();
  void writerLoop();

  const std::string path_;
  mutable std::mutex mu_;
  sqlite3* db_;                        // guarded by mu_
  std::unique_ptr<Statements> stmts_;  // guarded by mu_
  // What was last committed per table, so that what a move leaves as it
  // was (the scripts, the other seats) is not written again.
  struct Written {
    std::string gameScript, script;
    std::vector<PlayerRecord> seats;
  };
  std::map<std::string, Written> written_;  // guarded by mu_
  bool healthy_ = true;                     // guarded by mu_

  // The writer thread's queue, guarded by queueMu_; retry_ only on the
  // writer thread.
  struct Queued {
    TableBatch batch;
    std::function<void(Status)> after;
  };
  std::mutex queueMu_;
  std::condition_variable queueCv_;  // work, room, or idle
  std::deque<Queued> queue_;         // guarded by queueMu_
  bool writing_ = false;             // guarded by queueMu_
  bool writerStop_ = false;          // guarded by queueMu_
  TableBatch retry_;
  std::thread writerThread_;

  // The checkpoint thread's connection is its own; the flags are guarded
  // by ckptMu_.
  sqlite3* ckptDb_ = nullptr;
  std::mutex ckptMu_;
  std::condition_variable ckptCv_;
  bool ckptStop_ = false;   // guarded by ckptMu_
  bool ckptDirty_ = false;  // guarded by ckptMu_: commits since the last one
  std::thread ckptThread_;
};

// For tests: creates a database at path with the schema of that version
// and nothing in it.
Status CreateStoreAtVersionForTesting(const std::string& path, int version);

}  // namespace zelmo::store
