// The helpers other tests rely on: if these lie, every e2e verdict lies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/ports.h"

namespace zelmo::testutil {
namespace {

// The shell writes to stderr and exits with 3, so one run shows that the status, the variable and
// the working directory all came through.
TEST(ChildProcessTest, ReportsExitStatusStderrEnvAndDirectory) {
  auto dir = std::filesystem::temp_directory_path();
  auto child = ChildProcess::Start(
      {.program = "/bin/sh",
       .args = {"-c", "echo \"$ZELMO_T:$(pwd)\" >&2; exit 3"},
       .env_set = {{"ZELMO_T", "set"}},
       .working_dir = dir.string()});
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ((*child)->WaitExit(5s), 3);
  EXPECT_TRUE((*child)->WaitForStderr("set:" + dir.string(), 5s))
      << "stderr: " << (*child)->Stderr();
}

TEST(ChildProcessTest, StderrRightAfterExitHoldsAllOutput) {
  // The last lines are written just before the exit; the reader thread may
  // not have them when waitpid reports it. Repeated, because a miss depends
  // on scheduling.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    auto child = ChildProcess::Start(
        {.program = "/bin/sh",
         .args = {"-c",
                  "head -c 100000 /dev/zero | tr '\\0' x >&2; "
                  "echo last >&2; exit 1"}});
    ASSERT_TRUE(child.ok());
    ASSERT_EQ((*child)->WaitExit(10s), 1);
    std::string err = (*child)->Stderr();
    // 100000 x characters plus the 5 bytes of "last" and its newline; an exact size shows lost and
    // doubled output alike.
    EXPECT_EQ(err.size(), 100005u);
    EXPECT_TRUE(err.ends_with("xlast\n"))
        << err.substr(err.size() < 20 ? 0 : err.size() - 20);
  }
}

// $$ is the shell's own pid, so it kills itself with signal 9 and the expected value is 137.
TEST(ChildProcessTest, SignalDeathIsReportedAs128PlusSignal) {
  auto child =
      ChildProcess::Start({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->WaitExit(5s), 128 + 9);
}

TEST(ChildProcessTest, StillRunningIsNulloptAndDestructorKills) {
  auto child = ChildProcess::Start({.program = "/bin/sleep", .args = {"100"}});
  ASSERT_TRUE(child.ok());
  // 50 ms is far less than the 100 s sleep, so the wait must run out and give no status.
  EXPECT_EQ((*child)->WaitExit(50ms), std::nullopt);
  // Leaving scope must not hang on the sleeping program.
}

// The failed exec has to come back from Start as an error carrying the system's text, not as a
// child that exits.
TEST(ChildProcessTest, MissingProgramFailsToStart) {
  auto child = ChildProcess::Start({.program = "/nonexistent/zelmo-prog"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(),
            "exec /nonexistent/zelmo-prog: No such file or directory");
}

TEST(PortsTest, FreePortIsFreeUntilSomeoneListens) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(PortIsFree(port));
  EXPECT_FALSE(WaitForPort(port, 50ms));
  auto child = ChildProcess::Start(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "import socket,sys,time\n"
                "s=socket.socket(); s.bind(('127.0.0.1'," +
                    std::to_string(port) +
                    ")); s.listen(); sys.stderr.write('up\\n'); "
                    "sys.stderr.flush(); time.sleep(60)"}});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->WaitForStderr("up", 10s)) << (*child)->Stderr();
  EXPECT_TRUE(WaitForPort(port, 5s));
  EXPECT_FALSE(PortIsFree(port));
  // The listener is the child's, and nobody else's.
  EXPECT_TRUE(WaitForListener((*child)->pid(), port, 5s));
  EXPECT_FALSE(WaitForListener(getpid(), port, 50ms));
}

}  // namespace
}  // namespace zelmo::testutil
