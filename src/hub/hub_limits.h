#pragma once
// Bounds on what clients may make the hub keep, and the environment
// settings they come from.

#include <cstddef>
#include <cstdint>

namespace zelmo::hub {

struct HubLimits {
  size_t maxPlayerIDBytes = 64;          // ZELMO_MAX_PLAYER_ID_BYTES
  size_t maxPlayerNameBytes = 100;       // ZELMO_MAX_PLAYER_NAME_BYTES
  size_t maxRuleDescriptionBytes = 500;  // ZELMO_MAX_RULE_DESCRIPTION_BYTES
  size_t maxPlaytestBytes = 2000;        // ZELMO_MAX_PLAYTEST_REPORT_BYTES
  int maxWaitingTablesPerConn = 20;      // ZELMO_MAX_WAITING_TABLES
  size_t maxHouseRules = 50;             // ZELMO_MAX_HOUSE_RULES
  int setRulesPerMinute = 10;            // ZELMO_SET_RULE_PER_MINUTE
  // Per client address, 0: no bound.
  int64_t maxTablesPerAddr = 1000;       // ZELMO_MAX_TABLES_PER_ADDR
  int64_t tablesPerMinutePerAddr = 600;  // ZELMO_TABLES_PER_MINUTE_PER_ADDR

  // The defaults above, each replaced by its setting.
  static HubLimits FromEnv();
};

}  // namespace zelmo::hub
