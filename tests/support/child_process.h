#pragma once
// A program started for a test and killed when the test is done.
//
// Thread-safety: Stderr()/WaitForStderr() may be called from any thread
// (the captured text is guarded by a mutex); WaitExit() and the destructor
// belong to the owning thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zelmo::testutil {

using namespace std::chrono_literals;

struct ChildSpec {
  std::string program;                 // path of the executable
  std::vector<std::string> args = {};  // arguments after argv[0]
  // Environment: the test's own, with these set (or replaced) ...
  std::vector<std::pair<std::string, std::string>> env_set = {};
  // ... and these removed.
  std::vector<std::string> env_unset = {};
  std::string working_dir = {};  // empty: the test's own
};

class ChildProcess {
 public:
  // Starts the program with its stderr captured; stdout is inherited.
  // Fails with "exec <program>: <errno text>" when it cannot be started.
  static Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& spec);

  // Kills the program (SIGKILL) if it still runs and reaps it.
  struct Token {};  // lets only Start() construct
  ChildProcess(Token, pid_t pid, int stderr_fd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the program exits or the deadline passes. Returns the exit
  // status (0-255), or 128 + signal number when it was killed by a signal;
  // nullopt when it still runs at the deadline. Once it has exited, all its
  // stderr has been read (up to kDrainTimeout more when a process it started
  // keeps the pipe open), so Stderr() afterwards holds the full output.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // Everything the program wrote to stderr so far.
  std::string Stderr() const;
  // Waits until the captured stderr contains needle (true) or the deadline
  // passes or stderr is closed without it (false).
  bool WaitForStderr(std::string_view needle,
                     std::chrono::milliseconds timeout) const;

 private:
  static constexpr std::chrono::seconds kDrainTimeout{5};

  void ReadLoop();
  void DrainStderr();

  pid_t pid_;
  int stderr_fd_;
  std::optional<int> exit_status_;  // owning thread only
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stderr_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
};

}  // namespace zelmo::testutil
