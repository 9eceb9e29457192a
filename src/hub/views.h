#pragma once
// What each receiver sees of a table. Runs on the table's shard.

#include <string>

#include "engine/game.h"
#include "hub/wire.h"

namespace zelmo::hub {

// The view of g for the player receiverID.
gameView buildView(const Game& g, const std::string& receiverID);
// The view of g with every seat's hand, for updateFrames.
gameView buildTableView(const Game& g);

}  // namespace zelmo::hub
