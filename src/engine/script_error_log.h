#pragma once
// The log of one table's script errors. A hostile script can fail every
// call with a huge text, so each logged text is cut to kMaxLoggedBytes and a
// table logs at most kLinesPerWindow lines per second; the next line logged
// after a quiet spell says how many were left out.
//
// Thread-safety: none of its own; it lives on its table's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/clock.h"

namespace zelmo {

class ScriptErrorLog {
 public:
  static constexpr size_t kMaxLoggedBytes = 300;
  static constexpr int kLinesPerWindow = 5;
  static constexpr std::chrono::milliseconds kWindow{1000};

  // Logs prefix + message (message cut), followed by " (table ID)" when a
  // table is named, or counts it when the table has logged its share of
  // this window. The table goes last so that the line still begins as the
  // script-failure lines always have.
  void Log(std::string_view prefix, std::string_view message,
           std::string_view table = {});

  // The clock the windows are judged by; it must outlive the log.
  void SetClock(const Clock& clock) { clock_ = &clock; }

 private:
  const Clock* clock_ = &SystemClock();
  Clock::time_point window_start_{};
  int lines_in_window_ = 0;
  int64_t left_out_ = 0;
};

}  // namespace zelmo
