#pragma once
// Client messages as tests write them: {"type":…,"game_id":…} followed by
// whatever else the message carries, e.g.
//   Msg("play", id, As("p1") + ",\"card_idx\":0")

#include <string>
#include <string_view>

namespace zelmo::testutil {

// s as a JSON string literal, quotes included.
std::string Quote(std::string_view s);

// {"type":<type>,"game_id":<game_id><extra>}; extra starts with a comma.
std::string Msg(std::string_view type, std::string_view game_id,
                std::string_view extra = "");

// ,"player_id":<player>, for the extra of Msg.
std::string As(std::string_view player);

}  // namespace zelmo::testutil
