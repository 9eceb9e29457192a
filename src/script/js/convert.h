#pragma once
// Conversion between the engine's values and the runtime's C++ types, in
// both directions, and the pinned names they use. Every function runs on an
// engine's thread inside a call and returns false only when the script
// threw or was cut off meanwhile (the failure is then pending).

#include <js/Id.h>
#include <js/RootingAPI.h>
#include <js/Value.h>
#include <jsapi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "script/script_runtime.h"

namespace zelmo::spidermonkey {

constexpr int64_t kMaxListLength = 1024;
// Texts a player reads are cut to sizes a player can read; every other
// text has its own cap, in UTF-16 units (a pair is never split).
constexpr uint32_t kMaxChoiceOptions = 16;
constexpr size_t kMaxPromptChars = 500;
constexpr size_t kMaxOptionChars = 100;
constexpr size_t kMaxSuitChars = 100;
constexpr size_t kMaxCardTextChars = 16;  // longer is no card name
constexpr size_t kMaxErrorChars = 1000;

// Pinned atoms for every property name the runtime uses and for the card
// texts: pinned strings never move or die, so they need no rooting, and
// using them saves an atomisation per property on every call.
// clang-format off
#define ZELMO_SCRIPT_NAMES(X)                                               \
  X(suit) X(value) X(activeSuit) X(penaltyCards) X(skipNext) X(chosenSuit) \
  X(hand) X(playerCount) X(handCounts) X(direction) X(length)              \
  X(instantWin) X(extraTurn) X(reverseDir) X(choicePrompt)                 \
  X(choiceOptions) X(discardIndex) X(playerHands) X(discardPile)           \
  X(playedPile) X(deck) X(currentPlayerIndex) X(canPlay) X(onPlayed)       \
  X(onChoice)
// clang-format on

struct Names {
#define ZELMO_DECLARE_NAME(n) jsid n;
  ZELMO_SCRIPT_NAMES(ZELMO_DECLARE_NAME)
#undef ZELMO_DECLARE_NAME
  JSString* suits[kSuits.size()];
  JSString* values[kValues.size()];

  bool Init(JSContext* cx);
};

// The names of this thread's engine; set while the engine lives.
extern thread_local const Names* g_names;

// Text of a string value, UTF-8, cut after maxChars. The length is checked
// first: a longer flat string is read only as far as the cut, and a longer
// rope is flattened under the call's memory budget.
bool stringToUtf8(JSContext* cx, JS::HandleString str, size_t maxChars,
                  std::string* out);
// ECMAScript ToString, then as stringToUtf8.
bool toUtf8(JSContext* cx, JS::HandleValue v, size_t maxChars,
            std::string* out);
bool isCallable(JS::HandleValue v);
// A global by name: top-level let/const/class bindings first, then the
// global object itself.
bool getGlobal(JSContext* cx, JS::HandleObject global, jsid name,
               JS::MutableHandleValue out);

// C++ to script.
bool stringVal(JSContext* cx, std::string_view s, JS::MutableHandleValue out);
bool cardVal(JSContext* cx, const Card& c, JS::MutableHandleValue out);
bool cardsVal(JSContext* cx, const std::vector<Card>& cards,
              JS::MutableHandleValue out);
bool stateVal(JSContext* cx, const GameScriptState& s,
              JS::MutableHandleValue out);

// Script to C++: the effects object, read in a fixed order into *out,
// which holds the defaults on entry.
bool parseResult(JSContext* cx, JS::HandleValue v, OnPlayedResult* out);

}  // namespace zelmo::spidermonkey
