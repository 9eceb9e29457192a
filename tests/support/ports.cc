/*
 * Finds and probes TCP ports with short-lived IPv4 sockets, and ties a listening port to a process
 * through Linux's /proc. The socket probes build their address with one helper and hold the
 * descriptor in an owning wrapper, so every return path closes it. The process check joins two
 * tables: the kernel's socket lists give the inodes listening on a port, and the process's
 * descriptor links show whether it holds one of them. Both waiting functions poll every 10 ms and
 * test the deadline only after an attempt, so even a zero timeout gets one try.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelmo::testutil {
namespace {

// Owns one socket descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Address(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

uint16_t FreePort() {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Address(INADDR_LOOPBACK, 0);
  if (s.get() < 0 ||
      bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return 0;
  // Binding to port 0 made the kernel pick a port; getsockname writes that choice back into a,
  // still in network byte order.
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool PortIsFree(uint16_t port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  int one = 1;
  // Without this, old connections lingering in TIME_WAIT could make the port look taken.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(INADDR_ANY, port);
  return bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         listen(s.get(), 1) == 0;
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // Each attempt uses a new socket, since one whose connect failed can't portably be reused;
      // the inner scope closes it before the sleep.
      Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a = Address(INADDR_LOOPBACK, port);
      if (s.get() >= 0 &&
          connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// The inodes of the listening sockets on port, from the kernel's tables.
std::set<std::string> ListenerInodes(uint16_t port) {
  std::set<std::string> inodes;
  char want[8];
  // The tables print ports as four upper-case hex digits, so 8080 must be sought as "1F90".
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout
      // inode ...
      std::istringstream f(line);
      std::string sl, local, remote, st, txrx, trtm, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> txrx >> trtm >> retr >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN; connections that merely use the port as their local end are skipped.
      if (st == "0A" && colon != std::string::npos &&
          local.substr(colon + 1) == want)
        inodes.insert(inode);
    }
  }
  return inodes;
}

bool HoldsSocket(int pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // With ec, a process that is already gone yields an empty listing, hence false, instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec);
    // A descriptor may be closed between the listing and this read, so a failed read just moves
    // on.
    if (lec || target.rfind("socket:[", 0) != 0) continue;
    // Strips the 8-character prefix and the closing bracket: "socket:[12345]" has 14 characters,
    // leaving 5, "12345".
    if (inodes.count(target.substr(8, target.size() - 9)) != 0) return true;
  }
  return false;
}

}  // namespace

bool WaitForListener(int pid, uint16_t port,
                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (HoldsSocket(pid, ListenerInodes(port))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelmo::testutil
