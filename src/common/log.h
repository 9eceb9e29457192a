#pragma once
// One line per event on standard error, prefixed with the local date and
// time as "2006/01/02 15:04:05 ". Safe to call from any thread.

#include <functional>
#include <string_view>

namespace zelmo {

void LogLine(std::string_view line);

// While alive, every line LogLine gets on this thread is first offered to
// `sink`; a line the sink takes (returns true) is not written. Nests: the
// innermost redirect of the thread is asked. A play-test collects its
// scripts' errors this way instead of flooding the log.
// Thread-safety: belongs to the thread that made it; LogFatal ignores it.
class ScopedLogRedirect {
 public:
  explicit ScopedLogRedirect(std::function<bool(std::string_view)> sink);
  ~ScopedLogRedirect();
  ScopedLogRedirect(const ScopedLogRedirect&) = delete;
  ScopedLogRedirect& operator=(const ScopedLogRedirect&) = delete;

 private:
  friend void LogLine(std::string_view line);
  std::function<bool(std::string_view)> sink_;
  ScopedLogRedirect* outer_;
};

// Logs the line, then ends the process with exit status 1.
[[noreturn]] void LogFatal(std::string_view line);

}  // namespace zelmo
