// The catalogue of hostile scripts and clients against the real zelmo
// program (four rules threads). Per case: how long the attacker's own
// answer took, the worst and p99 move round trip of a table on the same
// shard and of one on another shard while it ran, the server's resident
// set before and after (and its peak), and what the attack ended in.
//
//   hostile_bench [case-name-substring]
//
// Run from the build tree; it starts build/src/zelmo/zelmo itself.

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostile/hostile_harness.h"
#include "support/http_test_client.h"

namespace {

using namespace zelmo_e2e;
using Clock = std::chrono::steady_clock;

// Setup fills this and the attack reads it. Script cases fill t, while OwnTable fills attacker;
// RunCase drops both after each case. server points into an object that main owns, so it must not
// outlive that object.
struct Ctx {
  uint16_t port = 0;
  pid_t pid = 0;
  zt::ChildProcess* server = nullptr;
  WonTable t;
  std::unique_ptr<Client> attacker;
  std::string table;  // the attacked table, whose shard is "same"
};

// Plays stores its slowest single answer in held_ms, but Pipeline stores the time of its whole
// run, so compare the figure only between cases of the same kind.
struct Outcome {
  double held_ms = 0;  // the longest wait for one answer of the attacker
  std::string result;
};

struct Case {
  std::string name;
  std::function<void(Ctx&)> setup;
  std::function<Outcome(Ctx&)> attack;
};

double Since(Clock::time_point t0) { return Ms(Clock::now() - t0); }

// The text of an answer frame: an error's message, else its type.
std::string Answer(const json::value& v) {
  // A missing answer becomes a fixed text here, so Pipeline can tally it like any other instead of
  // at() throwing.
  if (!v.is_object()) return "<nothing>";
  if (S(v.at("type")) == "error") return S(v.at("message"));
  return S(v.at("type"));
}

// A won table with script installed (top level: nothing installed yet).
std::function<void(Ctx&)> WonWith(Hook hook, std::string script) {
  return [hook, script](Ctx& c) {
    c.t = WonTable::Make(c.port, [](int) { return true; });
    c.table = c.t.id;
    // For a top-level script the installation is itself the attack, so it is left to the timed
    // part.
    if (hook == Hook::kTopLevel) return;
    std::string got = c.t.Install(script);
    // A refused script is reported but does not stop the case, so read the row that follows with
    // this line in mind.
    if (got != "rules_updated") std::printf("  install: %s\n", got.c_str());
    c.t.Start();
  };
}

// plays plays by the mover, one at a time; each answer timed.
std::function<Outcome(Ctx&)> Plays(int plays) {
  return [plays](Ctx& c) {
    Outcome o;
    for (int i = 0; i < plays; ++i) {
      // Mover reads the turn from the first seat's view, so that view has to be current before
      // each play. A refused play leaves the views alone, and the same seat tries its card 0
      // again.
      Seat& mover = c.t.Mover();
      const auto t0 = Clock::now();
      mover.client->Send(c.t.PlayMsg(mover));
      json::value v = mover.client->Next();
      o.held_ms = std::max(o.held_ms, Since(t0));
      o.result = Answer(v);
      if (o.result == "update") {
        mover.view = v.at("game").as_object();
        for (Seat& s : c.t.seats) {
          // Each other seat must read its copy of the update too. Left unread, it would later be
          // taken for the answer to that seat's own play, and the turn index could go stale.
          if (&s != &mover) s.view = s.client->NextUpdate();
        }
        if (S(mover.view.at("state")) != "playing") break;
        // The play now waits for a choice that this loop never makes, so it stops. Only the
        // prompt's size is reported, since the text itself can be a megabyte.
        if (mover.view.contains("pending_choice")) {
          o.result = "asked, prompt " +
                     std::to_string(mover.view.at("pending_choice")
                                        .at("prompt")
                                        .as_string()
                                        .size()) +
                     " bytes";
          break;
        }
      }
    }
    return o;
  };
}

Case ScriptCase(std::string name, Hook hook, std::string body, int plays) {
  std::string script = ScriptFor(hook, body);
  // A top-level body runs while set_rule checks the script, so the one Install call is what gets
  // timed and plays is ignored.
  if (hook == Hook::kTopLevel) {
    return {name, WonWith(hook, script), [script](Ctx& c) {
              const auto t0 = Clock::now();
              std::string got = c.t.Install(script);
              return Outcome{Since(t0), got};
            }};
  }
  return {name, WonWith(hook, script), Plays(plays)};
}

// A fresh attacker connection with a waiting table of its own.
void OwnTable(Ctx& c) {
  c.attacker = std::make_unique<Client>(c.port);
  c.table = c.attacker->Create();
  c.attacker->Join(c.table, "x1", "X");
  // Reading the join's own update leaves nothing queued, so Pipeline's first answer belongs to its
  // first message.
  c.attacker->NextUpdate();
}

// n messages, sent in batches so that the answers never pile up past the
// server's outgoing bound; answers counted by text.
Outcome Pipeline(Client& c, const std::string& text, int n, int batch) {
  Outcome o;
  std::map<std::string, int> answers;
  const auto t0 = Clock::now();
  for (int sent = 0; sent < n; sent += batch) {
    // The last batch may be short: with n = 70 and batch = 30 the rounds send 30, 30 and 10. Each
    // message is expected to bring exactly one answer.
    const int k = std::min(batch, n - sent);
    for (int i = 0; i < k; ++i) c.Send(text);
    for (int i = 0; i < k; ++i) ++answers[Answer(c.Next())];
  }
  o.held_ms = Since(t0);
  // The map is sorted by text, so the summary keeps the same order between runs, for example "5x
  // created; 3x update".
  for (const auto& [text, count] : answers) {
    if (!o.result.empty()) o.result += "; ";
    o.result += std::to_string(count) + "x " + text;
  }
  return o;
}

std::vector<Case> Catalogue() {
  std::vector<Case> cases;
  for (const HugeCallCase& h : HugeCallCases()) {
    cases.push_back(ScriptCase(h.name, h.hook, h.body, 3));
  }
  for (const HugeCallCase& h : CrashCallCases()) {
    cases.push_back(ScriptCase(h.name, h.hook, h.body, 3));
  }
  // The same through an anonymous play-test: the answer's time is what the
  // request held a play-test thread.
  const std::pair<const char*, const char*> kPlaytests[] = {
      {"play-test: BigInt 300,000 digits",
       "return BigInt('9'.repeat(300000)) > 0n;"},
      {"play-test: 1024 x 1024-card hands", nullptr},  // onPlayed, below
  };
  for (auto [name, canPlay] : kPlaytests) {
    std::string script =
        canPlay ? ScriptFor(Hook::kCanPlay, canPlay)
                : ScriptFor(Hook::kOnPlayed, CrashCallCases()[0].body);
    cases.push_back(
        {name, OwnTable, [script](Ctx& c) {
           const auto t0 = Clock::now();
           auto r =
               zt::HttpRequest(c.port, "POST", "/api/playtest",
                               "{\"script\":" + Quote(script) + "}", {}, 120s);
           Outcome o{Since(t0), r.ok() ? "HTTP " + std::to_string(r->status)
                                       : r.error().message()};
           return o;
         }});
  }
  // Twenty tables on one shard whose every call burns 95 ms (and refuses
  // the play, so the same mover plays again), each played ten times, all at
  // once: the shard's other tables wait behind them.
  cases.push_back(
      {"20 tables burning 95 ms a call", OwnTable, [](Ctx& c) {
         const int busy = ShardOf(c.table);
         std::vector<WonTable> tables;
         std::vector<Seat*> movers;
         for (int i = 0; i < 20; ++i) {
           tables.push_back(
               WonTable::Make(c.port, [busy](int s) { return s == busy; }));
           tables.back().Install(ScriptFor(
               Hook::kCanPlay,
               "var t = Date.now(); while (Date.now() - t < 95) {} return "
               "false;"));
           tables.back().Start();
         }
         for (WonTable& t : tables) movers.push_back(&t.Mover());
         Prober same(c.port, c.pid, [busy](int s) { return s == busy; });
         same.Start();
         const auto t0 = Clock::now();
         std::map<std::string, int> answers;
         for (int round = 0; round < 10; ++round) {
           for (size_t i = 0; i < tables.size(); ++i) {
             movers[i]->client->Send(tables[i].PlayMsg(*movers[i]));
           }
           for (Seat* m : movers) ++answers[Answer(m->client->Next())];
         }
         Prober::Figures f = same.Stop();
         Outcome o{Since(t0), ""};
         for (const auto& [text, n] : answers) {
           o.result += std::to_string(n) + "x " + text + "; ";
         }
         o.result +=
             "same shard: max " + std::to_string(static_cast<int>(f.worst_ms)) +
             " ms, p99 " + std::to_string(static_cast<int>(f.p99_ms)) + " ms";
         return o;
       }});
  // Many tables that each keep what one table may: what the process keeps
  // in all.
  const std::pair<const char*, const char*> kMany[] = {
      {"60 tables keeping 15 MB each",
       "keep.push(new Uint8Array(3 << 20).fill(1)); return false;"},
      {"16 tables of Symbol.for 1 MB keys",
       "try { for (var i = 0; i < 3; i++) keep.push(Symbol.for(Math.random() "
       "+ 'x'.repeat(1e6))); } catch (e) { return false; } return false;"},
  };
  for (auto [name, body] : kMany) {
    const int count = std::string(name).rfind("60", 0) == 0 ? 60 : 16;
    std::string script = ScriptFor(Hook::kCanPlay, body);
    cases.push_back({name, OwnTable, [count, script](Ctx& c) {
                       const auto t0 = Clock::now();
                       std::map<std::string, int> answers;
                       for (int i = 0; i < count; ++i) {
                         WonTable t =
                             WonTable::Make(c.port, [](int) { return true; });
                         std::string got = t.Install(script);
                         if (got != "rules_updated") {
                           ++answers["install: " + got];
                           continue;
                         }
                         t.Start();
                         for (int k = 0; k < 5; ++k) {
                           Seat& m = t.Mover();
                           m.client->Send(t.PlayMsg(m));
                           ++answers[Answer(m.client->Next())];
                         }
                         // The tables stay: their connections go, not the
                         // tables.
                       }
                       Outcome o{Since(t0), ""};
                       for (const auto& [text, n] : answers) {
                         o.result += std::to_string(n) + "x " + text + "; ";
                       }
                       return o;
                     }});
  }

  const std::pair<const char*, const char*> kKeep[] = {
      {"keep 60 MB per call",
       "keep.push(new Uint8Array(60 << 20).fill(1)); return false;"},
      {"keep 3 MB per call",
       "keep.push(new Uint8Array(3 << 20).fill(1)); return false;"},
      {"keep small objects",
       "for (var i = 0; i < 100000; i++) keep.push({i: i, s: 'v' + i}); "
       "return false;"},
  };
  for (auto [name, body] : kKeep) {
    cases.push_back(ScriptCase(name, Hook::kCanPlay, body, 80));
  }
  const std::pair<const char*, const char*> kOnce[] = {
      {"throw 2**30 chars", "throw '\\u1234'.repeat(2**30-2);"},
      {"endless loop", "for (;;) {}"},
      {"regex backtracking", "return /^(a+)+$/.test('a'.repeat(40) + 'b');"},
  };
  for (auto [name, body] : kOnce) {
    cases.push_back(ScriptCase(name, Hook::kCanPlay, body, 3));
  }
  const std::pair<const char*, const char*> kTexts[] = {
      {"choicePrompt 2**30 chars",
       "return { choicePrompt: '\\u1234'.repeat(2**30-2), choiceOptions: "
       "['a'] };"},
      {"choicePrompt 1 MB",
       "return { choicePrompt: 'x'.repeat(1 << 20), choiceOptions: ['a'] };"},
      {"activeSuit 2**30 chars",
       "return { activeSuit: '\\u1234'.repeat(2**30-2) };"},
  };
  for (auto [name, body] : kTexts) {
    cases.push_back(ScriptCase(name, Hook::kOnPlayed, body, 1));
  }

  // The log flood: the figure is what standard error grew by.
  std::string flood = ScriptFor(Hook::kCanPlay, "throw 'x'.repeat(3 << 20);");
  cases.push_back({"log flood: 300 x throw 3 MB",
                   WonWith(Hook::kCanPlay, flood), [](Ctx& c) {
                     const size_t before = c.server->Stderr().size();
                     Outcome o = Plays(300)(c);
                     o.result +=
                         "; stderr +" +
                         std::to_string(c.server->Stderr().size() - before) +
                         " bytes";
                     return o;
                   }});

  const std::string tail =
      "';\nfunction canPlay() { return true; }\n"
      "function onPlayed() { return {}; }\n";
  std::string over = "var pad = '" + std::string(256 * 1024, 'x') + tail;
  cases.push_back({"script of 256 KB + 59 bytes",
                   WonWith(Hook::kTopLevel, over), [over](Ctx& c) {
                     const auto t0 = Clock::now();
                     std::string got = c.t.Install(over);
                     return Outcome{Since(t0), got};
                   }});
  std::string compiles = "var pad = '" + std::string(250 * 1024, 'x') +
                         "';\nfunction canPlay() { return true; }\n";
  cases.push_back({"set_rule flood: 30 x 250 KB",
                   WonWith(Hook::kTopLevel, compiles), [compiles](Ctx& c) {
                     return Pipeline(*c.t.winner,
                                     c.t.SetRuleMsg(compiles, "again"), 30, 30);
                   }});

  cases.push_back({"300 pipelined 1 MB frames", OwnTable, [](Ctx& c) {
                     const std::string head =
                         Msg("play", c.table, As("x1") + ",\"card_idx\":0");
                     const std::string frame =
                         head.substr(0, head.size() - 1) + ",\"pad\":\"" +
                         std::string(1000 * 1000, 'p') + "\"}";
                     return Pipeline(*c.attacker, frame, 300, 300);
                   }});
  cases.push_back({"message above 1 MiB", OwnTable, [](Ctx& c) {
                     const auto t0 = Clock::now();
                     c.attacker->Send(std::string(1024 * 1024 + 1, ' '));
                     (void)c.attacker->ws().Receive(10s);
                     auto code = c.attacker->ws().close_code();
                     return Outcome{Since(t0),
                                    code ? "close " + std::to_string(*code)
                                         : "no close frame"};
                   }});
  cases.push_back({"20,000 creates", OwnTable, [](Ctx& c) {
                     return Pipeline(*c.attacker, R"({"type":"create"})", 20000,
                                     500);
                   }});
  cases.push_back({"1 MB player name", OwnTable, [](Ctx& c) {
                     return Pipeline(
                         *c.attacker,
                         Msg("join", c.table,
                             As("x1") + ",\"player_name\":" +
                                 Quote(std::string(1000 * 1000, 'n'))),
                         20, 20);
                   }});
  cases.push_back(
      {"2000 re-joins", OwnTable, [](Ctx& c) {
         Outcome o =
             Pipeline(*c.attacker,
                      Msg("join", c.table, As("x1") + ",\"player_name\":\"X\""),
                      2000, 200);
         Client second(c.port);
         second.Join(c.table, "x2", "Y");
         second.NextUpdate();
         c.attacker->NextUpdate();
         o.result += c.attacker->ws().ExpectSilence(200ms)
                         ? "; one registration"
                         : "; registered more than once";
         return o;
       }});
  return cases;
}

struct Row {
  std::string name;
  Outcome outcome;
  Prober::Figures same, other;
  long rss_before_kb = 0, rss_after_kb = 0;
};

// The widths must match those in Header. Sizes are cut down to whole MB, and the flush shows each
// finished row even if a later case hangs.
void Print(const Row& r) {
  std::printf("%-30s %8.1f %8.1f %8.1f %8.1f %8.1f %7ld %7ld %7ld  %s\n",
              r.name.c_str(), r.outcome.held_ms, r.same.worst_ms, r.same.p99_ms,
              r.other.worst_ms, r.other.p99_ms, r.rss_before_kb / 1024,
              r.rss_after_kb / 1024,
              std::max(r.same.peak_rss_kb, r.other.peak_rss_kb) / 1024,
              r.outcome.result.substr(0, 90).c_str());
  std::fflush(stdout);
}

void Header() {
  std::printf("%-30s %8s %8s %8s %8s %8s %7s %7s %7s  %s\n", "case", "own ms",
              "same max", "same p99", "othr max", "othr p99", "RSS MB", "after",
              "peak", "ended in");
}

Row RunCase(Ctx& c, const Case& k) {
  Row r;
  r.name = k.name;
  k.setup(c);
  // Takes the id as hexadecimal modulo the shard count, so an id ending in a gives shard 2 of 4.
  // An empty id makes the parse throw.
  const int busy = ShardOf(c.table);
  Prober same(c.port, c.pid, [busy](int s) { return s == busy; });
  Prober other(c.port, c.pid, [busy](int s) { return s != busy; });
  // Read after both probers have created their tables, so those do not count as growth caused by
  // the attack.
  r.rss_before_kb = VmRssKb(c.pid);
  same.Start();
  other.Start();
  r.outcome = k.attack(c);
  r.same = same.Stop();
  r.other = other.Stop();
  r.rss_after_kb = VmRssKb(c.pid);
  // The clients are dropped only after the second memory reading, which therefore still includes
  // what their connections hold.
  c.attacker.reset();
  c.t = WonTable();
  return r;
}

// Many tables, then connections that open, join and close.
Row ClosesAfterManyTables(uint16_t port, pid_t pid) {
  Row r;
  r.name = "3000 closes after 50,000 tables";
  Client maker(port);
  std::vector<std::string> ids;
  for (int made = 0; made < 50000; made += 500) {
    for (int i = 0; i < 500; ++i) maker.Send(R"({"type":"create"})");
    for (int i = 0; i < 500; ++i) ids.push_back(S(maker.Next().at("game_id")));
  }
  Prober probe(port, pid, [](int) { return true; });
  r.rss_before_kb = VmRssKb(pid);
  probe.Start();
  const auto t0 = Clock::now();
  for (int i = 0; i < 3000; ++i) {
    Client passer(port);
    // The largest product is 2999 * 13 = 38,987, below the 50,000 ids, so every passer joins a
    // different table.
    passer.Join(ids[static_cast<size_t>(i) * 13 % ids.size()], "v", "Vic");
    passer.NextUpdate();
    passer.ws().Close();
  }
  r.outcome.held_ms = Since(t0);
  r.outcome.result = "3000 cycles in " +
                     std::to_string(static_cast<int>(r.outcome.held_ms)) +
                     " ms";
  // No shard is singled out here, so one prober fills both column groups.
  r.same = r.other = probe.Stop();
  r.rss_after_kb = VmRssKb(pid);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  const Env env = {{"ZELMO_RULES_THREADS", std::to_string(kHostileShards)}};
  Header();
  {
    std::optional<Server> server = StartServer(env);
    if (!server) return 1;
    Ctx c;
    c.port = server->port;
    c.pid = server->child->pid();
    c.server = server->child.get();
    for (const Case& k : Catalogue()) {
      if (only && k.name.find(only) == std::string::npos) continue;
      Print(RunCase(c, k));
    }
  }
  if (!only || std::strstr("3000 closes after 50,000 tables", only)) {
    Env more = env;
    more.emplace_back("ZELMO_MAX_WAITING_TABLES", "100000");
    more.emplace_back("ZELMO_MAX_TABLES_PER_ADDR", "0");
    more.emplace_back("ZELMO_TABLES_PER_MINUTE_PER_ADDR", "0");
    std::optional<Server> server = StartServer(more);
    if (!server) return 1;
    Print(ClosesAfterManyTables(server->port, server->child->pid()));
  }
  return 0;
}
