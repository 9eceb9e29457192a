#pragma once
// What the end-to-end tests of the store, of shutdown and of the metrics
// share: a scratch folder with a database path, a reader of the stored
// tables that needs nothing of zelmo's own code, and the consistency
// checks a stored table must pass.

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/zelmo/zelmo_e2e_fixture.h"
#include "support/temp_dir.h"

namespace zelmo_e2e {

namespace fs = std::filesystem;

// A folder of its own per test, removed afterwards.
class ScratchDir {
 public:
  std::string File(const std::string& name) const {
    return (dir_.path() / name).string();
  }

 private:
  zt::TempDir dir_{"zelmo_e2e_"};
};

struct StoredSeat {
  std::string id;
  std::string name;
  std::vector<std::string> hand;  // "suit/value"
};

struct StoredTable {
  std::string id;
  std::string phase;
  int64_t currentPlayer = 0;
  int64_t penalty = 0;
  bool skip = false;
  std::string suit;
  std::vector<std::string> deck, discard;
  std::optional<int64_t> winnerSeat;
  std::string script;
  std::string gameRules;
  std::vector<StoredSeat> seats;
};

inline std::vector<std::string> CardsOf(const std::string& text) {
  std::vector<std::string> out;
  auto v = zelmo::ParseJson(text);
  if (!v.ok() || !v->is_array()) {
    ADD_FAILURE() << "not a card list: " << text;
    return out;
  }
  for (const auto& c : v->as_array()) {
    out.push_back(S(c.at("suit")) + "/" + S(c.at("value")));
  }
  return out;
}

// Packed cards: one byte per card (suit * 8 + value).
inline std::vector<std::string> CardsOfBytes(const unsigned char* p, int n) {
  static const char* const kSuit[] = {"hearts", "diamonds", "spades", "clubs"};
  static const char* const kValue[] = {"7",     "8",     "9",    "10",
                                       "under", "upper", "king", "ace"};
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    if (p[k] >= 32) {
      ADD_FAILURE() << "not a card: " << int{p[k]};
      continue;
    }
    out.push_back(std::string(kSuit[p[k] / 8]) + "/" + kValue[p[k] % 8]);
  }
  return out;
}

// A card column: packed or a JSON list.
inline std::vector<std::string> CardsAt(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_BLOB) {
    const auto* p = sqlite3_column_text(st, i);
    return CardsOf(p ? reinterpret_cast<const char*>(p) : "");
  }
  return CardsOfBytes(
      static_cast<const unsigned char*>(sqlite3_column_blob(st, i)),
      sqlite3_column_bytes(st, i));
}

// The hands column: per seat a count byte and its packed cards, or a JSON
// list of card lists.
inline std::vector<std::vector<std::string>> HandsAt(sqlite3_stmt* st, int i) {
  std::vector<std::vector<std::string>> out;
  if (sqlite3_column_type(st, i) != SQLITE_BLOB) {
    const auto* p = sqlite3_column_text(st, i);
    auto v = zelmo::ParseJson(p ? reinterpret_cast<const char*>(p) : "");
    if (!v.ok() || !v->is_array()) {
      ADD_FAILURE() << "not a list of hands";
      return out;
    }
    for (const auto& h : v->as_array())
      out.push_back(CardsOf(json::serialize(h)));
    return out;
  }
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
  const int n = sqlite3_column_bytes(st, i);
  for (int k = 0; k < n; k += 1 + p[k]) {
    if (k + 1 + p[k] > n) {
      ADD_FAILURE() << "a hand past the end of the list";
      break;
    }
    out.push_back(CardsOfBytes(p + k + 1, p[k]));
  }
  return out;
}

inline std::string Col(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p ? reinterpret_cast<const char*>(p) : "";
}

// Every stored table, read straight from the file (read only).
inline std::vector<StoredTable> ReadStoredTables(const std::string& path) {
  std::vector<StoredTable> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* t = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, phase, current_player, penalty_cards, "
                     "skip_next, active_suit, deck, discard_pile, "
                     "winner_seat, script, game_rules, hands FROM tables "
                     "JOIN table_scripts c ON c.table_id = id JOIN "
                     "table_states s ON s.table_id = id ORDER BY id",
                     -1, &t, nullptr);
  while (t && sqlite3_step(t) == SQLITE_ROW) {
    StoredTable r;
    r.id = Col(t, 0);
    r.phase = Col(t, 1);
    r.currentPlayer = sqlite3_column_int64(t, 2);
    r.penalty = sqlite3_column_int64(t, 3);
    r.skip = sqlite3_column_int64(t, 4) != 0;
    r.suit = Col(t, 5);
    r.deck = CardsAt(t, 6);
    r.discard = CardsAt(t, 7);
    if (sqlite3_column_type(t, 8) != SQLITE_NULL)
      r.winnerSeat = sqlite3_column_int64(t, 8);
    r.script = Col(t, 9);
    r.gameRules = Col(t, 10);
    for (auto& hand : HandsAt(t, 11)) r.seats.push_back({"", "", hand});
    out.push_back(std::move(r));
  }
  sqlite3_finalize(t);
  sqlite3_stmt* p = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT table_id, seat, id, name FROM players ORDER BY "
                     "table_id, seat",
                     -1, &p, nullptr);
  while (p && sqlite3_step(p) == SQLITE_ROW) {
    std::string table = Col(p, 0);
    const auto seat = static_cast<size_t>(sqlite3_column_int64(p, 1));
    for (StoredTable& r : out) {
      if (r.id != table) continue;
      if (seat >= r.seats.size()) {
        ADD_FAILURE() << "table " << table << ": seat " << seat
                      << " has no hand";
        continue;
      }
      r.seats[seat].id = Col(p, 2);
      r.seats[seat].name = Col(p, 3);
    }
  }
  sqlite3_finalize(p);
  sqlite3_close(db);
  return out;
}

// What must hold of every stored table under the standard rules: the 32
// cards each exactly once across hands and piles, the turn on a seated
// player, a winner (with an empty hand) exactly when the game ended.
inline void ExpectConsistent(const StoredTable& t) {
  SCOPED_TRACE("table " + t.id + " (" + t.phase + ")");
  const auto seats = static_cast<int64_t>(t.seats.size());
  EXPECT_LE(seats, 4);
  if (t.phase == "waiting" && t.discard.empty()) {
    EXPECT_EQ(t.deck.size(), 32u);
    for (const auto& s : t.seats) EXPECT_TRUE(s.hand.empty());
  } else {
    std::vector<std::string> all = t.deck;
    all.insert(all.end(), t.discard.begin(), t.discard.end());
    for (const auto& s : t.seats)
      all.insert(all.end(), s.hand.begin(), s.hand.end());
    std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(all.size(), 32u);
    EXPECT_EQ(distinct.size(), 32u);
    EXPECT_FALSE(t.discard.empty());
  }
  if (t.phase == "playing") {
    EXPECT_GE(t.currentPlayer, 0);
    EXPECT_LT(t.currentPlayer, seats);
    EXPECT_GE(seats, 2);
  }
  EXPECT_EQ(t.winnerSeat.has_value(), t.phase == "ended");
  if (t.winnerSeat) {
    ASSERT_GE(*t.winnerSeat, 0);
    ASSERT_LT(*t.winnerSeat, seats);
    EXPECT_TRUE(t.seats[*t.winnerSeat].hand.empty());
  }
}

// A stored table or a player's view reduced to what both show of one
// seat's position: phase, turn, penalty, skip, suit, top card, hand sizes
// and that seat's own hand.
inline std::string PositionKey(const StoredTable& t, size_t seat) {
  std::string k = t.phase + "|" + std::to_string(t.currentPlayer) + "|" +
                  std::to_string(t.penalty) + "|" + (t.skip ? "1" : "0") + "|" +
                  t.suit + "|" + (t.discard.empty() ? "" : t.discard.back()) +
                  "|";
  for (const auto& s : t.seats) k += std::to_string(s.hand.size()) + ",";
  k += "|";
  for (const auto& c : t.seats[seat].hand) k += c + ",";
  return k;
}

inline std::string PositionKey(const json::object& view,
                               const std::string& me) {
  std::string k = S(view.at("state")) + "|" +
                  std::to_string(view.at("current_player_index").as_int64()) +
                  "|" + std::to_string(view.at("penalty_cards").as_int64()) +
                  "|" + (view.at("skip_next").as_bool() ? "1" : "0") + "|" +
                  S(view.at("active_suit")) + "|";
  const json::value& pile = view.at("discard_pile");
  if (pile.is_array()) {
    const json::value& top = pile.as_array().at(0);
    k += S(top.at("suit")) + "/" + S(top.at("value"));
  }
  k += "|";
  std::string own;
  for (const auto& p : view.at("players").as_array()) {
    k += std::to_string(p.at("hand_count").as_int64()) + ",";
    if (S(p.at("id")) == me && p.at("hand").is_array()) {
      for (const auto& c : p.at("hand").as_array())
        own += S(c.at("suit")) + "/" + S(c.at("value")) + ",";
    }
  }
  return k + "|" + own;
}

}  // namespace zelmo_e2e
