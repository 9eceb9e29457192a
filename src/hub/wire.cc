#include "hub/wire.h"

#include "common/json_read.h"
#include "common/json_write.h"

namespace zelmo::hub {
namespace {

void WriteCard(JsonWriter& w, const Card& c) {
  w.BeginObject().Key("suit").String(c.Suit).Key("value").String(c.Value);
  w.EndObject();
}

// A hand is always a list, [] when empty.
void WriteCards(JsonWriter& w, const std::vector<Card>& cards) {
  w.BeginArray();
  for (const Card& c : cards) WriteCard(w, c);
  w.EndArray();
}

void WritePlayer(JsonWriter& w, const Player& p) {
  w.BeginObject().Key("id").String(p.ID).Key("name").String(p.Name);
  w.Key("hand");
  WriteCards(w, p.Hand);
  w.EndObject();
}

// A rule list is null when empty.
void WriteRules(JsonWriter& w, const std::vector<ActiveRule>& rules) {
  if (rules.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ActiveRule& r : rules) {
    w.BeginObject().Key("description").String(r.Description);
    w.Key("proposed_by").String(r.ProposedBy).EndObject();
  }
  w.EndArray();
}

void WriteView(JsonWriter& w, const gameView& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("state").String(v.State);
  w.Key("current_player_index").Int(v.CurrentPlayer);
  w.Key("active_suit").String(v.ActiveSuit);
  w.Key("penalty_cards").Int(v.PenaltyCards);
  w.Key("skip_next").Bool(v.SkipNext);
  w.Key("discard_pile");
  if (v.DiscardTop) {
    w.BeginArray();
    WriteCard(w, *v.DiscardTop);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("winner");
  if (v.Winner) {
    WritePlayer(w, *v.Winner);
  } else {
    w.Null();
  }
  if (v.PendingChoice) {
    w.Key("pending_choice").BeginObject();
    w.Key("player_id").String(v.PendingChoice->PlayerID);
    w.Key("prompt").String(v.PendingChoice->Prompt);
    w.Key("options").BeginArray();
    for (const std::string& o : v.PendingChoice->Options) w.String(o);
    w.EndArray().EndObject();
  }
  w.Key("active_rules");
  WriteRules(w, v.ActiveRules);
  w.Key("players").BeginArray();
  for (const playerView& p : v.Players) {
    w.BeginObject().Key("id").String(p.ID).Key("name").String(p.Name);
    w.Key("hand_count").Int(p.HandCount).Key("hand");
    if (p.Hand) {
      WriteCards(w, *p.Hand);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string Frame(JsonWriter& w) {
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace

std::optional<wsMessage> DecodeWsMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return std::nullopt;
  wsMessage m;
  bool ok = DecodeObject(
      parsed.value(),
      {StringField("type", &m.Type), StringField("player_id", &m.PlayerID),
       StringField("player_name", &m.PlayerName),
       StringField("game_id", &m.GameID),
       Int64ListField("card_indices", &m.CardIndices),
       OptionalInt64Field("card_idx", &m.CardIdx),
       StringField("chosen_suit", &m.ChosenSuit),
       StringField("choice", &m.Choice), StringField("script", &m.Script),
       StringField("description", &m.Description)});
  if (!ok) return std::nullopt;
  return m;
}

std::string EncodeCreated(std::string_view gameID) {
  JsonWriter w;
  w.BeginObject().Key("game_id").String(gameID);
  w.Key("type").String("created").EndObject();
  return Frame(w);
}

std::string EncodeError(std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("message").String(message);
  w.Key("type").String("error").EndObject();
  return Frame(w);
}

std::string EncodeUpdate(const gameView& view) {
  JsonWriter w;
  w.BeginObject().Key("game");
  WriteView(w, view);
  w.Key("type").String("update").EndObject();
  return Frame(w);
}

std::string EncodeRulesUpdated(const std::vector<ActiveRule>& rules,
                               std::string_view script) {
  JsonWriter w;
  w.BeginObject().Key("rules");
  WriteRules(w, rules);
  w.Key("script").String(script);
  w.Key("type").String("rules_updated").EndObject();
  return Frame(w);
}

std::string EncodeScriptBody(std::string_view script) {
  JsonWriter w;
  w.BeginObject().Key("script").String(script).EndObject();
  return Frame(w);
}

}  // namespace zelmo::hub
