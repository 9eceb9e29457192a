#include "hub/playable_hint.h"

#include "script/script_runtime.h"

namespace zelmo::hub {

const std::optional<std::vector<int64_t>>& PlayableHint::Of(Game& g) {
  if (game_ == &g && version_ == g.version()) return indices_;
  {
    ScriptDeadline deadline(std::chrono::steady_clock::now() + kHintScriptTime);
    indices_ = g.PlayableNow();
  }
  game_ = &g;
  version_ = g.version();
  return indices_;
}

}  // namespace zelmo::hub
