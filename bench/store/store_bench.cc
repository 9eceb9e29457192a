// The table store's cost per move: tables of four seats in play, one move
// (a card from a hand to the pile, or one drawn, and its entry in the move
// log) per table, written in
// transactions of 1, 8 and 64 tables as the rules threads batch them.
// Prints microseconds per table written and per transaction, moves per
// second, the log (WAL) bytes written per move, and the largest the -wal
// file grew while its checkpoints ran. A last run goes through CommitAsync
// as the server does. Usage: store_bench [moves per batch size, default
// 20000]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/cards.h"
#include "script/script_runtime.h"
#include "store/table_store.h"

namespace {

using namespace zelmo;
using Clock = std::chrono::steady_clock;

store::TableRecord Dealt(int n, std::mt19937& rng) {
  store::TableRecord r;
  char id[9];
  std::snprintf(id, sizeof id, "%08x", n);
  r.id = id;
  r.phase = "playing";
  std::vector<Card> deck = orderedDeck();
  std::shuffle(deck.begin(), deck.end(), rng);
  for (int p = 0; p < 4; ++p) {
    store::PlayerRecord pr;
    pr.id = "player-" + std::to_string(p);
    pr.name = "Player " + std::to_string(p);
    pr.tokenHash = std::string(64, 'f');  // a SHA-256 in hex, by size
    for (int c = 0; c < 4; ++c) {
      pr.hand.push_back(deck.back());
      deck.pop_back();
    }
    r.players.push_back(std::move(pr));
  }
  r.discardPile = {deck.back()};
  deck.pop_back();
  r.deck = std::move(deck);
  r.direction = 1;
  r.activeSuit = r.discardPile.back().Suit;
  r.gameScript = r.script = std::string(StandardRulesScript);
  return r;
}

// One move: the seat to move plays its first card or draws.
void Move(store::TableRecord& r) {
  auto& hand = r.players[r.currentPlayer].hand;
  if (!hand.empty() && (r.deck.empty() || hand.size() > 3)) {
    r.discardPile.push_back(hand.front());
    hand.erase(hand.begin());
  } else if (!r.deck.empty()) {
    hand.push_back(r.deck.back());
    r.deck.pop_back();
  } else {
    r.deck.assign(r.discardPile.begin(), r.discardPile.end() - 1);
    r.discardPile.erase(r.discardPile.begin(), r.discardPile.end() - 1);
  }
  r.currentPlayer = (r.currentPlayer + 1) % 4;
  // The move log grows by about three bytes a move, 30 moves at most, and
  // starts over with a new game.
  if (r.history.size() >= 90) r.history.clear();
  r.history.append({static_cast<char>(r.currentPlayer), 1, 0x14});
}

// 200 tables dealt and written; none when the write fails.
std::vector<store::TableRecord> DealTables(store::TableStore& st, int seed) {
  std::mt19937 rng(seed);
  std::vector<store::TableRecord> tables;
  store::TableBatch batch;
  for (int i = 0; i < 200; ++i) {
    tables.push_back(Dealt(i, rng));
    batch.Put(tables.back());
  }
  if (!st.Commit(batch).ok()) tables.clear();
  return tables;
}

int64_t WalFileBytes(const std::string& db) {
  std::error_code ec;
  auto n = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// As the server writes: runs of 1 to 16 moves handed to CommitAsync from
// one thread, as fast as the writer takes them; then the log at idle.
void AsyncRun(const std::string& dir, int moves) {
  const std::string path = dir + "/async.db";
  auto opened = store::TableStore::Open(path);
  if (!opened.ok()) return;
  store::TableStore& st = **opened;
  std::vector<store::TableRecord> tables = DealTables(st, 7);
  if (tables.empty()) return;
  store::TableBatch batch;
  const int64_t walBefore = st.status().walBytesWritten;
  int64_t walPeak = 0;
  std::atomic<int> acked{0};
  const auto start = Clock::now();
  for (int done = 0; done < moves;) {
    const int run = 1 + done % 16;
    for (int k = 0; k < run && done < moves; ++k, ++done) {
      store::TableRecord& r = tables[(done * 7) % tables.size()];
      Move(r);
      batch.Put(r);
    }
    st.CommitAsync(std::move(batch), [&acked](Status) { ++acked; });
    batch = store::TableBatch();
    walPeak = std::max(walPeak, WalFileBytes(path));
  }
  st.Flush();
  const double us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::printf(
      "  CommitAsync, runs of 1-16 moves: %6.0f moves/s, %6.0f WAL bytes "
      "per move, -wal file at most %.1f MB\n",
      moves / us * 1e6,
      static_cast<double>(st.status().walBytesWritten - walBefore) / moves,
      walPeak / 1048576.0);
  const auto idleStart = Clock::now();
  while (WalFileBytes(path) > 0 &&
         Clock::now() - idleStart < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf(
      "  at idle the -wal file is %lld bytes after %.1f s; %lld whole "
      "checkpoints, the longest %.1f ms\n",
      static_cast<long long>(WalFileBytes(path)),
      std::chrono::duration<double>(Clock::now() - idleStart).count(),
      static_cast<long long>(st.status().checkpoints),
      st.status().longestCheckpointUs / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("zelmo_store_bench_" + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(dir);
  std::printf("store_bench: %d moves per batch size, 200 tables of 4 seats\n",
              moves);
  for (int batchSize : {1, 8, 64}) {
    const std::string path = dir + "/t" + std::to_string(batchSize) + ".db";
    auto opened = store::TableStore::Open(path);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      return 1;
    }
    store::TableStore& st = **opened;
    std::vector<store::TableRecord> tables = DealTables(st, 42);
    if (tables.empty()) return 1;
    store::TableBatch batch;

    const int64_t walBefore = st.status().walBytesWritten;
    int64_t walPeak = 0;
    const auto start = Clock::now();
    int done = 0, commits = 0;
    while (done < moves) {
      for (int k = 0; k < batchSize && done < moves; ++k, ++done) {
        store::TableRecord& r = tables[(done * 7) % tables.size()];
        Move(r);
        batch.Put(r);
      }
      // Past the log's bound a commit waits for the checkpoint thread.
      for (int tries = 0;; ++tries) {
        Status s = st.Commit(batch);
        if (s.ok()) break;
        if (tries == 1000) {
          std::fprintf(stderr, "%s\n", s.message().c_str());
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ++commits;
      walPeak = std::max(walPeak, WalFileBytes(path));
    }
    const double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const double walPerMove =
        static_cast<double>(st.status().walBytesWritten - walBefore) / done;
    std::printf(
        "  %2d tables per transaction: %7.1f us per table written, %8.1f us "
        "per transaction, %6.0f moves/s on one thread, %6.0f WAL bytes per "
        "move, -wal file at most %.1f MB\n",
        batchSize, us / done, us / commits, done / us * 1e6, walPerMove,
        walPeak / 1048576.0);
  }
  AsyncRun(dir, moves);
  std::filesystem::remove_all(dir);
}
