/*
 * Reads the hub's limits from environment variables, falling back to the built-in default for each
 * setting that is unset or unusable, so a bad value does not stop the start.
 */
#include "hub/hub_limits.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/log.h"

namespace zelmo::hub {

long EnvPositive(const char* name, long def) {
  // Unset and empty both take the default silently; a value such as "0", "-5" or "abc" takes it
  // too, but with a log line.
  if (EnvString(name).empty()) return def;
  std::optional<int64_t> v = EnvInteger(name);
  if (!v || *v <= 0) {
    LogLine(std::string(name) + ": not a positive integer, using " +
            std::to_string(def));
    return def;
  }
  return static_cast<long>(*v);
}

HubLimits HubLimits::FromEnv() {
  // Starts with the member defaults, which then serve as the fallback passed for each setting.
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
