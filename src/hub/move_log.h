#pragma once
// What a table remembers of its play for version 2 clients: the last moves
// of the current game and every player's wins at the table. It lives with
// the table across rebuilds of an ended game and is kept in the store in a
// compact binary form (a card is a byte, a mover its seat index).
//
// Bounds: at most kMaxMoves moves (the oldest go first); a choice is the
// option text the engine accepted (at most 100 UTF-16 units, so at most 300
// bytes); a card that is none of the 32 keeps at most kMaxCardTextBytes of
// its suit and of its value; at most kMaxWinners player ids, those no longer
// seated with the fewest wins going first.
//
// Thread-safety: none of its own; only the table's shard touches it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bots/bot_policy.h"
#include "common/cards.h"
#include "engine/game.h"

namespace zelmo::hub {

struct wsMessage;

enum class MoveKind : uint8_t { kPlay = 0, kDraw = 1, kChoice = 2, kPass = 3 };

// The text of kind on the wire: "play", "draw", "choice" or "pass".
std::string_view MoveKindName(MoveKind kind);

struct LoggedMove {
  std::string by;  // player id
  MoveKind kind = MoveKind::kDraw;
  Card card;            // plays only
  std::string choice;   // answers only
  bool server = false;  // the server moved for an away seat or a bot
  bool operator==(const LoggedMove&) const = default;
};

// A player's move as read from the table before it is made: what the move
// log gets once the move has gone through.
struct PendingMove {
  uint64_t version = 0;  // of the game before the move
  std::vector<LoggedMove> moves;
  // The mover's hand size before a draw: a draw that found no card to take
  // still moves the version, but nothing happened that the log could show.
  std::optional<size_t> handBefore;
};

class MoveLog {
 public:
  static constexpr size_t kMaxMoves = 30;
  static constexpr size_t kMaxWinners = 16;
  static constexpr size_t kMaxCardTextBytes = 64;

  // Before m (a "draw", "play" or "choice" of a registered player) is
  // applied to g.
  static PendingMove Before(const Game& g, const wsMessage& m);
  // After the move: logged when it went past the engine's checks (g's
  // version moved), and a win it brought is counted.
  void After(const PendingMove& pending, const Game& g);
  // After a server move for actor at g.
  void AfterServerMove(const bots::BotMove& move, const std::string& actor,
                       const Game& g);
  // A new game was dealt: its moves start afresh; wins stay.
  void NewGame();

  const std::deque<LoggedMove>& moves() const { return moves_; }
  const std::map<std::string, int64_t>& wins() const { return wins_; }

  // The compact form kept in the store; seatIDs (the table's seats in
  // order) let a mover or winner be written as its seat index.
  std::string Encode(const std::vector<std::string>& seatIDs) const;
  // The log written by Encode with the same seats; nullopt for bytes that
  // are not such a log. Empty bytes are an empty log (a table stored
  // before logs were kept).
  static std::optional<MoveLog> Decode(std::string_view bytes,
                                       const std::vector<std::string>& seatIDs);

  bool operator==(const MoveLog&) const = default;

 private:
  void add(LoggedMove move);
  // Counts g's win once per game.
  void noteWin(const Game& g);

  std::deque<LoggedMove> moves_;
  std::map<std::string, int64_t> wins_;
  bool winCounted_ = false;  // the current game's win is in wins_
};

// The seat ids of g, in seat order.
std::vector<std::string> SeatIDs(const Game& g);

}  // namespace zelmo::hub
