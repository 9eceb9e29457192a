#include "hub/run_writer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "common/log.h"
#include "metrics/server_metrics.h"
#include "persist/game_record.h"

namespace zelmo::hub {
namespace {

// Stored in place of the token hash of a seat left during its game (which
// has no token any more), so that a restart keeps it played by the server
// and removed at the game's end without a new column. No hash looks so:
// hashes are 64 hexadecimal digits.
constexpr std::string_view kLeftSeatMark = "left";

}  // namespace

void RunWriter::BeginRun(int shard) {
  Shard& s = router_.shard(shard);
  s.role.OnShard();
  if (store_ != nullptr) s.out.Hold();
}

store::TableRecord RunWriter::recordOf(const Table& t) {
  store::TableRecord r = persist::RecordFromGame(*t.game, t.script, t.rules);
  for (store::PlayerRecord& p : r.players) {
    auto hash = t.seats.tokenHashes.find(p.id);
    if (hash != t.seats.tokenHashes.end()) p.tokenHash = hash->second;
    if (t.seats.leaving.count(p.id) != 0) p.tokenHash = kLeftSeatMark;
    p.bot = t.seats.bots.count(p.id) != 0;
  }
  r.history = t.history.Encode(SeatIDs(*t.game));
  return r;
}

void RunWriter::EndRun(int shard) {
  Shard& s = router_.shard(shard);
  s.role.OnShard();
  if (!s.out.holding()) return;
  Outbox::Run run = s.out.TakeRun();
  store::TableBatch batch;
  for (const std::string& id : run.touched) {
    Table* t = s.Find(id);
    if (t == nullptr) {
      batch.Delete(id);
    } else {
      batch.Put(recordOf(*t));
    }
  }
  // The transaction runs on the store's thread while this one goes on;
  // the run's frames go out from there once it is written (or the write
  // failed and was logged: the game goes on in memory). A run that changed
  // nothing still sends through there, behind the earlier runs' frames, so
  // each connection's frames keep their order.
  auto frames = std::make_shared<Frames>(std::move(run.frames));
  if (batch.empty() && frames->empty()) return;
  const auto start = std::chrono::steady_clock::now();
  const bool writes = !batch.empty();
  store_->CommitAsync(
      std::move(batch), [this, frames, start, writes, shard](Status st) {
        if (writes) {
          metrics::ServerMetrics::Get().ObserveStoreHold(
              std::chrono::steady_clock::now() - start);
        }
        // Said once when writes start failing and once when they work again.
        const bool failing = !st.ok();
        if (storeFailing_.exchange(failing) != failing) {
          LogLine(failing ? st.message() : "store write: working again");
        }
        frames->Send(shard);
      });
}

bool RunWriter::restoreTable(Shard& s, const store::TableRecord& r) {
  auto made = persist::RestoreTable(r);
  if (!made.ok()) {
    LogLine("store: table " + r.id + " skipped: " + made.error().message());
    return false;
  }
  Table& t = s.tables[r.id];
  t.placed = router_.placement().Count(s.index);
  t.game = std::move(made->game);
  t.script = std::move(made->script);
  t.rules = std::move(made->houseRules);
  for (size_t i = 0; i < r.players.size(); ++i) {
    const std::string& id = r.players[i].id;
    if (made->tokenHashes[i] == kLeftSeatMark) {
      t.seats.leaving.insert(id);
    } else if (!made->tokenHashes[i].empty()) {
      t.seats.tokenHashes[id] = made->tokenHashes[i];
    }
    if (made->bots[i]) t.seats.bots.insert(id);
  }
  // Seats with tokens or bots come from version 2 play: bots and away play
  // go on there.
  t.seats.v2 = !t.seats.tokenHashes.empty() || !t.seats.bots.empty() ||
               !t.seats.leaving.empty();
  t.seats.quietSince = clock_.Now();
  if (auto history = MoveLog::Decode(r.history, SeatIDs(*t.game))) {
    t.history = std::move(*history);
  } else {
    LogLine("store: table " + r.id + " lost its move log: unreadable");
  }
  return true;
}

size_t RunWriter::LoadTables(std::vector<store::TableRecord> records) {
  const auto shards = static_cast<size_t>(router_.shardCount());
  std::vector<std::vector<store::TableRecord>> perShard(shards);
  for (store::TableRecord& r : records) {
    int shard = router_.shardOf(r.id);
    if (shard < 0) {
      LogLine("store: table " + r.id + " skipped: not a table id");
      continue;
    }
    perShard[shard].push_back(std::move(r));
  }
  std::atomic<size_t> restored{0};
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < shards; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    Shard& s = router_.shard(static_cast<int>(i));
    s.runner->Post(kTimerLane, [this, &s, &restored, promise,
                                list = std::move(perShard[i])] {
      s.role.OnShard();
      for (const store::TableRecord& r : list) {
        if (restoreTable(s, r)) ++restored;
      }
      promise->set_value();
    });
  }
  for (auto& f : done) f.wait();
  return restored.load();
}

}  // namespace zelmo::hub
