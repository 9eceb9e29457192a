/*
 * Decodes client text into a wsMessage and writes every server message as one JSON object ended by
 * a newline. Table updates pass through WriteView, which writes a whole view and can note the byte
 * ranges that differ between receivers. updateFrames runs it once, keeps the text and those
 * ranges, and cuts each receiver's frame out of them, while EncodeUpdate writes a single view
 * directly. Keys reach the wire in the order of the calls, so reordering calls changes the format.
 */
#include "hub/wire.h"

#include "common/json_read.h"
#include "common/json_write.h"

namespace zelmo::hub {
namespace {

void WriteCard(JsonWriter& w, const Card& c) {
  w.BeginObject().RawKey("suit").String(c.Suit).RawKey("value").String(c.Value);
  w.EndObject();
}

// A hand is always a list, [] when empty.
void WriteCards(JsonWriter& w, const std::vector<Card>& cards) {
  w.BeginArray();
  for (const Card& c : cards) WriteCard(w, c);
  w.EndArray();
}

// WriteView uses this for the winner, whose hand is written in full and gets no updatePart, so
// every receiver's frame carries it.
void WritePlayer(JsonWriter& w, const Player& p) {
  w.BeginObject().RawKey("id").String(p.ID).RawKey("name").String(p.Name);
  w.RawKey("hand");
  WriteCards(w, p.Hand);
  w.EndObject();
}

// A rule list is null when empty.
void WriteRules(JsonWriter& w, const std::vector<ActiveRule>& rules,
                bool playtests = false) {
  if (rules.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ActiveRule& r : rules) {
    w.BeginObject().RawKey("description").String(r.Description);
    // Only EncodeRulesUpdated can switch playtests on; the rules inside an update go without the
    // report in both versions.
    if (playtests && !r.Playtest.empty())
      w.RawKey("playtest").String(r.Playtest);
    w.RawKey("proposed_by").String(r.ProposedBy).EndObject();
  }
  w.EndArray();
}

// Writes two keys into the object the caller has open, without braces of its own, so that the
// stretch can be cut out of an update as one piece.
void WriteHistory(JsonWriter& w, const historyView& h) {
  w.RawKey("recent_moves").BeginArray();
  for (const LoggedMove& m : h.RecentMoves) {
    w.BeginObject().RawKey("by").String(m.by);
    w.RawKey("kind").String(MoveKindName(m.kind));
    if (m.kind == MoveKind::kPlay) {
      w.RawKey("card");
      WriteCard(w, m.card);
    }
    if (m.kind == MoveKind::kChoice) w.RawKey("choice").String(m.choice);
    if (m.server) w.RawKey("auto").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  w.RawKey("wins").BeginObject();
  // The map iterates in id order, so equal tallies always give equal bytes.
  for (const auto& [id, n] : h.Wins) w.Key(id).Int(n);
  w.EndObject();
}

// spans, when given, gets the place of every updatePart.
void WriteView(JsonWriter& w, const gameView& v,
               std::vector<updatePart>* spans = nullptr) {
  // Call it right after the part is written, as the current length becomes its end. Parts are thus
  // recorded in rising order without overlap, which assemble needs for its single pass.
  auto mark = [&](updatePart::Kind kind, size_t begin, size_t seat) {
    if (spans != nullptr) spans->push_back({kind, begin, w.str().size(), seat});
  };
  w.BeginObject();
  w.RawKey("id").String(v.ID);
  w.RawKey("state").String(v.State);
  w.RawKey("current_player_index").Int(v.CurrentPlayer);
  w.RawKey("active_suit").String(v.ActiveSuit);
  w.RawKey("penalty_cards").Int(v.PenaltyCards);
  w.RawKey("skip_next").Bool(v.SkipNext);
  w.RawKey("discard_pile");
  if (v.DiscardTop) {
    w.BeginArray();
    WriteCard(w, *v.DiscardTop);
    w.EndArray();
  } else {
    w.Null();
  }
  w.RawKey("winner");
  if (v.Winner) {
    WritePlayer(w, *v.Winner);
  } else {
    w.Null();
  }
  if (v.PendingChoice) {
    w.RawKey("pending_choice").BeginObject();
    w.RawKey("player_id").String(v.PendingChoice->PlayerID);
    w.RawKey("prompt").String(v.PendingChoice->Prompt);
    w.RawKey("options").BeginArray();
    for (const std::string& o : v.PendingChoice->Options) w.String(o);
    w.EndArray().EndObject();
  }
  w.RawKey("active_rules");
  WriteRules(w, v.ActiveRules);
  w.RawKey("players").BeginArray();
  for (size_t i = 0; i < v.Players.size(); ++i) {
    const playerView& p = v.Players[i];
    w.BeginObject().RawKey("id").String(p.ID).RawKey("name").String(p.Name);
    w.RawKey("hand_count").Int(p.HandCount).RawKey("hand");
    // Taken after the key, so the part covers the value alone: of "hand":[] only the two bytes []
    // are replaced, and the key stays for everyone.
    size_t begin = w.str().size();
    if (p.Hand) {
      WriteCards(w, *p.Hand);
    } else {
      w.Null();
    }
    mark(updatePart::kHand, begin, i);
    if (p.Playable) {
      // Taken before the key, unlike for the hand, so the part includes the leading comma and
      // leaves valid JSON behind when it is dropped.
      begin = w.str().size();
      w.RawKey("playable").BeginArray();
      for (int64_t idx : *p.Playable) w.Int(idx);
      w.EndArray();
      mark(updatePart::kPlayable, begin, i);
    }
    w.EndObject();
  }
  w.EndArray();
  if (v.History) {
    const size_t begin = w.str().size();
    WriteHistory(w, *v.History);
    mark(updatePart::kHistory, begin, 0);
  }
  w.EndObject();
}

std::string Frame(JsonWriter& w) {
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

// A key only version 2 reads: a value that is no string is ignored rather
// than making the message undecodable, so version 1 decodes as it did.
JsonField V2StringField(std::string_view key, std::string* out) {
  // The reader keeps the bare pointer, so the target has to outlive the decoding. Returning true
  // in either case marks the value as accepted.
  return {key, [out](const boost::json::value& v) {
            if (v.is_string()) *out = std::string(v.get_string());
            return true;
          }};
}

}  // namespace

// Fields may be partly filled when a later value turns out wrong, so the whole message is dropped
// then. Token has no entry in the list: a "token" key in the text never sets it here.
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
       StringField("description", &m.Description),
       V2StringField("playtest", &m.Playtest),
       V2StringField("bot_id", &m.BotID)});
  if (!ok) return std::nullopt;
  return m;
}

// The writer is given the keys in alphabetical order by hand; a new key has to be put in its
// sorted place, here and in the other map-like messages.
std::string EncodeCreated(std::string_view gameID) {
  JsonWriter w;
  w.BeginObject().RawKey("game_id").String(gameID);
  w.RawKey("type").String("created").EndObject();
  return Frame(w);
}

std::string EncodeError(std::string_view message) {
  JsonWriter w;
  w.BeginObject().RawKey("message").String(message);
  w.RawKey("type").String("error").EndObject();
  return Frame(w);
}

// A typical update is some 600 bytes.
constexpr size_t kUpdateReserve = 1024;

std::string EncodeCodedError(std::string_view code, std::string_view gameID,
                             std::string_view message) {
  JsonWriter w;
  w.BeginObject().RawKey("code").String(code);
  if (!gameID.empty()) w.RawKey("game_id").String(gameID);
  w.RawKey("message").String(message);
  w.RawKey("type").String("error").EndObject();
  return Frame(w);
}

std::string EncodeUpdate(const gameView& view) {
  JsonWriter w(kUpdateReserve);
  w.BeginObject().RawKey("game");
  WriteView(w, view);
  w.RawKey("type").String("update").EndObject();
  return Frame(w);
}

updateFrames::updateFrames(const gameView& view) {
  JsonWriter w(kUpdateReserve);
  // At most a hand and a playable part for each seat, plus one for the history: four seats need no
  // more than 9 entries.
  parts_.reserve(view.Players.size() * 2 + 1);
  w.BeginObject().RawKey("game");
  WriteView(w, view, &parts_);
  w.RawKey("type").String("update").EndObject();
  // Frame only adds a newline at the end, so the offsets recorded while writing still hold in
  // full_.
  full_ = Frame(w);
  ids_.reserve(view.Players.size());
  for (const playerView& p : view.Players) ids_.push_back(p.ID);
}

std::string updateFrames::For(std::string_view receiverID, bool v2) const {
  // A pointer is passed on so that a watcher (null) stays distinct from a receiver whose id is
  // empty.
  const std::string id(receiverID);
  return assemble(&id, v2);
}

std::string updateFrames::ForWatcher() const { return assemble(nullptr, true); }

// receiverID null: nobody's seat.
std::string updateFrames::assemble(const std::string* receiverID,
                                   bool v2) const {
  static constexpr std::string_view kNull = "null";
  std::string out;
  // "null" may be two bytes longer than the "[]" it stands for.
  out.reserve(full_.size() + 2 * ids_.size());
  size_t pos = 0;
  // Copies the shared bytes up to each part, then decides about the part itself. With a hand at 40
  // to 42, bytes 0 to 39 are copied, the hand or null follows, and copying resumes at 42.
  for (const updatePart& p : parts_) {
    out.append(full_, pos, p.begin - pos);
    pos = p.end;
    // Seats are matched by id, not by position, so if two seats had the same id, both would count
    // as the receiver's own.
    const bool own = receiverID != nullptr && ids_[p.seat] == *receiverID;
    switch (p.kind) {
      case updatePart::kHand:
        // A seat without a hand in the view has "null" in full_ already.
        if (own) {
          out.append(full_, p.begin, p.end - p.begin);
        } else {
          out.append(kNull);
        }
        break;
      case updatePart::kPlayable:
        // Leaving a part out takes no further step, as pos already stands behind it.
        if (own && v2) out.append(full_, p.begin, p.end - p.begin);
        break;
      case updatePart::kHistory:
        if (v2) out.append(full_, p.begin, p.end - p.begin);
        break;
    }
  }
  // The tail holds at least the closing braces, the type key and the newline, and is the whole
  // frame when no part was recorded.
  out.append(full_, pos);
  return out;
}

std::string EncodeRulesUpdated(const std::vector<ActiveRule>& rules,
                               std::string_view script, bool v2) {
  JsonWriter w;
  w.BeginObject().RawKey("rules");
  WriteRules(w, rules, v2);
  w.RawKey("script").String(script);
  w.RawKey("type").String("rules_updated").EndObject();
  return Frame(w);
}

std::string EncodeScriptBody(std::string_view script) {
  JsonWriter w;
  w.BeginObject().RawKey("script").String(script).EndObject();
  return Frame(w);
}

}  // namespace zelmo::hub
