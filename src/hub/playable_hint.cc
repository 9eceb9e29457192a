#include "hub/playable_hint.h"

#include <chrono>

#include "common/settings.h"
#include "script/script_runtime.h"

namespace zelmo::hub {
namespace {

// Read once: it is checked with every setting before the program serves.
std::chrono::milliseconds HintScriptTime() {
  static const std::chrono::milliseconds bound =
      settings::Millis("ZELMO_HINT_SCRIPT_MS");
  return bound;
}

}  // namespace

const std::optional<std::vector<int64_t>>& PlayableHint::Of(Game& g) {
  if (game_ == &g && version_ == g.version()) return indices_;
  if (HintScriptTime().count() == 0) {
    indices_.reset();
  } else {
    ScriptDeadline deadline(std::chrono::steady_clock::now() +
                            HintScriptTime());
    indices_ = g.PlayableNow();
  }
  game_ = &g;
  version_ = g.version();
  return indices_;
}

}  // namespace zelmo::hub
