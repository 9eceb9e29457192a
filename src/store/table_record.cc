/*
 * Compares table records and converts their lists to and from the two stored forms: packed bytes
 * for the 32 known cards, JSON for other cards, rules and choices. The Pack functions return
 * nullopt for what bytes cannot hold, and the Encode functions then write the same list as JSON.
 * Each Unpack or Decode function fills its output as it reads, so the output is meaningful only
 * after it returns true.
 */
#include "store/table_record.h"

#include <algorithm>
#include <boost/json.hpp>

#include "common/json_read.h"
#include "common/json_write.h"

namespace zelmo::store {
namespace {

namespace json = boost::json;

// Two absent choices are equal. The first check makes both present or both absent, so testing a
// alone is enough before b is dereferenced.
bool SameChoice(const std::optional<PendingChoice>& a,
                const std::optional<PendingChoice>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->PlayerID == b->PlayerID && a->Prompt == b->Prompt &&
                a->Options == b->Options);
}

// The strings of an array of exactly `n`-field objects read by `keys`.
bool ReadStrings(const json::value& v, std::initializer_list<const char*> keys,
                 std::vector<std::string>* out) {
  if (!v.is_object()) return false;
  const json::object& o = v.as_object();
  // With the count equal and every key found below, no other field can be present. The strings are
  // appended in the order of keys, not of the text, and a failure midway leaves the earlier ones
  // in out.
  if (o.size() != keys.size()) return false;
  for (const char* k : keys) {
    const json::value* f = o.if_contains(k);
    if (f == nullptr || !f->is_string()) return false;
    out->emplace_back(f->as_string());
  }
  return true;
}

// A JSON card list as EncodeCards writes it.
bool CardsFromJson(const json::value& v, std::vector<Card>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const json::value& e : v.as_array()) {
    std::vector<std::string> f;
    // Only the shape is checked, not the names, so a card that PackCards refuses can still be read
    // back from JSON.
    if (!ReadStrings(e, {"suit", "value"}, &f)) return false;
    out->push_back(Card{std::move(f[0]), std::move(f[1])});
  }
  return true;
}

}  // namespace

// Order counts: the same rules in another order are a different list.
bool SameRules(const std::vector<ActiveRule>& a,
               const std::vector<ActiveRule>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Description != b[i].Description ||
        a[i].ProposedBy != b[i].ProposedBy || a[i].Playtest != b[i].Playtest)
      return false;
  }
  return true;
}

bool TableRecord::operator==(const TableRecord& o) const {
  return id == o.id && phase == o.phase && players == o.players &&
         deck == o.deck && discardPile == o.discardPile &&
         currentPlayer == o.currentPlayer && direction == o.direction &&
         penaltyCards == o.penaltyCards && skipNext == o.skipNext &&
         activeSuit == o.activeSuit && winnerSeat == o.winnerSeat &&
         SameChoice(pendingChoice, o.pendingChoice) &&
         SameRules(gameRules, o.gameRules) && gameScript == o.gameScript &&
         script == o.script && SameRules(houseRules, o.houseRules) &&
         history == o.history;
}

namespace {

// The index of a suit or a value in kSuits or kValues, or -1: told by its
// first characters, then checked whole (every move packs all the cards of
// its table, so this is kept to a branch or two).
int SuitIndex(std::string_view s) {
  if (s.empty()) return -1;
  int i;
  switch (s[0]) {
    case 'h':
      i = 0;
      break;
    case 'd':
      i = 1;
      break;
    case 's':
      i = 2;
      break;
    case 'c':
      i = 3;
      break;
    default:
      return -1;
  }
  // The first letter only picks a candidate; this comparison turns away other words that begin
  // with it.
  return s == kSuits[i] ? i : -1;
}

int ValueIndex(std::string_view v) {
  if (v.empty()) return -1;
  int i;
  switch (v[0]) {
    case '7':
      i = 0;
      break;
    case '8':
      i = 1;
      break;
    case '9':
      i = 2;
      break;
    case '1':
      i = 3;
      break;
    case 'u':
      // Two values begin with u, so the second letter decides: "upper" gives 5. A lone "u" also
      // gives 5 and then fails the whole comparison.
      i = v.size() > 1 && v[1] == 'n' ? 4 : 5;
      break;
    case 'k':
      i = 6;
      break;
    case 'a':
      i = 7;
      break;
    default:
      return -1;
  }
  return v == kValues[i] ? i : -1;
}

}  // namespace

std::optional<std::string> PackCards(const std::vector<Card>& cards) {
  // Card 0 is a zero byte, so packed text must be handled by its length, never as a C string.
  std::string out(cards.size(), '\0');
  for (size_t i = 0; i < cards.size(); ++i) {
    const int suit = SuitIndex(cards[i].Suit);
    const int value = ValueIndex(cards[i].Value);
    if (suit < 0 || value < 0) return std::nullopt;
    // Suit index 2 and value index 6 give 2 * 8 + 6 = 22; UnpackCards gets them back as 22 / 8 = 2
    // and 22 % 8 = 6. Reordering kSuits or kValues would change the meaning of bytes already
    // stored.
    out[i] = static_cast<char>(suit * static_cast<int>(kValues.size()) + value);
  }
  return out;
}

bool UnpackCards(std::string_view bytes, std::vector<Card>* out) {
  out->clear();
  for (char b : bytes) {
    const auto i = static_cast<unsigned char>(b);
    // With 4 suits of 8 values the valid bytes are 0 to 31, and 32 is the first one refused.
    if (i >= kSuits.size() * kValues.size()) return false;
    out->push_back(Card{std::string(kSuits[i / kValues.size()]),
                        std::string(kValues[i % kValues.size()])});
  }
  return true;
}

std::string EncodeCards(const std::vector<Card>& cards) {
  JsonWriter w(cards.size() * 32 + 2);
  w.BeginArray();
  for (const Card& c : cards) {
    w.BeginObject().RawKey("suit").String(c.Suit).RawKey("value").String(
        c.Value);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string EncodeRules(const std::vector<ActiveRule>& rules) {
  JsonWriter w;
  w.BeginArray();
  for (const ActiveRule& r : rules) {
    w.BeginObject().RawKey("description").String(r.Description);
    // Only a rule with a play-test report has the key: records written
    // before it existed read the same.
    if (!r.Playtest.empty()) w.RawKey("playtest").String(r.Playtest);
    w.RawKey("proposed_by").String(r.ProposedBy).EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string EncodePendingChoice(const PendingChoice& c) {
  JsonWriter w;
  w.BeginObject().RawKey("player_id").String(c.PlayerID);
  w.RawKey("prompt").String(c.Prompt).RawKey("options").BeginArray();
  for (const std::string& o : c.Options) w.String(o);
  w.EndArray().EndObject();
  return w.Take();
}

std::optional<std::string> PackHands(const std::vector<PlayerRecord>& seats) {
  std::string out;
  for (const PlayerRecord& p : seats) {
    // The count has to fit in the single byte written before the cards.
    if (p.hand.size() > 255) return std::nullopt;
    auto packed = PackCards(p.hand);
    if (!packed) return std::nullopt;
    // An empty hand still writes its zero count, which keeps later hands at their seats: hands of
    // 2 and 0 cards take 2, card, card, 0, four bytes in all. No seats at all give an empty
    // string, which UnpackHands reads as no hands.
    out.push_back(static_cast<char>(p.hand.size()));
    out += *packed;
  }
  return out;
}

bool UnpackHands(std::string_view bytes, std::vector<std::vector<Card>>* out) {
  out->clear();
  while (!bytes.empty()) {
    const size_t n = static_cast<unsigned char>(bytes[0]);
    // Refuses a list cut short: a count of 5 followed by 3 cards is 4 bytes where 6 are needed. It
    // also keeps the substr and remove_prefix below within the bytes.
    if (bytes.size() < 1 + n) return false;
    out->emplace_back();
    if (!UnpackCards(bytes.substr(1, n), &out->back())) return false;
    bytes.remove_prefix(1 + n);
  }
  return true;
}

std::string EncodeHands(const std::vector<PlayerRecord>& seats) {
  std::string out = "[";
  for (const PlayerRecord& p : seats) {
    // Only the opening bracket is there before the first hand. An empty hand adds "[]", so the
    // length still tells when a comma is due.
    if (out.size() > 1) out += ',';
    out += EncodeCards(p.hand);
  }
  return out + "]";
}

bool DecodeCards(std::string_view text, std::vector<Card>* out) {
  auto v = ParseJson(text);
  return v.ok() && CardsFromJson(*v, out);
}

bool DecodeHands(std::string_view text, std::vector<std::vector<Card>>* out) {
  auto v = ParseJson(text);
  if (!v.ok() || !v->is_array()) return false;
  out->clear();
  for (const json::value& e : v->as_array()) {
    out->emplace_back();
    if (!CardsFromJson(e, &out->back())) return false;
  }
  return true;
}

bool DecodeRules(std::string_view text, std::vector<ActiveRule>* out) {
  auto v = ParseJson(text);
  if (!v.ok() || !v->is_array()) return false;
  out->clear();
  for (const json::value& e : v->as_array()) {
    std::vector<std::string> f;
    // The two-field shape is tried first, as EncodeRules leaves out an empty play-test report; the
    // exact field count keeps the two shapes apart.
    if (ReadStrings(e, {"description", "proposed_by"}, &f)) {
      out->push_back(ActiveRule{std::move(f[0]), std::move(f[1])});
      continue;
    }
    // ReadStrings appends, so the second try must start from an empty list for the indices below
    // to hold.
    f.clear();
    if (!ReadStrings(e, {"description", "playtest", "proposed_by"}, &f))
      return false;
    out->push_back(
        ActiveRule{std::move(f[0]), std::move(f[2]), std::move(f[1])});
  }
  return true;
}

bool DecodePendingChoice(std::string_view text, PendingChoice* out) {
  auto v = ParseJson(text);
  if (!v.ok() || !v->is_object()) return false;
  const json::object& o = v->as_object();
  const json::value* id = o.if_contains("player_id");
  const json::value* prompt = o.if_contains("prompt");
  const json::value* options = o.if_contains("options");
  // All three fields are checked before out is touched; only an option that is not a string can
  // fail later, with out partly filled.
  if (!id || !id->is_string() || !prompt || !prompt->is_string() || !options ||
      !options->is_array())
    return false;
  out->PlayerID = std::string(id->as_string());
  out->Prompt = std::string(prompt->as_string());
  out->Options.clear();
  for (const json::value& e : options->as_array()) {
    if (!e.is_string()) return false;
    out->Options.emplace_back(e.as_string());
  }
  return true;
}

}  // namespace zelmo::store
