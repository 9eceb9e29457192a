#pragma once
// The "playable" hint of a table's seat to move, kept with the table so
// that it is asked of the rules once per change of the game, however many
// updates and receivers follow.
//
// Bounds: at most one canPlay call per distinct card in the mover's hand
// per change, all of them together cut off after ZELMO_HINT_SCRIPT_MS
// (default 20 ms; 0: no hints, no calls); a failed or cut-off call gives no
// hint.
//
// Thread-safety: none of its own; only the table's shard touches it.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/game.h"

namespace zelmo::hub {

class PlayableHint {
 public:
  // The hint of g as it is now (see Game::PlayableNow).
  const std::optional<std::vector<int64_t>>& Of(Game& g);
  // g was replaced by a new game: nothing known holds any more.
  void Forget() { game_ = nullptr; }

 private:
  const Game* game_ = nullptr;  // what indices_ was computed for
  uint64_t version_ = 0;
  std::optional<std::vector<int64_t>> indices_;
};

}  // namespace zelmo::hub
