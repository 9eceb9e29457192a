// zelmo as a service: bad settings stop it before it listens, with a line
// naming the setting; the settings in force are logged once, without the
// key; --help and --version print and exit; SIGHUP is ignored; a closed
// stderr does not kill it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/settings.h"
#include "e2e/zelmo/zelmo_e2e_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace zelmo_e2e;

// zelmo started with its stdout and stderr on pipes this test holds, so
// that it can read them apart and close the reading end of stderr.
class PipedZelmo {
 public:
  PipedZelmo(std::vector<std::string> args, Env env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    // Everything exec needs is built before fork: the child only
    // redirects, changes directory and execs.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = name == "APP_PORT" || name == "OPENROUTER_API_KEY";
      for (const auto& [k, v] : env) replaced = replaced || name == k;
      if (!replaced) envText.emplace_back(entry);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kBinary;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(ZELMO_SOURCE_DIR) != 0) _exit(127);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~PipedZelmo() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseStderr();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  // Reads stderr until it holds needle (true) or the deadline passes.
  bool ReadStderrUntil(std::string_view needle,
                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stderr_.find(needle) == std::string::npos) {
      if (!ReadSome(err_, stderr_, deadline)) return false;
    }
    return true;
  }
  // From now on nobody reads zelmo's stderr: its writes fail with EPIPE.
  void CloseStderr() {
    if (err_ >= 0) close(err_);
    err_ = -1;
  }
  // All of stdout, once the program has closed it.
  std::string Stdout(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (ReadSome(out_, text, deadline)) {
    }
    return text;
  }
  std::string Stderr(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadSome(err_, stderr_, deadline)) {
    }
    return stderr_;
  }
  // Exit status, 128 + signal when killed; nullopt while it runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

 private:
  // One read into text; false at end of file, on error or at the deadline.
  static bool ReadSome(int fd, std::string& text,
                       std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The fault: a mistyped value used to be replaced by the default without a
// word, so the operator believed a setting that was not in force.
TEST(ServiceSettingsTest, BadValuesStopTheProgramBeforeItListens) {
  struct Row {
    const char* what;
    Env env;
    std::vector<std::string> messages;
  };
  const std::string kMs = " must be a whole number of milliseconds from ";
  const Row kRows[] = {
      {"letters for a number",
       {{"ZELMO_WS_PING_MS", "abc"}},
       {"ZELMO_WS_PING_MS" + kMs + "0 to 3600000, not \"abc\""}},
      {"a unit the form does not have",
       {{"ZELMO_LLM_TIMEOUT_MS", "30s"}},
       {"ZELMO_LLM_TIMEOUT_MS" + kMs + "1 to 600000, not \"30s\""}},
      {"a byte suffix it does not know",
       {{"ZELMO_SCRIPT_CALL_MEMORY", "4MB"}},
       {"ZELMO_SCRIPT_CALL_MEMORY must be a whole number of bytes from 65536 "
        "to 1073741824, optionally followed by K, M or G, not \"4MB\""}},
      {"0 where it means nothing",
       {{"ZELMO_RULES_THREADS", "0"}},
       {"ZELMO_RULES_THREADS must be a whole number from 1 to 16, not "
        "\"0\""}},
      {"a negative count",
       {{"ZELMO_MAX_CONNS_PER_ADDR", "-1"}},
       {"ZELMO_MAX_CONNS_PER_ADDR must be a whole number from 0 to 1000000, "
        "not \"-1\""}},
      {"not a web address",
       {{"OPENROUTER_URL", "openrouter.ai/api"}},
       {"OPENROUTER_URL must be an http:// or https:// address, not "
        "\"openrouter.ai/api\""}},
      {"a host name where an address belongs",
       {{"ZELMO_LISTEN", "localhost"}},
       {"ZELMO_LISTEN must be an IPv4 or IPv6 address such as 127.0.0.1 or "
        "::1, not \"localhost\""}},
      {"a key that cannot go in a header, not shown",
       {{"OPENROUTER_API_KEY", "sk-e2e\nhidden"}},
       {"OPENROUTER_API_KEY must be text without control characters (the "
        "value is not shown)"}},
      {"every bad value at once",
       {{"ZELMO_WS_PING_MS", "1s"}, {"ZELMO_BOT_DELAY_MS", "fast"}},
       {"ZELMO_BOT_DELAY_MS" + kMs + "0 to 3600000, not \"fast\"",
        "ZELMO_WS_PING_MS" + kMs + "0 to 3600000, not \"1s\""}},
      // Valid alone, not together.
      {"dead time below the ping interval",
       {{"ZELMO_WS_PING_MS", "2000"}, {"ZELMO_WS_DEAD_MS", "1500"}},
       {"ZELMO_WS_DEAD_MS must be more than ZELMO_WS_PING_MS=2000, or 0 "
        "(never), not \"1500\""}},
      {"dead time below the default ping interval",
       {{"ZELMO_WS_DEAD_MS", "10000"}},
       {"ZELMO_WS_DEAD_MS must be more than ZELMO_WS_PING_MS=15000, or 0 "
        "(never), not \"10000\""}},
      {"instance number past the count",
       {{"ZELMO_INSTANCES", "2"}, {"ZELMO_INSTANCE", "2"}},
       {"ZELMO_INSTANCE must be a whole number from 0 to 1 (below "
        "ZELMO_INSTANCES=2), not \"2\""}},
  };
  // A store named alongside: the program stops before it opens one.
  zt::TempDir dir;
  const std::filesystem::path db = dir.path() / "never.db";
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.what);
    const uint16_t port = zt::FreePort();
    Env env = r.env;
    env.emplace_back("PORT", std::to_string(port));
    env.emplace_back("ZELMO_DB", db.string());
    auto child = zt::ChildProcess::Start(Spec(env));
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_EQ((*child)->WaitExit(10s), 1);
    const std::string log = (*child)->Stderr();
    for (const std::string& m : r.messages) {
      EXPECT_NE(log.find(m + "\n"), std::string::npos) << m << "\n" << log;
    }
    EXPECT_EQ(Occurrences(log, "\n"), r.messages.size()) << log;
    EXPECT_EQ(log.find("Server starting"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(db));
  }
}

TEST(ServiceSettingsTest, AcceptedFormsStartAndTheLineShowsThemOnce) {
  const uint16_t port = zt::FreePort();
  auto child = zt::ChildProcess::Start(Spec({
      {"PORT", std::to_string(port)},
      {"OPENROUTER_API_KEY", "sk-e2e-very-secret"},
      {"OPENROUTER_URL", "http://user:pa55@127.0.0.1:9/v1?key=q-secret"},
      {"ZELMO_SCRIPT_CALL_MEMORY", "8M"},
      {"ZELMO_SHUTDOWN_GRACE_MS", "0"},
      {"ZELMO_MAX_CONNS_PER_ADDR", "0"},
      {"ZELMO_WS_PING_MS", "0"},
      {"ZELMO_WS_DEAD_MS", "500"},
      {"ZELMO_PLAYTEST_WALL_MS", ""},  // empty: the default
      {"ZELMO_WS_PING_INTERVAL_MS", "1"},
  }));
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE(zt::WaitForPort(port, 10s)) << (*child)->Stderr();
  ASSERT_TRUE(zt::HttpGet(port, "/api/script").ok());
  kill((*child)->pid(), SIGHUP);  // a HUP logs no second settings line
  ASSERT_TRUE((*child)->WaitForStderr("SIGHUP ignored", 10s));
  kill((*child)->pid(), SIGTERM);
  EXPECT_EQ((*child)->WaitExit(10s), 0);

  const std::string log = (*child)->Stderr();
  EXPECT_EQ(Occurrences(log, " settings: "), 1u) << log;
  const size_t at = log.find(" settings: ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  for (std::string_view part : {
           " OPENROUTER_API_KEY=set ",
           " OPENROUTER_URL=http://***@127.0.0.1:9/v1?*** ",
           " ZELMO_SCRIPT_CALL_MEMORY=8388608 ",
           " ZELMO_SHUTDOWN_GRACE_MS=0 ",
           " ZELMO_PLAYTEST_WALL_MS=5000 ",
           " PORT=",
       }) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  for (std::string_view secret : {"sk-e2e", "pa55", "q-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  // A misspelt name is not silently dropped.
  EXPECT_NE(
      log.find("ZELMO_WS_PING_INTERVAL_MS: not a setting of zelmo, ignored\n"),
      std::string::npos)
      << log;
  // The settings come first: nothing was started before they were judged.
  EXPECT_LT(at, log.find("Server starting on"));
}

TEST(ServiceCommandLineTest, HelpAndVersionPrintAndExitWithoutServing) {
  const uint16_t port = zt::FreePort();
  {
    PipedZelmo z({"--version"}, {{"PORT", std::to_string(port)}});
    const std::string out = z.Stdout(10s);
    EXPECT_EQ(z.WaitExit(10s), 0);
    EXPECT_EQ(out.rfind("zelmo ", 0), 0u) << out;
    EXPECT_EQ(Occurrences(out, "\n"), 1u) << out;
    EXPECT_EQ(z.Stderr(1s), "");
  }
  {
    // A bad setting does not stop --help: it is how one finds the form.
    PipedZelmo z({"--help"},
                 {{"PORT", std::to_string(port)}, {"ZELMO_WS_PING_MS", "x"}});
    const std::string out = z.Stdout(10s);
    EXPECT_EQ(z.WaitExit(10s), 0);
    EXPECT_EQ(out.rfind("Usage: zelmo", 0), 0u) << out;
    for (const zelmo::settings::Setting& s : zelmo::settings::All()) {
      EXPECT_NE(out.find("\n  " + std::string(s.name) + "\n"),
                std::string::npos)
          << s.name << " missing from --help";
    }
    EXPECT_NE(out.find("a whole number of milliseconds from 0 to 3600000; "
                       "default 15000; 0: no pings"),
              std::string::npos)
        << out;
    EXPECT_EQ(z.Stderr(1s), "");
  }
  EXPECT_TRUE(zt::PortIsFree(port)) << "nothing listened meanwhile";
}

TEST(ServiceCommandLineTest, AnUnknownArgumentExitsTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--port=8080"},
        std::vector<std::string>{"--help", "extra"}}) {
    PipedZelmo z(args, {{"PORT", std::to_string(zt::FreePort())}});
    EXPECT_EQ(z.WaitExit(10s), 2);
    EXPECT_EQ(z.Stderr(1s),
              "zelmo: unknown argument \"" + args.back() +
                  "\"; zelmo --help lists the arguments and settings\n");
    EXPECT_EQ(z.Stdout(1s), "");
  }
}

// The fault: SIGHUP (a closed terminal, a log rotation's "reload") ended
// the process at once, dropping every table's connections.
TEST(ServiceSignalsTest, HangUpIsLoggedAndIgnored) {
  std::optional<Server> s = StartServer();
  ASSERT_TRUE(s.has_value());
  Client a(s->port);
  const std::string id = a.Create();
  ASSERT_FALSE(id.empty());
  kill(s->child->pid(), SIGHUP);
  ASSERT_TRUE(s->child->WaitForStderr(
      "SIGHUP ignored: settings are read only at start; SIGTERM stops\n", 10s))
      << s->child->Stderr();
  // The same connection goes on.
  a.Join(id, "p1", "Ann");
  EXPECT_EQ(a.NextUpdate().at("players").as_array().size(), 1u);
  EXPECT_EQ(s->child->WaitExit(0ms), std::nullopt);
  kill(s->child->pid(), SIGTERM);
  EXPECT_EQ(s->child->WaitExit(10s), 0) << s->child->Stderr();
}

// The fault: with stderr a pipe whose reader had gone (a closed terminal,
// a log collector restarted), the next log line killed zelmo with SIGPIPE.
TEST(ServiceSignalsTest, ClosedStderrKeepsItServing) {
  const uint16_t port = zt::FreePort();
  PipedZelmo z({}, {{"PORT", std::to_string(port)}});
  ASSERT_TRUE(z.ReadStderrUntil("Server starting on", 10s));
  ASSERT_TRUE(zt::WaitForPort(port, 10s));
  z.CloseStderr();
  // Each GET of /ws without an upgrade logs a "ws upgrade:" line.
  for (int i = 0; i < 20; ++i) {
    auto reply = zt::HttpGet(port, "/ws");
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().message();
    EXPECT_GE(reply->status, 400);
  }
  EXPECT_EQ(z.WaitExit(100ms), std::nullopt) << "zelmo ended";
  Client a(port);
  EXPECT_FALSE(a.Create().empty());
  // The stop logs too, and still ends in order.
  kill(z.pid(), SIGTERM);
  EXPECT_EQ(z.WaitExit(10s), 0);
}

// ps, top and gdb show what each thread is; the main thread keeps the
// program's name, which pgrep and service managers look for.
TEST(ServiceThreadsTest, MainAndServingThreadsAreNamed) {
  std::optional<Server> s = StartServer();
  ASSERT_TRUE(s.has_value());
  const std::string proc = "/proc/" + std::to_string(s->child->pid());
  auto comm = [](const std::string& path) {
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
  };
  EXPECT_EQ(comm(proc + "/comm"), "zelmo");
  // The port accepts once bound, a moment before the serving thread runs.
  auto serving = [&] {
    for (const auto& t : std::filesystem::directory_iterator(proc + "/task"))
      if (comm(t.path().string() + "/comm") == "serve") return true;
    return false;
  };
  bool named = false;
  for (int i = 0; i < 500 && !named; ++i) {
    named = serving();
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named) << "no thread named \"serve\"";
}

}  // namespace
