#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "common/mutex.h"
#include "common/thread_name.h"

namespace zelmo {
namespace {

std::string Repeated(int64_t n) {
  return "(repeated " + std::to_string(n) + (n == 1 ? " time)" : " times)");
}

// The process's log: the filter and the output under one mutex, so lines
// never interleave and a count always follows the line it counts. A thread
// of its own ("log") writes the counts that fall due while nothing else is
// logged; it starts with the first repeat left out.
class Log {
 public:
  static Log& Get() {
    // Never destroyed: threads may log while the process exits.
    static Log* log = new Log();
    return *log;
  }

  void Line(std::string_view line) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    std::vector<std::string> out = filter_.Offer(line, SystemClock().Now());
    for (const std::string& l : out) Write(l);
    if (out.empty()) StartFlusher();
  }

  void SetWindow(std::chrono::milliseconds window) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (auto count = filter_.Take()) Write(*count);
    filter_ = RepeatFilter(window);
  }

  void Flush() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (auto count = filter_.Take()) Write(*count);
  }

 private:
  Log() = default;

  void Write(std::string_view line) REQUIRES(mu_) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out = stamp;
    out.append(line);
    if (out.back() != '\n') out.push_back('\n');
    // One fwrite per line keeps lines whole.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }

  void StartFlusher() REQUIRES(mu_) {
    if (flusher_started_) {
      cv_.Signal();
      return;
    }
    flusher_started_ = true;
    std::thread([this] {
      SetCurrentThreadName("log");
      MutexLock lock(&mu_);
      for (;;) {
        std::optional<Clock::time_point> due = filter_.NextDue();
        if (!due) {
          cv_.Wait(&mu_);
          continue;
        }
        (void)cv_.WaitUntil(&mu_, *due);
        if (auto count = filter_.Due(SystemClock().Now())) Write(*count);
      }
    }).detach();
  }

  Mutex mu_;
  CondVar cv_;
  RepeatFilter filter_ GUARDED_BY(mu_){Clock::duration::zero()};
  bool flusher_started_ GUARDED_BY(mu_) = false;
};

thread_local ScopedLogRedirect* redirect = nullptr;

}  // namespace

std::vector<std::string> RepeatFilter::Offer(std::string_view line,
                                             Clock::time_point now) {
  if (line == last_ && now - lastAt_ < window_) {
    if (repeats_++ == 0) firstRepeatAt_ = now;
    lastAt_ = now;
    return {};
  }
  std::vector<std::string> out;
  if (auto count = Take()) out.push_back(std::move(*count));
  out.emplace_back(line);
  last_ = std::string(line);
  lastAt_ = now;
  return out;
}

std::optional<Clock::time_point> RepeatFilter::NextDue() const {
  if (repeats_ == 0) return std::nullopt;
  return firstRepeatAt_ + window_;
}

std::optional<std::string> RepeatFilter::Due(Clock::time_point now) {
  std::optional<Clock::time_point> due = NextDue();
  if (!due || now < *due) return std::nullopt;
  return Take();
}

std::optional<std::string> RepeatFilter::Take() {
  if (repeats_ == 0) return std::nullopt;
  return Repeated(std::exchange(repeats_, 0));
}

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
  Log::Get().Line(line);
}

void SetLogRepeatWindow(std::chrono::milliseconds window) {
  Log::Get().SetWindow(window);
}

void FlushLog() { Log::Get().Flush(); }

void LogFatal(std::string_view line) {
  redirect = nullptr;
  LogLine(line);
  FlushLog();
  std::_Exit(1);
}

}  // namespace zelmo
