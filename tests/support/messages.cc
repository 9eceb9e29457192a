/*
 * Builds messages by joining strings: Quote escapes the values through AppendJsonString, while
 * extra goes in as raw JSON and must already be valid.
 */
#include "support/messages.h"

#include "common/json_write.h"

namespace zelmo::testutil {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Msg(std::string_view type, std::string_view game_id,
                std::string_view extra) {
  return "{\"type\":" + Quote(type) + ",\"game_id\":" + Quote(game_id) +
         std::string(extra) + "}";
}

std::string As(std::string_view player) {
  return ",\"player_id\":" + Quote(player);
}

}  // namespace zelmo::testutil
