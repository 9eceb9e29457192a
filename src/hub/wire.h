#pragma once
// The WebSocket and HTTP wire of zelmo: decoding of client messages and the
// exact bytes of every server message. Pure functions; no state, any thread.
//
// Outgoing conventions: records keep their fields in declaration order,
// messages built as maps have alphabetical keys, no spaces, "<", ">" and "&"
// escaped, and every frame is one JSON object followed by "\n".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "engine/game.h"
#include "hub/move_log.h"

namespace zelmo::hub {

// A client-to-server message. Every key is optional; a missing key leaves
// its field empty.
struct wsMessage {
  std::string Type;
  std::string PlayerID;
  std::string PlayerName;
  std::string GameID;
  std::vector<int64_t> CardIndices;
  std::optional<int64_t> CardIdx;  // 0 is a present value
  zelmo::Suit ChosenSuit;
  std::string Choice;
  std::string Script;
  std::string Description;
  // A "set_rule"'s play-test report; a value that is no string is ignored,
  // so that the key stays unknown to version 1 (read by version 2 only).
  std::string Playtest;
  // A "remove_bot"'s seat to remove; read like Playtest, for version 2.
  std::string BotID;
  // Filled for a "rejoin" from a version 2 connection only (seat_messages.h).
  std::string Token;
};

// Keys match regardless of letter case, a later key wins, unknown keys are
// ignored. Not one JSON object (or null), or a value of the wrong type
// (text or a fraction for an index, say), gives no message.
std::optional<wsMessage> DecodeWsMessage(std::string_view text);

// One seat as one receiver sees it.
struct playerView {
  std::string ID;
  std::string Name;
  int64_t HandCount = 0;
  // The whole hand for the receiver's own seat, none (null) for the others.
  std::optional<std::vector<Card>> Hand;
  // Version 2: the hand indices the rules accept now, for the seat to move
  // (key left out when none).
  std::optional<std::vector<int64_t>> Playable{};
};

// Version 2: what happened at the table, after "players".
struct historyView {
  std::vector<LoggedMove> RecentMoves;  // oldest first
  std::map<std::string, int64_t> Wins;  // only ids with a win
};

// One receiver's view of a table.
struct gameView {
  std::string ID;
  std::string State;
  int64_t CurrentPlayer = 0;
  zelmo::Suit ActiveSuit;
  int64_t PenaltyCards = 0;
  bool SkipNext = false;
  std::optional<Card> DiscardTop;  // written as a one-card list, or null
  std::optional<Player> Winner;    // a copy of the winner's record
  std::optional<zelmo::PendingChoice> PendingChoice;  // key left out if none
  std::vector<ActiveRule> ActiveRules;                // null when empty
  std::vector<playerView> Players;                    // always a list
  std::optional<historyView> History{};               // keys left out if none
};

// {"game_id":…,"type":"created"}
std::string EncodeCreated(std::string_view gameID);
// {"message":…,"type":"error"}
std::string EncodeError(std::string_view message);
// The version 2 error: {"code","game_id" (only when not empty),"message",
// "type":"error"}.
std::string EncodeCodedError(std::string_view code, std::string_view gameID,
                             std::string_view message);
// {"game":{…},"type":"update"}
std::string EncodeUpdate(const gameView& view);
// Where a stretch of an encoded update that not every receiver gets lies:
// a seat's "hand" value, or a "playable" or the history keys, each from the
// comma before it.
struct updatePart {
  enum Kind { kHand, kPlayable, kHistory } kind;
  size_t begin = 0;
  size_t end = 0;
  size_t seat = 0;  // for a hand or a hint
};

// The "update" frames of one table for any number of receivers. The table
// is encoded once; each receiver's frame takes the shared bytes and, for
// every seat, the seat's hand when the seat's ID is the receiver's, else
// null. For(id) is byte for byte EncodeUpdate of the view in which only
// the seats whose ID is id keep their Hand, and no seat its Playable and
// History is left out; For(id, true), the version 2 frame, keeps History
// and the Playable of the seats whose ID is id.
// Thread-safety: immutable after construction.
class updateFrames {
 public:
  // view: every seat whose hand its owner may see has Hand set.
  explicit updateFrames(const gameView& view);
  std::string For(std::string_view receiverID, bool v2 = false) const;
  // A version 2 watcher's: no hand, no Playable, History kept.
  std::string ForWatcher() const;

 private:
  std::string assemble(const std::string* receiverID, bool v2) const;

  std::string full_;               // the frame with everything in view
  std::vector<updatePart> parts_;  // in the order of full_
  std::vector<std::string> ids_;   // seat ids
};

// {"rules":[…]|null,"script":…,"type":"rules_updated"}
// v2: each rule with a play-test report carries it as "playtest".
std::string EncodeRulesUpdated(const std::vector<ActiveRule>& rules,
                               std::string_view script, bool v2 = false);
// The body of "/api/script": {"script":…}
std::string EncodeScriptBody(std::string_view script);

}  // namespace zelmo::hub
