#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zelmo::testutil {
namespace {

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> BuildEnv(const ChildSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : spec.env_unset) drop = drop || name == u;
    for (const auto& [k, v] : spec.env_set) drop = drop || name == k;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const ChildSpec& spec) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<std::string> argv_s = {spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_s = BuildEnv(spec);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  const char* dir =
      spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();

  int err_pipe[2];
  int exec_pipe[2];  // reports a failed chdir/exec; closed by a good exec
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    return Error(std::strerror(errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]})
      close(fd);
    return Error(std::strerror(e));
  }
  if (pid == 0) {
    dup2(err_pipe[1], STDERR_FILENO);  // dup2 clears FD_CLOEXEC
    if (dir == nullptr || chdir(dir) == 0)
      execve(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t n = write(exec_pipe[1], &e, sizeof e);
    (void)n;
    _exit(127);
  }
  close(err_pipe[1]);
  close(exec_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (n > 0) {
    close(err_pipe[0]);
    int status;
    waitpid(pid, &status, 0);
    return Error("exec " + spec.program + ": " + std::strerror(child_errno));
  }
  return std::make_unique<ChildProcess>(Token{}, pid, err_pipe[0]);
}

ChildProcess::ChildProcess(Token, pid_t pid, int stderr_fd)
    : pid_(pid), stderr_fd_(stderr_fd) {
  reader_ = std::thread([this] { ReadLoop(); });
}

ChildProcess::~ChildProcess() {
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipe reaches end of file once the program (and anything that
  // inherited its stderr) is gone.
  reader_.join();
  close(stderr_fd_);
}

void ChildProcess::ReadLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    stderr_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = DecodeStatus(status);
      DrainStderr();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::DrainStderr() {
  // The program is gone, but the reader may not have read its last writes
  // yet; callers read Stderr() right after WaitExit() and must see them.
  // The pipe stays open only while something the program started still
  // holds its stderr, so the wait is bounded for that case.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, kDrainTimeout, [&] { return eof_; });
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

bool ChildProcess::WaitForStderr(std::string_view needle,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return stderr_.find(needle) != std::string::npos || eof_;
  }) && stderr_.find(needle) != std::string::npos;
}

}  // namespace zelmo::testutil
