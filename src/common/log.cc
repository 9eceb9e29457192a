/*
 * Offers a line to the calling thread's innermost redirect first, and otherwise stamps it and
 * writes it to stderr. Redirects form a per-thread stack linked through outer_, so they must be
 * destroyed in reverse order of creation.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace zelmo {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

thread_local ScopedLogRedirect* redirect = nullptr;

}  // namespace

ScopedLogRedirect::ScopedLogRedirect(std::function<bool(std::string_view)> sink)
    : sink_(std::move(sink)), outer_(redirect) {
  redirect = this;
}

ScopedLogRedirect::~ScopedLogRedirect() { redirect = outer_; }

void LogLine(std::string_view line) {
  if (ScopedLogRedirect* r = redirect) {
    redirect = r->outer_;  // a sink that logs reaches the outer one
    bool taken = r->sink_(line);
    redirect = r;
    if (taken) return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out.append(line);
  // The stamp comes first, so back() has a character to read even when line is empty.
  if (out.back() != '\n') out.push_back('\n');
  // One fwrite per line under a mutex keeps lines from interleaving.
  std::lock_guard<std::mutex> lock(LogMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogFatal(std::string_view line) {
  redirect = nullptr;
  LogLine(line);
  // _Exit runs no destructors or atexit handlers; LogLine has already flushed the message.
  std::_Exit(1);
}

}  // namespace zelmo
