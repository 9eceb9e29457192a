// Tables kept in the store: written at the end of each run of a rules
// thread, loaded onto their shards at start.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <shared_mutex>

#include "common/log.h"
#include "hub/hub.h"
#include "metrics/server_metrics.h"
#include "store/game_record.h"

namespace zelmo::hub {

void Hub::EnableStore(store::TableStore* store) { store_ = store; }

void Hub::BeginRun(int shard) {
  Shard& s = *shards_[shard];
  s.role.OnShard();
  if (store_ != nullptr) s.run = std::make_unique<WakeupBatch>();
}

void Hub::EndRun(int shard) {
  Shard& s = *shards_[shard];
  s.role.OnShard();
  if (!s.run) return;
  writeRun(s);
  s.run.reset();
}

store::TableRecord Hub::recordOf(Shard&, const std::string&, const Table& t) {
  store::TableRecord r = store::RecordFromGame(*t.game, t.script, t.rules);
  for (store::PlayerRecord& p : r.players) {
    auto hash = t.seats.tokenHashes.find(p.id);
    if (hash != t.seats.tokenHashes.end()) p.tokenHash = hash->second;
    p.bot = t.seats.bots.count(p.id) != 0;
  }
  return r;
}

void Hub::writeRun(Shard& s) {
  store::TableBatch batch;
  for (const std::string& id : s.run->touched()) {
    Table* t = findTable(s, id);
    if (t == nullptr) {
      batch.Delete(id);
    } else {
      batch.Put(recordOf(s, id, *t));
    }
  }
  // The transaction runs on the store's thread while this one goes on;
  // the run's frames go out from there once it is written (or the write
  // failed and was logged: the game goes on in memory). A run that changed
  // nothing still sends through there, behind the earlier runs' frames, so
  // each connection's frames keep their order.
  auto frames = std::make_shared<WakeupBatch::Frames>(s.run->TakeFrames());
  if (batch.empty() && frames->empty()) return;
  const auto start = std::chrono::steady_clock::now();
  const bool writes = !batch.empty();
  store_->CommitAsync(
      std::move(batch), [this, frames, start, writes](Status st) {
        if (writes) {
          metrics::ServerMetrics::Get().ObserveStoreWrite(
              st, std::chrono::steady_clock::now() - start);
        }
        // Said once when writes start failing and once when they work again.
        const bool failing = !st.ok();
        if (storeFailing_.exchange(failing) != failing) {
          LogLine(failing ? st.message() : "store write: working again");
        }
        frames->Send();
      });
}

bool Hub::restoreTable(Shard& s, const store::TableRecord& r) {
  auto made = store::RestoreTable(r);
  if (!made.ok()) {
    LogLine("store: table " + r.id + " skipped: " + made.error().message());
    return false;
  }
  Table& t = s.tables[r.id];
  t.game = std::move(made->game);
  t.script = std::move(made->script);
  t.rules = std::move(made->houseRules);
  for (size_t i = 0; i < r.players.size(); ++i) {
    const std::string& id = r.players[i].id;
    if (!made->tokenHashes[i].empty())
      t.seats.tokenHashes[id] = made->tokenHashes[i];
    if (made->bots[i]) t.seats.bots.insert(id);
  }
  // Seats with tokens or bots come from version 2 play: bots and away play
  // go on there.
  t.seats.v2 = !t.seats.tokenHashes.empty() || !t.seats.bots.empty();
  return true;
}

size_t Hub::LoadTables(std::vector<store::TableRecord> records) {
  std::vector<std::vector<store::TableRecord>> perShard(shards_.size());
  for (store::TableRecord& r : records) {
    int shard = shardOf(r.id);
    if (shard < 0) {
      LogLine("store: table " + r.id + " skipped: not a table id");
      continue;
    }
    perShard[shard].push_back(std::move(r));
  }
  std::atomic<size_t> restored{0};
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < shards_.size(); ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    Shard& s = *shards_[i];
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

void Hub::CountTables(std::function<void(int64_t, int64_t, int64_t)> done) {
  struct Tally {
    std::atomic<int64_t> waiting{0}, playing{0}, ended{0};
    std::atomic<size_t> left;
    std::function<void(int64_t, int64_t, int64_t)> done;
  };
  auto tally = std::make_shared<Tally>();
  tally->left = shards_.size();
  tally->done = std::move(done);
  for (auto& sp : shards_) {
    Shard* s = sp.get();
    s->runner->Post(kTimerLane, [s, tally] {
      s->role.OnShard();
      for (const auto& [id, t] : s->tables) {
        std::shared_lock<std::shared_mutex> lock(t.game->Mu);
        if (t.game->State == kStatePlaying) {
          ++tally->playing;
        } else if (t.game->State == kStateEnded) {
          ++tally->ended;
        } else {
          ++tally->waiting;
        }
      }
      if (--tally->left == 0) {
        tally->done(tally->waiting, tally->playing, tally->ended);
      }
    });
  }
}

}  // namespace zelmo::hub
