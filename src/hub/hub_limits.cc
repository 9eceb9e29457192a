#include "hub/hub_limits.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"

namespace zelmo::hub {

long EnvPositive(const char* name, long def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return def;
  std::string_view s(raw);
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) {
    LogLine(std::string(name) + ": not a positive integer, using " +
            std::to_string(def));
    return def;
  }
  return v;
}

HubLimits HubLimits::FromEnv() {
  HubLimits l;
  l.maxPlayerIDBytes = static_cast<size_t>(
      EnvPositive("ZELMO_MAX_PLAYER_ID_BYTES", l.maxPlayerIDBytes));
  l.maxPlayerNameBytes = static_cast<size_t>(
      EnvPositive("ZELMO_MAX_PLAYER_NAME_BYTES", l.maxPlayerNameBytes));
  l.maxRuleDescriptionBytes = static_cast<size_t>(EnvPositive(
      "ZELMO_MAX_RULE_DESCRIPTION_BYTES", l.maxRuleDescriptionBytes));
  l.maxWaitingTablesPerConn = static_cast<int>(
      EnvPositive("ZELMO_MAX_WAITING_TABLES", l.maxWaitingTablesPerConn));
  l.maxHouseRules = static_cast<size_t>(
      EnvPositive("ZELMO_MAX_HOUSE_RULES", l.maxHouseRules));
  l.setRulesPerMinute = static_cast<int>(
      EnvPositive("ZELMO_SET_RULE_PER_MINUTE", l.setRulesPerMinute));
  return l;
}

}  // namespace zelmo::hub
