// The basic server always listens on port 8080, which anything else on the
// machine may hold (another checkout's tests, a developer's server). So
// these tests first move into a network of their own, with only a loopback
// device, where 8080 is theirs; the servers they start inherit it. Where
// the kernel refuses an unprivileged user namespace they run on the
// machine's own network, and the test's check that 8080 is free says why
// one would fail.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Brings "lo" up: a new network's loopback starts down.
bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Must run before any thread exists: the kernel gives a new user
// namespace only to a single-threaded process.
void EnterOwnNetwork() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "basic_e2e_test: no network of its own (unshare: %s); "
                 "port 8080 is the machine's\n",
                 std::strerror(errno));
    return;
  }
  // The same ids inside, so that files keep their owners.
  const bool mapped =
      WriteProcFile("/proc/self/setgroups", "deny") &&
      WriteProcFile("/proc/self/uid_map",
                    std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
      WriteProcFile("/proc/self/gid_map",
                    std::to_string(gid) + " " + std::to_string(gid) + " 1");
  // Past the unshare there is no way back to the machine's network: a
  // network without a loopback would fail every test, so stop here.
  if (!mapped || !LoopbackUp()) {
    std::fprintf(stderr,
                 "basic_e2e_test: in a network of its own, but its loopback "
                 "cannot be brought up (%s)\n",
                 std::strerror(errno));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  EnterOwnNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
