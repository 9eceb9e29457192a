#pragma once
// A hostile body wrapped into a whole rules script, shared by the hostile
// benchmarks and tests, in process and against the real program.

#include <string>
#include <string_view>

namespace zelmo_e2e {

// Where a hostile body runs: at the top level of the script (so while
// "set_rule" checks it), or as the body of a hook.
enum class Hook { kTopLevel, kCanPlay, kOnPlayed };

// A rules script around body, keeping a global "keep" for bodies that
// hoard between calls.
inline std::string ScriptFor(Hook hook, std::string_view body) {
  const std::string b(body);
  switch (hook) {
    case Hook::kTopLevel:
      return b +
             "\nfunction canPlay() { return true; }\n"
             "function onPlayed() { return {}; }\n";
    case Hook::kCanPlay:
      return "var keep = [];\nfunction canPlay(cards, topCard, state) {\n" + b +
             "\n}\nfunction onPlayed() { return {}; }\n";
    case Hook::kOnPlayed:
      return "var keep = [];\nfunction canPlay() { return true; }\n"
             "function onPlayed(cards, state) {\n" +
             b + "\n}\n";
  }
  return b;
}

}  // namespace zelmo_e2e
