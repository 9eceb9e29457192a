#pragma once
// What each receiver sees of a table. Runs on the table's shard.

#include <string>

#include "engine/game.h"
#include "hub/shard.h"
#include "hub/wire.h"

namespace zelmo::hub {

// The view of g for the player receiverID.
gameView buildView(const Game& g, const std::string& receiverID);
// The view of g with every seat's hand, for updateFrames.
gameView buildTableView(const Game& g);

// The version 2 view of table t with every seat's hand, its move log and
// score, and the hint of the seat to move when a version 2 connection is
// registered for it (asked of the rules once per change, see PlayableHint).
gameView buildTableViewV2(Table& t);
// The version 2 view of t for the player receiverID.
gameView buildViewV2(Table& t, const std::string& receiverID);
// The version 2 view of t for a watcher: no hand, no hint.
gameView buildWatcherView(Table& t);

}  // namespace zelmo::hub
