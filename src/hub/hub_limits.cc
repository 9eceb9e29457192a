/*
 * Fills a HubLimits from the environment: FromEnv overwrites every field with what
 * settings::Integer returns for its name, so the struct's own defaults last only in a HubLimits
 * built without this call.
 */
#include "hub/hub_limits.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace zelmo::hub {

HubLimits HubLimits::FromEnv() {
  HubLimits l;
  l.maxPlayerIDBytes =
      static_cast<size_t>(settings::Integer("ZELMO_MAX_PLAYER_ID_BYTES"));
  l.maxPlayerNameBytes =
      static_cast<size_t>(settings::Integer("ZELMO_MAX_PLAYER_NAME_BYTES"));
  l.maxRuleDescriptionBytes = static_cast<size_t>(
      settings::Integer("ZELMO_MAX_RULE_DESCRIPTION_BYTES"));
  l.maxPlaytestBytes =
      static_cast<size_t>(settings::Integer("ZELMO_MAX_PLAYTEST_REPORT_BYTES"));
  l.maxWaitingTablesPerConn =
      static_cast<int>(settings::Integer("ZELMO_MAX_WAITING_TABLES"));
  l.maxHouseRules =
      static_cast<size_t>(settings::Integer("ZELMO_MAX_HOUSE_RULES"));
  l.setRulesPerMinute =
      static_cast<int>(settings::Integer("ZELMO_SET_RULE_PER_MINUTE"));
  // The two per-address bounds are int64_t fields and take the value without a cast; a 0 is passed
  // on as it is.
  l.maxTablesPerAddr = settings::Integer("ZELMO_MAX_TABLES_PER_ADDR");
  l.tablesPerMinutePerAddr =
      settings::Integer("ZELMO_TABLES_PER_MINUTE_PER_ADDR");
  return l;
}

}  // namespace zelmo::hub
