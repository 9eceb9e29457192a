#pragma once
// The wire of seats (protocol version 2, connections to "/ws?v=2"): the
// messages only such connections receive, and the fields only they may send.
// Same conventions as wire.h: alphabetical keys, no spaces, "<", ">" and "&"
// escaped, one JSON object per frame followed by "\n". Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::hub {

// Whether a connection asked for version 2: the upgrade request's query
// holds v=2.
inline constexpr std::string_view kV2Param = "v";
inline constexpr std::string_view kV2Value = "2";

// One seat as presence reports it.
struct presenceSeat {
  std::string ID;
  bool Bot = false;
  // A bot is always connected; a human while some live connection is
  // registered under the seat.
  bool Connected = false;
  // For an away human seat that is to move while a server move is
  // scheduled: milliseconds until that move.
  std::optional<int64_t> AutoMoveInMs;
  bool operator==(const presenceSeat&) const = default;
};

// {"game_id":…,"player_id":…,"token":…,"type":"seat"}
std::string EncodeSeat(std::string_view gameID, std::string_view playerID,
                       std::string_view token);
// {"game_id":…,"players":[{"auto_move_in_ms":… (only when set),"bot":…,
// "connected":…,"id":…},…],"type":"presence"}
std::string EncodePresence(std::string_view gameID,
                           const std::vector<presenceSeat>& seats);
// {"game_id":…,"player_id":…,"type":"left"}
std::string EncodeLeft(std::string_view gameID, std::string_view playerID);
// {"type":"pong"}
std::string EncodePong();

// The "token" of a "rejoin" (keys matched regardless of letter case, a later
// key wins); "" when missing; nullopt when text is not an object or
// "token" is not text, which makes the whole message undecodable.
std::optional<std::string> DecodeRejoinToken(std::string_view text);

}  // namespace zelmo::hub
