/*
 * Limits and builds the log lines for script errors: a call first settles its window, then either
 * adds to the left-out count or writes one line.
 */
#include "engine/script_error_log.h"

#include <string>

#include "common/log.h"

namespace zelmo {
namespace {

// The first max bytes of text, not ending inside a UTF-8 sequence.
std::string_view Utf8Head(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  // A continuation byte at the cut means a character straddles it: with a three-byte character at
  // bytes 299 to 301, cut goes from 300 to 299.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

}  // namespace

void ScriptErrorLog::Log(std::string_view prefix, std::string_view message,
                         std::string_view table) {
  const Clock::time_point now = clock_->Now();
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  if (lines_in_window_ >= kLinesPerWindow) {
    ++left_out_;
    return;
  }
  ++lines_in_window_;
  std::string line(prefix);
  std::string_view head = Utf8Head(message, kMaxLoggedBytes);
  line += head;
  if (head.size() < message.size()) {
    line += "... (" + std::to_string(message.size()) + " bytes)";
  }
  // The count outlives its window, so it is cleared only once reported.
  if (left_out_ > 0) {
    line += " (" + std::to_string(left_out_) +
            " more script errors of this table not logged)";
    left_out_ = 0;
  }
  if (!table.empty()) {
    line += " (table ";
    line += table;
    line += ")";
  }
  LogLine(line);
}

}  // namespace zelmo
