#pragma once
// Conversions between a running table (Game) and its stored record.
//
// Thread-safety: on the table's thread; RestoreTable makes a new Game and
// must run on a thread with a script engine, like NewGame.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/game.h"
#include "store/table_record.h"

namespace zelmo::persist {

// The record of g, with the table's current script and rule list (which
// the next game gets). Token hashes are left empty for the caller to fill.
store::TableRecord RecordFromGame(const Game& g, const std::string& script,
                                  const std::vector<ActiveRule>& houseRules);

struct RestoredTable {
  std::unique_ptr<Game> game;
  std::string script;  // for the next game
  std::vector<ActiveRule> houseRules;
  std::vector<std::string> tokenHashes;  // per seat
  std::vector<bool> bots;                // per seat
};

// Builds the table of r as it was. A script that no longer compiles is
// replaced by the standard rules with a log line, and the table keeps its
// state; fails only when even the standard rules cannot be compiled.
Result<RestoredTable> RestoreTable(const store::TableRecord& r);

}  // namespace zelmo::persist
