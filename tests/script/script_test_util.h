#pragma once
// Small fixtures shared by the script tests: a plain snapshot and two cards.

#include "script/script_runtime.h"

namespace zelmo::testutil {

inline GameScriptState someState() {
  GameScriptState s;
  s.ActiveSuit = "hearts";
  s.Hand = {{"hearts", "7"}};
  s.PlayerCount = 2;
  s.HandCounts = {1, 4};
  s.Direction = 1;
  return s;
}

inline const Card kSeven{"hearts", "7"};
inline const Card kNine{"hearts", "9"};

}  // namespace zelmo::testutil
