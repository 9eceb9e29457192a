#include "hub/table_seats.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/env.h"

namespace zelmo::hub {
namespace {

// A non-negative integer from the environment, or nullopt.
std::optional<int64_t> EnvCount(const char* name) {
  std::optional<int64_t> n = EnvInteger(name);
  if (n && *n < 0) return std::nullopt;
  return n;
}

}  // namespace

SeatSettings SeatSettings::FromEnv() {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  SeatSettings s;
  if (auto v = EnvCount("ZELMO_BOT_DELAY_MS")) s.botDelay = milliseconds(*v);
  if (auto v = EnvCount("ZELMO_AWAY_AFTER_MS")) s.awayAfter = milliseconds(*v);
  // Capped at a year, so the arithmetic below cannot overflow.
  constexpr int64_t kYearMinutes = 366 * 24 * 60;
  if (auto v = EnvCount("ZELMO_IDLE_TABLE_MINUTES"))
    s.idleAfter = minutes(std::min(*v, kYearMinutes));
  if (auto v = EnvCount("ZELMO_IDLE_TABLE_MS"))
    s.idleAfter = milliseconds(std::min(*v, kYearMinutes * 60000));
  return s;
}

std::chrono::milliseconds SeatSettings::SweepInterval() const {
  using std::chrono::milliseconds;
  return std::clamp(idleAfter / 4, milliseconds(1),
                    milliseconds(std::chrono::minutes(1)));
}

botSeat NextBotSeat(const std::vector<std::string>& taken) {
  for (int n = 1;; ++n) {
    std::string id = "bot-" + std::to_string(n);
    if (std::find(taken.begin(), taken.end(), id) == taken.end())
      return {id, "Bot " + std::to_string(n)};
  }
}

}  // namespace zelmo::hub
