#pragma once
// What the hostile-input suite and its benchmark share, on top of the
// end-to-end helpers: tables placed on a chosen shard, a won table whose
// winner installs a script, a prober that measures another table's move
// round trip while an attack runs, and the server's resident set.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/zelmo/zelmo_e2e_fixture.h"
#include "hostile/hostile_script.h"

namespace zelmo_e2e {

// Rules threads of the servers these cases run against.
constexpr int kHostileShards = 4;

inline int ShardOf(const std::string& id) {
  return static_cast<int>(std::stoul(id, nullptr, 16) % kHostileShards);
}

// VmRSS of a process in KiB, 0 when it cannot be read.
inline long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A new waiting table of c's whose shard passes want. A connection may
// hold 20 waiting tables, so it gives up after 19 draws (one shard of four
// is then missed once in 240 tries).
inline std::string CreateWhere(Client& c,
                               const std::function<bool(int)>& want) {
  for (int i = 0; i < 19; ++i) {
    std::string id = c.Create();
    if (id.empty() || want(ShardOf(id))) return id;
  }
  ADD_FAILURE() << "no new table landed on a wanted shard";
  return "";
}

// Two seats at one table whose first game has been played to its winner.
struct WonTable {
  std::unique_ptr<Client> a, b;
  std::string id;
  Client* winner = nullptr;
  Client* loser = nullptr;
  std::string winnerID, loserID;
  std::vector<Seat> seats;  // the views after the last start

  // A new table on a shard that passes want, played to a winner under the
  // standard rules.
  static WonTable Make(uint16_t port, const std::function<bool(int)>& want) {
    WonTable t;
    t.a = std::make_unique<Client>(port);
    t.b = std::make_unique<Client>(port);
    t.id = CreateWhere(*t.a, want);
    t.a->Join(t.id, "p1", "Ann");
    t.a->NextUpdate();
    t.b->Join(t.id, "p2", "Bob");
    t.a->NextUpdate();
    t.b->NextUpdate();
    t.Start();
    std::string w = PlayToWinner(t.seats, t.id);
    const bool second = w == "p2";
    t.winner = second ? t.b.get() : t.a.get();
    t.loser = second ? t.a.get() : t.b.get();
    t.winnerID = second ? "p2" : "p1";
    t.loserID = second ? "p1" : "p2";
    return t;
  }

  std::string SetRuleMsg(std::string_view script,
                         std::string_view description) const {
    return Msg("set_rule", id,
               As(winnerID) + ",\"script\":" + Quote(script) +
                   ",\"description\":" + Quote(description));
  }

  // The winner proposes script; the answer to the winner: "rules_updated"
  // (which the other seat reads too) or the error text.
  std::string Install(std::string_view script,
                      std::string_view description = "hostile") {
    winner->Send(SetRuleMsg(script, description));
    json::value v = winner->Next();
    if (!v.is_object()) return "<nothing>";
    const std::string type = S(v.at("type"));
    if (type == "error") return S(v.at("message"));
    loser->Next();
    return type;
  }

  void Start() {
    a->Send(Msg("start", id));
    seats = {{a.get(), "p1", {}}, {b.get(), "p2", {}}};
    ReadUpdates(seats);
  }

  Seat& Mover() {
    return seats[seats[0].view.at("current_player_index").as_int64()];
  }

  std::string PlayMsg(const Seat& s, int card = 0) const {
    return Msg("play", id, As(s.id) + ",\"card_idx\":" + std::to_string(card));
  }
};

// A table's move round trip, measured again and again on a thread of its
// own while an attack runs elsewhere: a re-join of its waiting table,
// answered by an update. It also samples the server's resident set.
//
// Thread-safety: Start and Stop from the owning thread; the figures are
// read only after Stop.
class Prober {
 public:
  struct Figures {
    double worst_ms = 0;
    double p99_ms = 0;
    double median_ms = 0;
    size_t trips = 0;
    long peak_rss_kb = 0;
  };

  // A table of its own on a shard that passes want.
  Prober(uint16_t port, pid_t server, const std::function<bool(int)>& want)
      : client_(port), server_(server) {
    id_ = CreateWhere(client_, want);
    RoundTrip();
  }
  ~Prober() {
    if (thread_.joinable()) Stop();
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  const std::string& table() const { return id_; }

  void Start() {
    stop_ = false;
    trips_.clear();
    peak_rss_kb_ = VmRssKb(server_);
    thread_ = std::thread([this] {
      // At least one round trip, however short the attack.
      do {
        trips_.push_back(RoundTrip());
        peak_rss_kb_ = std::max(peak_rss_kb_, VmRssKb(server_));
        std::this_thread::sleep_for(2ms);
      } while (!stop_.load());
    });
  }

  Figures Stop() {
    stop_ = true;
    thread_.join();
    Figures f;
    f.trips = trips_.size();
    f.peak_rss_kb = peak_rss_kb_;
    if (trips_.empty()) return f;
    std::sort(trips_.begin(), trips_.end());
    f.worst_ms = trips_.back();
    f.median_ms = trips_[trips_.size() / 2];
    f.p99_ms = trips_[std::min(trips_.size() - 1, trips_.size() * 99 / 100)];
    return f;
  }

 private:
  double RoundTrip() {
    const auto sent = std::chrono::steady_clock::now();
    client_.Join(id_, "q1", "Quinn");
    client_.NextUpdate();
    return Ms(std::chrono::steady_clock::now() - sent);
  }

  Client client_;
  const pid_t server_;
  std::string id_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<double> trips_;  // prober thread while running
  long peak_rss_kb_ = 0;       // prober thread while running
};

constexpr char kOverMemory[] = "script exceeded memory limit";
constexpr char kRefusedPlay[] = "cannot play these cards";
constexpr char kRefusedAtTopLevel[] =
    "invalid script: script compile error: script exceeded memory limit";

// Single built-in calls on huge values, which would run for seconds if
// their inputs could grow that large. Each must fail fast: a hook's play
// is refused and the failure logged, a top-level one refuses the script.
struct HugeCallCase {
  const char* name;
  Hook hook;
  const char* body;
};

inline const std::vector<HugeCallCase>& HugeCallCases() {
  static const std::vector<HugeCallCase> kCases = {
      {"normalize 2**28 chars", Hook::kCanPlay,
       "return '\\u1e9b\\u0323'.repeat(2**27).normalize('NFKC').length;"},
      {"toUpperCase 2**30 chars", Hook::kCanPlay,
       "return 'x'.repeat(2**30-2).toUpperCase().length;"},
      {"localeCompare 2**28 chars", Hook::kCanPlay,
       "var a = 'x'.repeat(2**28); return a.localeCompare(a + 'y');"},
      {"indexOf in 2**30 chars", Hook::kCanPlay,
       "return 'x'.repeat(2**30-2).indexOf('y');"},
      {"JSON.stringify 1e7 numbers", Hook::kCanPlay,
       "return JSON.stringify(new Array(1e7).fill(12345)).length;"},
      {"Uint8Array 2**31-8", Hook::kCanPlay,
       "return new Uint8Array(2**31-8).fill(1).length;"},
      {"normalize at top level", Hook::kTopLevel,
       "var n = '\\u1e9b\\u0323'.repeat(2**27).normalize('NFKC');"},
      {"Uint8Array at top level", Hook::kTopLevel,
       "var u = new Uint8Array(2**31-8).fill(1);"},
      {"2000 WebAssembly.Memory", Hook::kTopLevel,
       "var mems = []; for (var i = 0; i < 2000; i++) "
       "mems.push(new WebAssembly.Memory({initial: 1}));"},
  };
  return kCases;
}

// Single built-in calls that once ended the process (a refused allocation
// where the engine or the server could not take it) or held the thread for
// seconds (built-ins that never look at the interrupt). Each must end in an
// answer, the process alive.
inline const std::vector<HugeCallCase>& CrashCallCases() {
  static const std::vector<HugeCallCase> kCases = {
      {"1024 hands of one 1024-card list", Hook::kOnPlayed,
       "var c = []; for (var j = 0; j < 1024; j++) c.push({suit: 'hearts', "
       "value: '7'}); var h = []; for (var i = 0; i < 1024; i++) h.push(c); "
       "return {playerHands: h};"},
      {"RegExp of (?:a|b) x 2e5", Hook::kCanPlay,
       "return new RegExp('(?:a|b)'.repeat(2e5)).test('a');"},
      {"RegExp (?:a|b) x 2e5, top level", Hook::kTopLevel,
       "new RegExp('(?:a|b)'.repeat(2e5)).test('a');"},
      {"BigInt of 300,000 digits", Hook::kCanPlay,
       "return BigInt('9'.repeat(300000)) > 0n;"},
      {"BigInt 300,000 digits, top level", Hook::kTopLevel,
       "var b = BigInt('9'.repeat(300000));"},
      {"BigInt toString of 2**1e6", Hook::kCanPlay,
       "return (2n ** 1000000n).toString().length > 0;"},
      {"Intl format of a huge BigInt", Hook::kCanPlay,
       "return new Intl.NumberFormat('en').format((1n << 999999n) + 1n)"
       ".length > 0;"},
      {"BigInt concatenated to a text", Hook::kCanPlay,
       "return ('' + ((1n << 999999n) + 1n)).length > 0;"},
      {"BigInt == 300,000-digit text", Hook::kCanPlay,
       "return 1n == '9'.repeat(300000);"},
      {"Symbol.for of 1 MB keys", Hook::kCanPlay,
       "for (var i = 0; i < 10; i++) keep.push(Symbol.for(Math.random() + "
       "'x'.repeat(1e6))); return true;"},
      {"eval of a generated script", Hook::kCanPlay,
       "return eval('1 + 1') === 2;"},
  };
  return kCases;
}

}  // namespace zelmo_e2e
