#pragma once
// Captures this process's standard error (fd 2) while in scope, for tests
// that check log lines written by in-process code on other threads.
//
// Thread-safety: Text()/WaitFor() from any thread; the text is guarded by
// a mutex. Only one capture may be active at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zelmo::testutil {

class StderrCapture {
 public:
  StderrCapture();   // redirects fd 2 into a pipe
  ~StderrCapture();  // restores fd 2 (unless Finish() did)
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What has arrived so far; a line just written may still be on its way.
  std::string Text() const;
  // True once the captured text contains needle, false at the deadline.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds timeout) const;
  // Restores fd 2 and returns everything written while captured. Owning
  // thread only; later calls return the same text.
  std::string Finish();

 private:
  int saved_fd_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;  // guarded by mu_
};

// Everything written to standard error while f runs.
template <typename F>
std::string StderrOf(F&& f) {
  StderrCapture capture;
  f();
  return capture.Finish();
}

}  // namespace zelmo::testutil
