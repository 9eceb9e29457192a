#pragma once
// The run writer: tables kept in a store. With a store, a shard's outbox
// holds everything a run of its rules thread produces; at the run's end
// the tables it changed are written in one transaction, and its frames are
// released once that transaction is done, so no client ever sees a move
// that a crash could take back. Also puts the stored tables back at start.
//
// Thread-safety: BeginRun and EndRun run on shard i's thread (its
// RulesThread's run hooks); EnableStore is called before the first
// message; LoadTables from any thread but the shards'.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "common/clock.h"
#include "hub/router.h"
#include "hub/shard.h"
#include "store/table_record.h"
#include "store/table_store.h"

namespace zelmo::hub {

class RunWriter {
 public:
  // clock: a restored table is quiet from its Now.
  RunWriter(Router& router, const Clock& clock)
      : router_(router), clock_(clock) {}

  // The store must outlive the hub's tasks.
  void EnableStore(store::TableStore* store) { store_ = store; }
  void BeginRun(int shard);
  void EndRun(int shard);
  // Puts the stored tables on their shards and waits until they are in
  // place; returns how many were restored.
  size_t LoadTables(std::vector<store::TableRecord> records);

 private:
  // The stored form of table t.
  static store::TableRecord recordOf(const Table& t);
  // Puts the stored table r on s; false (logged) when it cannot be built.
  bool restoreTable(Shard& s, const store::TableRecord& r) REQUIRES(s.role);

  Router& router_;
  const Clock& clock_;
  store::TableStore* store_ = nullptr;     // set before the first message
  std::atomic<bool> storeFailing_{false};  // on the store's writer thread
};

}  // namespace zelmo::hub
