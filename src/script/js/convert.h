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
constexpr uint32_t kMaxChoiceOptions = 64;
constexpr size_t kMaxTextBytes = size_t{1} << 20;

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

// Text of a string value, UTF-8, cut after kMaxTextBytes at a character
// boundary.
bool stringToUtf8(JSContext* cx, JS::HandleString str, std::string* out);
// ECMAScript ToString, then as stringToUtf8.
bool toUtf8(JSContext* cx, JS::HandleValue v, std::string* out);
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
