#pragma once
// Everything about one table that survives a restart, as plain values: the
// seats (with the hashes of their seat tokens), the whole game in progress,
// the script it runs, and the table's current script and house rules for
// the next game. What a script keeps in its own variables is not part of
// it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/table_state.h"

namespace zelmo::store {

struct PlayerRecord {
  std::string id;
  std::string name;
  std::vector<Card> hand;
  // SHA-256 of the seat token in hexadecimal; empty for a seat without one.
  std::string tokenHash;
  bool bot = false;  // a seat the server plays
  bool operator==(const PlayerRecord&) const = default;
};

struct TableRecord {
  std::string id;
  std::string phase;                  // "waiting", "playing" or "ended"
  std::vector<PlayerRecord> players;  // in seat order
  std::vector<Card> deck;             // top card last
  std::vector<Card> discardPile;      // top card last
  int64_t currentPlayer = 0;
  int64_t direction = 0;
  int64_t penaltyCards = 0;
  bool skipNext = false;
  Suit activeSuit;
  std::optional<int64_t> winnerSeat;  // index into players
  std::optional<PendingChoice> pendingChoice;
  std::vector<ActiveRule> gameRules;   // the rules of the game in progress
  std::string gameScript;              // the script the game in progress runs
  std::string script;                  // the table's script for the next game
  std::vector<ActiveRule> houseRules;  // the table's whole rule list
  // The table's move log and score in their stored form (hub/move_log.h),
  // kept as they come; empty for none.
  std::string history;

  bool operator==(const TableRecord&) const;
};

// Rule lists equal in every field.
bool SameRules(const std::vector<ActiveRule>& a,
               const std::vector<ActiveRule>& b);

// A card list in one byte per card, suit * 8 + value (in the orders of
// kSuits and kValues), top card last: what the store writes. nullopt when a
// card is not one of the 32 (then the list is written as JSON).
std::optional<std::string> PackCards(const std::vector<Card>& cards);
// False on a byte that is not a card.
bool UnpackCards(std::string_view bytes, std::vector<Card>* out);

// Every seat's hand in one list: per seat a count byte then its cards as
// PackCards writes them. nullopt when a card is not one of the 32 or a hand
// holds more than 255 (then the hands are written as JSON, EncodeHands).
std::optional<std::string> PackHands(const std::vector<PlayerRecord>& seats);
// The hands, in seat order; false on bytes PackHands does not write.
bool UnpackHands(std::string_view bytes, std::vector<std::vector<Card>>* out);

// The JSON texts of the record's list columns.
std::string EncodeCards(const std::vector<Card>& cards);
std::string EncodeRules(const std::vector<ActiveRule>& rules);
std::string EncodePendingChoice(const PendingChoice& c);
// A list of the seats' hands, each as EncodeCards writes it.
std::string EncodeHands(const std::vector<PlayerRecord>& seats);
// False on anything but the shapes written above.
bool DecodeCards(std::string_view text, std::vector<Card>* out);
bool DecodeRules(std::string_view text, std::vector<ActiveRule>* out);
bool DecodePendingChoice(std::string_view text, PendingChoice* out);
bool DecodeHands(std::string_view text, std::vector<std::vector<Card>>* out);

}  // namespace zelmo::store
