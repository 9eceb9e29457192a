/*
 * Swaps fd 2 for the write end of a pipe, while a reader thread moves what arrives into text_ and
 * wakes WaitFor. Finish undoes the swap, lets the reader drain the pipe and joins it.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zelmo::testutil {

StderrCapture::StderrCapture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(stderr);
  // The copy is numbered 3 or higher, clear of the standard descriptors.
  saved_fd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(fds[1], STDERR_FILENO);
  // This extra write end must go, or restoring fd 2 would not bring the reader its end of file.
  close(fds[1]);
  read_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  if (saved_fd_ >= 0) {
    std::fflush(stderr);
    // Putting the old stderr back drops the last writer of the pipe, so the
    // reader sees end of file.
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    // Makes later calls, the destructor's included, skip the restore.
    saved_fd_ = -1;
    reader_.join();
    close(read_fd_);
    read_fd_ = -1;
  }
  return Text();
}

std::string StderrCapture::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

bool StderrCapture::WaitFor(std::string_view needle,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return text_.find(needle) != std::string::npos; });
}

}  // namespace zelmo::testutil
