/*
 * Builds the seat frames by writing JSON keys one after another, and reads the token out of a
 * rejoin text. The encoders share Frame for the line end and keep no state between calls.
 */
#include "hub/seat_messages.h"

#include "common/json_read.h"
#include "common/json_write.h"

namespace zelmo::hub {
namespace {

std::string Frame(JsonWriter& w) {
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace

// Keys appear in the order of these calls, so a new one must be inserted at its alphabetical
// place.
std::string EncodeSeat(std::string_view gameID, std::string_view playerID,
                       std::string_view token) {
  JsonWriter w;
  w.BeginObject().RawKey("game_id").String(gameID);
  w.RawKey("player_id").String(playerID).RawKey("token").String(token);
  w.RawKey("type").String("seat").EndObject();
  return Frame(w);
}

std::string EncodePresence(std::string_view gameID,
                           const std::vector<presenceSeat>& seats) {
  JsonWriter w(64 + 48 * seats.size());
  w.BeginObject().RawKey("game_id").String(gameID);
  w.RawKey("players").BeginArray();
  for (const presenceSeat& s : seats) {
    w.BeginObject();
    // Tests whether a value is set, not its size: 0 ms is still written, while an unset one leaves
    // out the key.
    if (s.AutoMoveInMs) w.RawKey("auto_move_in_ms").Int(*s.AutoMoveInMs);
    w.RawKey("bot").Bool(s.Bot);
    w.RawKey("connected").Bool(s.Connected).RawKey("id").String(s.ID);
    w.EndObject();
  }
  w.EndArray().RawKey("type").String("presence").EndObject();
  return Frame(w);
}

std::string EncodeLeft(std::string_view gameID, std::string_view playerID) {
  JsonWriter w;
  w.BeginObject().RawKey("game_id").String(gameID);
  w.RawKey("player_id").String(playerID);
  w.RawKey("type").String("left").EndObject();
  return Frame(w);
}

std::string EncodePong() {
  JsonWriter w;
  w.BeginObject().RawKey("type").String("pong").EndObject();
  return Frame(w);
}

std::optional<std::string> DecodeRejoinToken(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return std::nullopt;
  // Starts empty, so an object without the key still decodes, to "", and only a parse or type
  // failure gives nullopt.
  std::string token;
  if (!DecodeObject(parsed.value(), {StringField("token", &token)}))
    return std::nullopt;
  return token;
}

}  // namespace zelmo::hub
