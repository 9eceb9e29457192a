/*
 * Runs a small HTTP server on a loopback socket for tests. The constructor opens the listener and
 * starts AcceptLoop, which hands each accepted connection to its own thread running Serve. Serve
 * reads one request, records it, waits if holding is on, then writes one answer and closes the
 * connection. The test sets answers and reads records through members that share mu_ with Serve,
 * while two eventfds wake threads blocked in poll. The destructor signals stop_fd_ first and
 * closes the descriptors only after the threads have been joined.
 */
#include "support/fake_chat_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/json_read.h"

namespace zelmo::testutil {
namespace {

// Nothing reads the eventfds back, so one write leaves a descriptor readable for every thread that
// polls it, now or later.
void Signal(int efd) {
  uint64_t one = 1;
  (void)!write(efd, &one, sizeof one);
}

// Waits until fd is readable. False when `wake` fired first.
bool WaitReadable(int fd, int wake) {
  // poll has no timeout here, so the wait ends only through one of the two descriptors; a failed
  // poll, such as one interrupted by a signal, is retried. wake is checked first and wins when
  // both are ready.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = poll(p, 2, -1);
    if (n < 0) continue;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
    // test process.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

FakeChatService::FakeChatService() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();  // no loopback: nothing in these tests can run
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = eventfd(0, 0);
  release_fd_ = eventfd(0, 0);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeChatService::~FakeChatService() {
  Signal(stop_fd_);
  // Joining the accept thread first means that no connection thread can be added after the swap.
  // The joins below run without mu_, because a Serve that is finishing may still need that lock.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(conn_threads_);
  }
  for (std::thread& t : threads) t.join();
  close(listen_fd_);
  close(stop_fd_);
  close(release_fd_);
}

std::string FakeChatService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) +
         "/api/v1/chat/completions";
}

void FakeChatService::Answer(int status, std::string body,
                             std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void FakeChatService::AnswerWhenBodyHas(std::string needle, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  by_needle_.emplace_back(std::move(needle), std::move(body));
}

void FakeChatService::AnswerThenStall(int status, std::string partial_body,
                                      size_t declared_length) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(partial_body);
  declared_length_ = declared_length;
  stall_ = true;
}

void FakeChatService::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void FakeChatService::Release() { Signal(release_fd_); }

int FakeChatService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

RecordedRequest FakeChatService::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

void FakeChatService::WaitForRequests(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ >= n; });
}

void FakeChatService::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listen_fd_, stop_fd_)) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeChatService::Serve(int fd) {
  std::string in;
  char buf[16384];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  RecordedRequest req;
  // Read the request head, then exactly Content-Length bytes of body.
  for (;;) {
    // The 4 is the length of the blank line that ends the head: a head of 100 bytes with
    // Content-Length 20 needs 124 bytes in all.
    if (header_end != std::string::npos &&
        in.size() >= header_end + 4 + content_length)
      break;
    if (!WaitReadable(fd, stop_fd_)) {
      close(fd);
      return;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string_view head(in.data(), header_end);
      size_t eol = head.find("\r\n");
      // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the path is 2 characters from index
      // 5.
      std::string_view start = head.substr(0, eol);
      size_t sp1 = start.find(' ');
      size_t sp2 = start.find(' ', sp1 + 1);
      req.method = std::string(start.substr(0, sp1));
      req.path = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
      // eol is the line end before the header being read. The head stops short of the final blank
      // line, so the last header has no line end after it and is taken to the end.
      while (eol != std::string_view::npos) {
        size_t next = head.find("\r\n", eol + 2);
        std::string_view line = head.substr(
            eol + 2, next == std::string_view::npos ? std::string_view::npos
                                                    : next - eol - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          req.headers.emplace_back(Trim(line.substr(0, colon)),
                                   Trim(line.substr(colon + 1)));
        }
        eol = next;
      }
      std::string cl = req.Header("Content-Length");
      content_length = cl.empty() ? 0 : std::stoul(cl);
    }
  }
  req.body = in.substr(header_end + 4, content_length);
  const std::string request_body = req.body;

  bool hold;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Record and count change under one lock, so a test that returns from WaitForRequests finds
    // the request in last(), even while its answer is held.
    last_ = std::move(req);
    ++count_;
    hold = hold_;
  }
  cv_.notify_all();

  if (hold) {
    // Stay silent until released, the client gives up, or the end.
    pollfd p[3] = {
        {fd, POLLIN, 0}, {release_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (poll(p, 3, -1) < 0) continue;
      if (p[1].revents) break;
      if (p[0].revents || p[2].revents) {
        close(fd);
        return;
      }
    }
  }

  std::string out;
  bool stall;
  {
    // The answer is looked up only now, so one set during a hold applies to the held request.
    std::lock_guard<std::mutex> lock(mu_);
    stall = stall_;
    int status = status_;
    const std::string* body = &body_;
    for (const auto& [needle, answer] : by_needle_) {
      if (request_body.find(needle) != std::string::npos) {
        status = 200;
        body = &answer;
        stall = false;
        break;
      }
    }
    // With 10 bytes of body and a declared length of 100, a stalled client is left waiting for 90
    // more.
    size_t length = stall ? declared_length_ : body->size();
    out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
          "\r\nContent-Type: " + content_type_ +
          "\r\nContent-Length: " + std::to_string(length) +
          "\r\nConnection: close\r\n\r\n" + *body;
  }
  WriteAll(fd, out);
  if (stall) {
    // Readable only once the client closes (or the service ends).
    WaitReadable(fd, stop_fd_);
    close(fd);
    return;
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace zelmo::testutil
