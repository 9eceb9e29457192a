#pragma once
// One line per event on standard error, prefixed with the local date and
// time as "2006/01/02 15:04:05 ". Safe to call from any thread.
//
// Once a program has set a repeat window (zelmo: ZELMO_LOG_REPEAT_MS), a line
// identical to the one before it, within the window of that one, is not
// written again but counted: "(repeated N times)" follows once another
// line comes or a window after the first repeat left out, whichever is
// first. A flood of one line thus costs a line per window, and no count is
// more than a window late.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace zelmo {

void LogLine(std::string_view line);

inline constexpr std::chrono::milliseconds kRepeatWindow{1000};
// Zero (the default): every line is written.
void SetLogRepeatWindow(std::chrono::milliseconds window);

// Writes the count of repeats left out, if any, now.
void FlushLog();

// The collapsing of repeated lines, apart from the clock and the output.
// Thread-safety: none; LogLine guards the process's one.
class RepeatFilter {
 public:
  explicit RepeatFilter(Clock::duration window) : window_(window) {}

  // The lines (without time stamps) to write for line at now: none when it
  // repeats the previous one, else a pending count and the line itself.
  std::vector<std::string> Offer(std::string_view line, Clock::time_point now);
  // The pending count if it is due at now ("(repeated N times)"), which is
  // then no longer pending.
  std::optional<std::string> Due(Clock::time_point now);
  // The pending count, whether due or not.
  std::optional<std::string> Take();
  // When Due will next have a line; nullopt when nothing is pending.
  std::optional<Clock::time_point> NextDue() const;

 private:
  Clock::duration window_;
  std::string last_;
  Clock::time_point lastAt_{};
  int64_t repeats_ = 0;
  Clock::time_point firstRepeatAt_{};
};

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

// Logs the line (after any pending count), then ends the process with exit
// status 1.
[[noreturn]] void LogFatal(std::string_view line);

}  // namespace zelmo
