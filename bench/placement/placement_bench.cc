// Placement by load against the real zelmo on 4 rules threads: a few slow
// tables (a house rule whose "onPlayed" busy-loops a few milliseconds)
// play on while 64 tables are created from 4 connections at once. For each
// ZELMO_PLACEMENT it prints the new tables per shard, the most on one
// shard, and how many landed beside a slow table (on its shard), as the
// median of --repeat runs.
//
// Usage: placement_bench [--slow 2] [--creates 64] [--repeat 3]
//                        [--loop 300000] [--policies random,tables,busy]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile_harness.h"
#include "load/load_util.h"

namespace {

using namespace zelmo_e2e;

// Every card may be played; each play spins the rules thread a while.
std::string SlowScript(int loop) {
  return "function canPlay() { return true; }\n"
         "function onPlayed(cards, state) {\n"
         "  var x = 0;\n"
         "  for (var i = 0; i < " +
         std::to_string(loop) +
         "; i++) { x = (x + i) % 7; }\n"
         "  return {};\n"
         "}\n";
}

// A won table whose rules are the slow script, kept playing on a thread
// of its own until stopped.
class SlowTable {
 public:
  SlowTable(uint16_t port, int loop) : t_(WonTable::Make(port, Any)) {
    installed_ = t_.Install(SlowScript(loop), "slow") == "rules_updated";
    if (installed_) thread_ = std::thread([this] { Play(); });
  }
  ~SlowTable() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return installed_; }
  int shard() const { return ShardOf(t_.id); }
  long moves() const { return moves_.load(); }

 private:
  static bool Any(int) { return true; }

  void Play() {
    t_.Start();
    while (!stop_) {
      if (S(t_.seats[0].view.at("state")) == "ended") {
        t_.Start();
        continue;
      }
      Seat& mover = t_.Mover();
      mover.client->Send(t_.PlayMsg(mover));
      ReadUpdates(t_.seats);
      if (testing::Test::HasFailure()) return;
      ++moves_;
    }
  }

  WonTable t_;
  bool installed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> moves_{0};
  std::thread thread_;
};

struct Run {
  std::vector<int> perShard = std::vector<int>(kHostileShards);
  int most = 0;
  int besideSlow = 0;
  int slowShards = 0;
  long slowMovesPerSec = 0;
};

// creates tables from 4 connections, each sending its share before reading
// any answer; counts them per shard.
void CreateAll(uint16_t port, int creates, Run& r) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Client>(port));
  for (int n = 0; n < creates; ++n)
    clients[n % kClients]->Send(R"({"type":"create"})");
  for (int n = 0; n < creates; ++n) {
    json::value v = clients[n % kClients]->Next();
    if (!v.is_object() || S(v.at("type")) != "created") continue;
    ++r.perShard[ShardOf(std::string(v.at("game_id").as_string()))];
  }
}

Run OneRun(const std::string& policy, int slow, int creates, int loop) {
  Run r;
  std::optional<Server> server =
      StartServer({{"ZELMO_RULES_THREADS", std::to_string(kHostileShards)},
                   {"ZELMO_PLACEMENT", policy},
                   {"ZELMO_SCRIPT_TIME_SHARE", "100"},
                   {"ZELMO_MAX_WAITING_TABLES", "1000"}});
  if (!server) return r;
  std::vector<std::unique_ptr<SlowTable>> slows;
  std::set<int> slowShards;
  for (int i = 0; i < slow; ++i) {
    slows.push_back(std::make_unique<SlowTable>(server->port, loop));
    if (slows.back()->ok()) slowShards.insert(slows.back()->shard());
  }
  // Long enough for the slow tables' busy time to show (its half-life is
  // 2 s).
  std::this_thread::sleep_for(2s);
  long before = 0;
  for (auto& s : slows) before += s->moves();
  const auto start = std::chrono::steady_clock::now();
  CreateAll(server->port, creates, r);
  std::this_thread::sleep_for(500ms);
  long after = 0;
  for (auto& s : slows) after += s->moves();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  r.slowMovesPerSec = static_cast<long>((after - before) / secs);
  r.slowShards = static_cast<int>(slowShards.size());
  for (int i = 0; i < kHostileShards; ++i) {
    r.most = std::max(r.most, r.perShard[i]);
    if (slowShards.count(i)) r.besideSlow += r.perShard[i];
  }
  return r;
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  zelmo::bench::Flags flags(argc, argv);
  const int slow = static_cast<int>(flags.Num("slow", 2));
  const int creates = static_cast<int>(flags.Num("creates", 64));
  const int repeat = std::max(1, static_cast<int>(flags.Num("repeat", 3)));
  const int loop = static_cast<int>(flags.Num("loop", 300000));
  const std::string policies = flags.Str("policies", "random,tables,busy");
  if (!flags.Problems().empty()) {
    std::fprintf(stderr,
                 "usage: placement_bench [--slow N] [--creates N] "
                 "[--repeat N] [--loop N] [--policies a,b]\n");
    return 2;
  }
  std::printf(
      "placement: %d creates from 4 connections on K=%d, %d slow tables "
      "(onPlayed loop %d), median of %d runs\n",
      creates, kHostileShards, slow, loop, repeat);
  std::printf("%-8s %-22s %5s %12s %11s %s\n", "policy", "new tables per shard",
              "most", "beside slow", "slow shards", "slow moves/s");
  std::stringstream list(policies);
  for (std::string policy; std::getline(list, policy, ',');) {
    std::vector<Run> runs;
    for (int i = 0; i < repeat; ++i)
      runs.push_back(OneRun(policy, slow, creates, loop));
    // The run with the median "most", shown whole.
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.most < b.most; });
    const Run& m = runs[runs.size() / 2];
    std::vector<int> beside, slowMoves;
    for (const Run& r : runs) {
      beside.push_back(r.besideSlow);
      slowMoves.push_back(static_cast<int>(r.slowMovesPerSec));
    }
    std::string shards;
    for (int n : m.perShard) shards += std::to_string(n) + " ";
    std::string mostAll;
    for (const Run& r : runs) mostAll += std::to_string(r.most) + " ";
    std::printf("%-8s %-22s %5d %12d %11d %d   (most per run: %s)\n",
                policy.c_str(), shards.c_str(), m.most, Median(beside),
                m.slowShards, Median(slowMoves), mostAll.c_str());
  }
  return 0;
}
