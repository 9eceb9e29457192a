/*
 * Keeps a table's recent moves and win counts and turns them into bytes and back. A player's move
 * takes two steps: Before reads cards and hand size while the game is still untouched, and After
 * logs them once the version shows that the move went through. AfterServerMove needs no first
 * step, since its argument already tells what happened. Both end in add, which keeps the bounds,
 * and noteWin. Encode and Decode mirror each other field by field through Writer and Reader, so
 * they must change together and be given the same seats in the same order.
 */
#include "hub/move_log.h"

#include <algorithm>
#include <utility>

#include "hub/wire.h"

namespace zelmo::hub {
namespace {

// The stored form, version 1 (all lengths little-endian):
//   1, move count, each move: flags (kind | server << 2), who, then a play's
//   card or an answer's text16;
//   winner count, each: who, wins (4 bytes); 1 when the game's win is
//   counted, else 0.
// who: a seat index below 255, or 255 and the id as text16. A card: its byte
// suit * 8 + value (as in the store's card lists), or 255 and suit and
// value as text8 each.
constexpr uint8_t kFormat = 1;
// Marks a spelled-out seat or card, so no seat index or card byte may reach it.
constexpr uint8_t kInline = 255;
// The bit just above the two that hold a MoveKind (0 to 3); a fifth kind would collide with it.
constexpr uint8_t kServerFlag = 4;

class Writer {
 public:
  void Byte(size_t b) { out_.push_back(static_cast<char>(b & 0xff)); }
  void Text8(std::string_view s) {
    // Nothing is cut here: a text over 255 bytes would get a wrong length. Card texts fit because
    // add trims them.
    Byte(s.size());
    out_.append(s);
  }
  void Text16(std::string_view s) {
    // Cut first, so that the two length bytes match what follows. A length of 300 is written as
    // 44, 1.
    s = s.substr(0, 0xffff);
    Byte(s.size());
    Byte(s.size() >> 8);
    out_.append(s);
  }
  void Who(const std::string& id, const std::vector<std::string>& seats) {
    auto it = std::find(seats.begin(), seats.end(), id);
    const auto seat = static_cast<size_t>(it - seats.begin());
    // An id without a seat, such as a winner who has left, is written out in full.
    if (it != seats.end() && seat < kInline) {
      Byte(seat);
    } else {
      Byte(kInline);
      Text16(id);
    }
  }
  void Card(const zelmo::Card& c) {
    auto suit = std::find(kSuits.begin(), kSuits.end(), c.Suit);
    auto value = std::find(kValues.begin(), kValues.end(), c.Value);
    if (suit != kSuits.end() && value != kValues.end()) {
      // With eight values, suit index 2 and value index 3 give 2 * 8 + 3 = 19; the reader gets
      // them back as 19 / 8 and 19 % 8.
      Byte(static_cast<size_t>(suit - kSuits.begin()) * kValues.size() +
           static_cast<size_t>(value - kValues.begin()));
      return;
    }
    Byte(kInline);
    Text8(c.Suit);
    Text8(c.Value);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Every read checks what is left; a short or malformed input fails.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Byte(size_t* b) {
    if (in_.empty()) return false;
    *b = static_cast<unsigned char>(in_.front());
    in_.remove_prefix(1);
    return true;
  }
  bool Text(size_t n, std::string* s) {
    if (in_.size() < n) return false;
    s->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Text8(std::string* s) {
    size_t n;
    return Byte(&n) && Text(n, s);
  }
  bool Text16(std::string* s) {
    size_t lo, hi;
    // The && chain fixes the read order: low byte, high byte, then that many bytes of text.
    return Byte(&lo) && Byte(&hi) && Text(lo | hi << 8, s);
  }
  bool Who(const std::vector<std::string>& seats, std::string* id) {
    size_t b;
    if (!Byte(&b)) return false;
    if (b == kInline) return Text16(id);
    // Only the range is checked. A reordered seat list would pass and name the wrong player.
    if (b >= seats.size()) return false;
    *id = seats[b];
    return true;
  }
  bool Card(zelmo::Card* c) {
    size_t b;
    if (!Byte(&b)) return false;
    if (b == kInline) return Text8(&c->Suit) && Text8(&c->Value);
    if (b >= kSuits.size() * kValues.size()) return false;
    c->Suit = std::string(kSuits[b / kValues.size()]);
    c->Value = std::string(kValues[b % kValues.size()]);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// At most max bytes of s, never ending inside a UTF-8 sequence.
std::string Cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With max 64 and a three-byte character at 62 to 64, n steps back to 62.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

// The result points into g and is null for an id that has no seat.
const Player* Seat(const Game& g, const std::string& id) {
  for (const auto& p : g.Players)
    if (p->ID == id) return p.get();
  return nullptr;
}

}  // namespace

std::string_view MoveKindName(MoveKind kind) {
  switch (kind) {
    case MoveKind::kPlay:
      return "play";
    case MoveKind::kDraw:
      return "draw";
    case MoveKind::kChoice:
      return "choice";
    case MoveKind::kPass:
      return "pass";
  }
  return "draw";
}

std::vector<std::string> SeatIDs(const Game& g) {
  std::vector<std::string> ids;
  ids.reserve(g.Players.size());
  for (const auto& p : g.Players) ids.push_back(p->ID);
  return ids;
}

PendingMove MoveLog::Before(const Game& g, const wsMessage& m) {
  // After compares this version with the later one to tell whether the move was accepted.
  PendingMove pending{g.version(), {}};
  if (m.Type == "choice") {
    pending.moves.push_back({m.PlayerID, MoveKind::kChoice, {}, m.Choice});
  } else if (m.Type == "play") {
    // As PlayMove reads it: a non-empty "card_indices" wins.
    std::vector<int64_t> selection = m.CardIndices;
    if (selection.empty() && m.CardIdx) selection = {*m.CardIdx};
    const Player* p = Seat(g, m.PlayerID);
    // Indices become cards now, because they refer to the hand as it is before the play.
    for (int64_t i : selection) {
      if (p == nullptr || i < 0 || i >= static_cast<int64_t>(p->Hand.size()))
        continue;  // refused by the engine anyway
      pending.moves.push_back(
          {m.PlayerID, MoveKind::kPlay, p->Hand[static_cast<size_t>(i)], {}});
    }
  } else {
    // A waiting skip is passed on by a "draw" that takes no card.
    const bool pass = g.PenaltyCards == 0 && g.SkipNext;
    pending.moves.push_back(
        {m.PlayerID, pass ? MoveKind::kPass : MoveKind::kDraw, {}, {}});
    const Player* p = Seat(g, m.PlayerID);
    // Set only for a real draw, so After skips its hand check for plays, choices and passes.
    if (!pass && p != nullptr) pending.handBefore = p->Hand.size();
  }
  return pending;
}

void MoveLog::After(const PendingMove& pending, const Game& g) {
  if (g.version() == pending.version) return;  // refused: nothing happened
  if (pending.handBefore) {
    // front() exists here: handBefore is set only where Before has just pushed a move.
    const Player* p = Seat(g, pending.moves.front().by);
    if (p != nullptr && p->Hand.size() == *pending.handBefore) return;
  }
  // A play of three cards becomes three entries, each counting towards kMaxMoves.
  for (const LoggedMove& move : pending.moves) add(move);
  noteWin(g);
}

void MoveLog::AfterServerMove(const bots::BotMove& move,
                              const std::string& actor, const Game& g) {
  using Kind = bots::BotMove::Kind;
  switch (move.kind) {
    case Kind::kPlayed:
      for (const Card& c : move.cards)
        add({actor, MoveKind::kPlay, c, {}, true});
      break;
    case Kind::kDrew:
      add({actor,
           move.drawn == 0 ? MoveKind::kPass : MoveKind::kDraw,
           {},
           {},
           true});
      break;
    case Kind::kAnswered:
      add({actor, MoveKind::kChoice, {}, move.answer, true});
      break;
    // Nothing was done, so there is neither a move to log nor a win to look for.
    case Kind::kStuck:
      return;
  }
  noteWin(g);
}

void MoveLog::NewGame() {
  moves_.clear();
  // Without this reset noteWin would ignore the win of every later game.
  winCounted_ = false;
}

void MoveLog::add(LoggedMove move) {
  if (move.kind == MoveKind::kPlay) {
    move.card.Suit = Cut(move.card.Suit, kMaxCardTextBytes);
    move.card.Value = Cut(move.card.Value, kMaxCardTextBytes);
  }
  // Dropping one before adding one keeps the size within kMaxMoves, which Decode insists on and
  // which fits the single count byte.
  if (moves_.size() == kMaxMoves) moves_.pop_front();
  moves_.push_back(std::move(move));
}

void MoveLog::noteWin(const Game& g) {
  // Called after each logged move, so the flag stops an ended game from being counted again.
  if (winCounted_ || g.State != kStateEnded || g.Winner == nullptr) return;
  winCounted_ = true;
  ++wins_[g.Winner->ID];
  while (wins_.size() > kMaxWinners) {
    // The fewest wins among those no longer seated, else among all; never
    // the winner just counted.
    auto drop = wins_.end();
    // The first pass spares seated players; the second runs only if the first found nobody. If
    // those gone have 3 and 2 wins and a seated player has 1, the one with 2 goes.
    for (bool seatedToo : {false, true}) {
      for (auto it = wins_.begin(); it != wins_.end(); ++it) {
        if (it->first == g.Winner->ID ||
            (!seatedToo && Seat(g, it->first) != nullptr))
          continue;
        // The strict comparison leaves a tie with the id that sorts first.
        if (drop == wins_.end() || it->second < drop->second) drop = it;
      }
      if (drop != wins_.end()) break;
    }
    // drop is valid here: more than kMaxWinners entries remain and the second pass skips just one
    // of them.
    wins_.erase(drop);
  }
}

std::string MoveLog::Encode(const std::vector<std::string>& seatIDs) const {
  Writer w;
  w.Byte(kFormat);
  w.Byte(moves_.size());
  for (const LoggedMove& m : moves_) {
    // A choice made by the server is 2 | 4 = 6.
    w.Byte(static_cast<size_t>(m.kind) | (m.server ? kServerFlag : 0));
    w.Who(m.by, seatIDs);
    // Draws and passes carry nothing more; Decode decides by the same kinds what to read next.
    if (m.kind == MoveKind::kPlay) w.Card(m.card);
    if (m.kind == MoveKind::kChoice) w.Text16(m.choice);
  }
  w.Byte(wins_.size());
  for (const auto& [id, n] : wins_) {
    w.Who(id, seatIDs);
    // Low byte first, so 300 wins become 44, 1, 0, 0. Only the low 32 bits are kept.
    for (int shift = 0; shift < 32; shift += 8)
      w.Byte(static_cast<size_t>(n) >> shift);
  }
  w.Byte(winCounted_ ? 1 : 0);
  return w.Take();
}

std::optional<MoveLog> MoveLog::Decode(
    std::string_view bytes, const std::vector<std::string>& seatIDs) {
  MoveLog log;
  if (bytes.empty()) return log;
  Reader r(bytes);
  size_t format, count;
  // The format is checked before anything else is read, and the count before any move is built.
  if (!r.Byte(&format) || format != kFormat || !r.Byte(&count) ||
      count > kMaxMoves)
    return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    size_t flags;
    LoggedMove m;
    // A flag bit above the lowest three fails the whole log rather than being ignored.
    if (!r.Byte(&flags) || (flags & ~size_t{7}) != 0 || !r.Who(seatIDs, &m.by))
      return std::nullopt;
    // The mask leaves 0 to 3, each of which is a MoveKind.
    m.kind = static_cast<MoveKind>(flags & 3);
    m.server = (flags & kServerFlag) != 0;
    if (m.kind == MoveKind::kPlay && !r.Card(&m.card)) return std::nullopt;
    if (m.kind == MoveKind::kChoice && !r.Text16(&m.choice))
      return std::nullopt;
    log.moves_.push_back(std::move(m));
  }
  if (!r.Byte(&count) || count > kMaxWinners) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    std::string id;
    if (!r.Who(seatIDs, &id)) return std::nullopt;
    int64_t n = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      size_t b;
      if (!r.Byte(&b)) return std::nullopt;
      n |= static_cast<int64_t>(b) << shift;
    }
    // Should an id occur twice, the later count replaces the earlier.
    log.wins_[id] = n;
  }
  size_t counted;
  // Left-over bytes are an error too, so a log must end exactly here.
  if (!r.Byte(&counted) || counted > 1 || !r.done()) return std::nullopt;
  log.winCounted_ = counted == 1;
  return log;
}

}  // namespace zelmo::hub
