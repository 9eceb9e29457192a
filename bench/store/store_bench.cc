// The table store's cost per move: tables of four seats in play, one move
// (a card from a hand to the pile, or one drawn) per table, written in
// transactions of 1, 8 and 64 tables as the rules threads batch them.
// Prints microseconds per table written and per transaction, and the file's
// size. Usage: store_bench [moves per batch size, default 20000]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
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
    std::mt19937 rng(42);
    std::vector<store::TableRecord> tables;
    store::TableBatch batch;
    for (int i = 0; i < 200; ++i) {
      tables.push_back(Dealt(i, rng));
      batch.Put(tables.back());
    }
    if (!st.Commit(batch).ok()) return 1;

    const auto start = Clock::now();
    int done = 0, commits = 0;
    while (done < moves) {
      for (int k = 0; k < batchSize && done < moves; ++k, ++done) {
        store::TableRecord& r = tables[(done * 7) % tables.size()];
        Move(r);
        batch.Put(r);
      }
      if (Status s = st.Commit(batch); !s.ok()) {
        std::fprintf(stderr, "%s\n", s.message().c_str());
        return 1;
      }
      ++commits;
    }
    const double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::printf(
        "  %2d tables per transaction: %7.1f us per table written, %8.1f us "
        "per transaction, %6.0f moves/s on one thread\n",
        batchSize, us / done, us / commits, done / us * 1e6);
  }
  std::filesystem::remove_all(dir);
}
