#include "hub/table_seats.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/settings.h"

namespace zelmo::hub {

SeatSettings SeatSettings::FromEnv() {
  // Through the settings table, which has already refused a value out of
  // its range (the idle time at most a year, so no arithmetic overflows).
  SeatSettings s;
  s.botDelay = settings::Millis("ZELMO_BOT_DELAY_MS");
  s.awayAfter = settings::Millis("ZELMO_AWAY_AFTER_MS");
  s.idleAfter =
      std::chrono::minutes(settings::Integer("ZELMO_IDLE_TABLE_MINUTES"));
  if (auto ms = settings::IntegerIfSet("ZELMO_IDLE_TABLE_MS"))
    s.idleAfter = std::chrono::milliseconds(*ms);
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
