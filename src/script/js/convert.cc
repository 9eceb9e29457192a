/*
 * Builds script objects from the server's cards and game state, and reads the effects object a
 * script returns back into C++ fields. On the way out, stateVal makes a fresh object through
 * cardsVal and cardVal, with known card texts taken from strings that Names::Init pinned. On the
 * way in, parseResult reads one property at a time and passes lists down through ParseHands,
 * ParseCards and ParseCard. Those reads can run script code, so their order is visible to the
 * script and a read can fail midway. The thread's g_names must point at an initialised table
 * before cards, states or results are converted.
 */
#include "script/js/convert.h"

#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "script/js/call_memory.h"

namespace zelmo::spidermonkey {

// Borrowed from the engine, not owned: Engine::Init sets it after Names::Init has succeeded, and
// the engine's destructor clears it before the context that holds the atoms is destroyed. The
// converters dereference it without a null check.
thread_local const Names* g_names = nullptr;

// A false return leaves the table partly filled. Engine::Init then gives up before publishing it
// through g_names.
bool Names::Init(JSContext* cx) {
#define ZELMO_PIN_NAME(n)                                \
  if (JSString* atom = JS_AtomizeAndPinString(cx, #n)) { \
    n = JS::PropertyKey::fromPinnedString(atom);         \
  } else {                                               \
    return false;                                        \
  }
  ZELMO_SCRIPT_NAMES(ZELMO_PIN_NAME)
#undef ZELMO_PIN_NAME
  for (size_t i = 0; i < kSuits.size(); ++i) {
    // The atom must sit at the same index as its text in kSuits, because CardTextValue finds the
    // text in one array and takes the atom from the other. The values below follow the same rule.
    suits[i] = JS_AtomizeAndPinStringN(cx, kSuits[i].data(), kSuits[i].size());
    if (!suits[i]) return false;
  }
  for (size_t i = 0; i < kValues.size(); ++i) {
    values[i] =
        JS_AtomizeAndPinStringN(cx, kValues[i].data(), kValues[i].size());
    if (!values[i]) return false;
  }
  return true;
}

bool stringToUtf8(JSContext* cx, JS::HandleString str, size_t maxChars,
                  std::string* out) {
  // Rooted, because flattening or making the shorter string may allocate and so start a
  // collection.
  JS::RootedString head(cx, str);
  if (JS_GetStringLength(str) > maxChars) {
    JSLinearString* whole = JS_EnsureLinearString(cx, str);
    if (!whole) return false;
    // With maxChars 100 the last unit kept is number 99. If that is the first half of a surrogate
    // pair, cut drops to 99 and the whole character is left out.
    size_t cut = maxChars;
    if (cut > 0) {
      char16_t last = JS::GetLinearStringCharAt(whole, cut - 1);
      if (last >= 0xD800 && last <= 0xDBFF) --cut;  // keep the pair whole
    }
    head = JS_NewDependentString(cx, str, 0, cut);
    if (!head) return false;
  }
  JSLinearString* linear = JS_EnsureLinearString(cx, head);
  if (!linear) return false;
  // The cap counts UTF-16 units, not bytes: 100 units can need up to 300 bytes of UTF-8, so the
  // buffer is sized from the measured length and then set to the bytes written.
  out->resize(JS::GetDeflatedUTF8StringLength(linear));
  size_t n = JS::DeflateStringToUTF8Buffer(
      linear, mozilla::Span<char>(out->data(), out->size()));
  out->resize(n);
  return true;
}

bool toUtf8(JSContext* cx, JS::HandleValue v, size_t maxChars,
            std::string* out) {
  // For an object, ToString may call the script's own toString or valueOf; for a symbol it throws.
  // A null string means that the failure is already pending.
  JS::RootedString str(cx, JS::ToString(cx, v));
  return str && stringToUtf8(cx, str, maxChars, out);
}

// ToNumber, truncated toward zero; NaN gives 0, the ends of int64 clamp.
static bool ClampedInt64(JSContext* cx, JS::HandleValue v, int64_t* out) {
  double d = 0;
  if (!JS::ToNumber(cx, v, &d)) return false;
  // The range is tested before the cast because casting an out-of-range double is undefined in
  // C++. The upper test uses >= with 2^63, since the largest int64 has no exact double. For
  // example 2.9 gives 2, -2.9 gives -2, and 1e30 gives the maximum.
  if (std::isnan(d)) {
    *out = 0;
  } else if (d >= 9223372036854775808.0) {
    *out = std::numeric_limits<int64_t>::max();
  } else if (d <= -9223372036854775808.0) {
    *out = std::numeric_limits<int64_t>::min();
  } else {
    *out = static_cast<int64_t>(d);
  }
  return true;
}

// Zero, false and the empty string are present values; treating them as absent would lose an
// explicit setting.
static bool IsAbsent(JS::HandleValue v) {
  return v.isUndefined() || v.isNull();
}

bool isCallable(JS::HandleValue v) {
  return v.isObject() && JS::IsCallable(&v.toObject());
}

// An ordinary property read; *present is false for undefined and null.
static bool ObjectGet(JSContext* cx, JS::HandleObject obj, jsid key,
                      JS::MutableHandleValue out, bool* present) {
  JS::RootedId id(cx, key);
  // This may run a getter or a proxy trap, so it can throw or be interrupted like any other script
  // code.
  if (!JS_GetPropertyById(cx, obj, id, out)) return false;
  *present = !IsAbsent(out);
  return true;
}

// A global by name: top-level let/const/class bindings first (they shadow
// properties of the global object), then the global object itself.
bool getGlobal(JSContext* cx, JS::HandleObject global, jsid name,
               JS::MutableHandleValue out) {
  JS::RootedId id(cx, name);
  JS::RootedObject lexical(cx, JS_GlobalLexicalEnvironment(global));
  bool found = false;
  if (lexical && !JS_HasOwnPropertyById(cx, lexical, id, &found)) return false;
  if (!found) return JS_GetPropertyById(cx, global, id, out);
  if (!JS_GetPropertyById(cx, lexical, id, out)) return false;
  // The engine marks such a binding with an internal magic value that must not travel on as an
  // ordinary one. As undefined, it simply fails isCallable.
  if (out.isMagic()) out.setUndefined();  // binding not initialised
  return true;
}

bool stringVal(JSContext* cx, std::string_view s, JS::MutableHandleValue out) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (!str) return false;
  out.setString(str);
  return true;
}

// A card text as the pinned atom when it is one of the known names.
template <size_t N>
static bool CardTextValue(JSContext* cx, std::string_view s,
                          const std::array<std::string_view, N>& known,
                          JSString* const (&atoms)[N],
                          JS::MutableHandleValue out) {
  // A match costs no new string. Any other text is copied into one by stringVal below.
  for (size_t i = 0; i < N; ++i) {
    if (known[i] == s) {
      out.setString(atoms[i]);
      return true;
    }
  }
  return stringVal(cx, s, out);
}

static bool SuitValue(JSContext* cx, std::string_view s,
                      JS::MutableHandleValue out) {
  return CardTextValue(cx, s, kSuits, g_names->suits, out);
}

static bool DefineValue(JSContext* cx, JS::HandleObject obj, jsid key,
                        JS::HandleValue v) {
  JS::RootedId id(cx, key);
  // Defining, unlike assigning, creates an own property without running setters that a script may
  // have put on Object.prototype. The property stays writable and configurable.
  return JS_DefinePropertyById(cx, obj, id, v, JSPROP_ENUMERATE);
}

bool cardVal(JSContext* cx, const Card& c, JS::MutableHandleValue out) {
  const Names& n = *g_names;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  JS::RootedValue v(cx);
  // The one rooted value is reused: each text is stored in the object before the next overwrites
  // it.
  if (!obj || !SuitValue(cx, c.Suit, &v) || !DefineValue(cx, obj, n.suit, v) ||
      !CardTextValue(cx, c.Value, kValues, n.values, &v) ||
      !DefineValue(cx, obj, n.value, v)) {
    return false;
  }
  out.setObject(*obj);
  return true;
}

bool cardsVal(JSContext* cx, const std::vector<Card>& cards,
              JS::MutableHandleValue out) {
  // The rooted vector keeps the cards built so far alive while later ones allocate and may trigger
  // a collection.
  JS::RootedValueVector items(cx);
  if (!items.resize(cards.size())) return false;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (!cardVal(cx, cards[i], items[i])) return false;
  }
  JSObject* array = JS::NewArrayObject(cx, items);
  if (!array) return false;
  out.setObject(*array);
  return true;
}

static bool NumbersValue(JSContext* cx, const std::vector<int64_t>& numbers,
                         JS::MutableHandleValue out) {
  JS::RootedValueVector items(cx);
  if (!items.resize(numbers.size())) return false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Script numbers are doubles, so integers are exact only up to 2^53 in magnitude.
    items[i].setNumber(static_cast<double>(numbers[i]));
  }
  JSObject* array = JS::NewArrayObject(cx, items);
  if (!array) return false;
  out.setObject(*array);
  return true;
}

bool stateVal(JSContext* cx, const GameScriptState& s,
              JS::MutableHandleValue out) {
  // The order of the definitions below is the order in which a script enumerates the properties,
  // for example in JSON.stringify. The object is a copy: changing it in the script does not alter
  // the C++ state.
  const Names& n = *g_names;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedValue v(cx);
  if (!SuitValue(cx, s.ActiveSuit, &v) ||
      !DefineValue(cx, obj, n.activeSuit, v)) {
    return false;
  }
  v.setNumber(static_cast<double>(s.PenaltyCards));
  if (!DefineValue(cx, obj, n.penaltyCards, v)) return false;
  v.setBoolean(s.SkipNext);
  if (!DefineValue(cx, obj, n.skipNext, v)) return false;
  if (!SuitValue(cx, s.ChosenSuit, &v) ||
      !DefineValue(cx, obj, n.chosenSuit, v)) {
    return false;
  }
  if (!cardsVal(cx, s.Hand, &v) || !DefineValue(cx, obj, n.hand, v)) {
    return false;
  }
  v.setNumber(static_cast<double>(s.PlayerCount));
  if (!DefineValue(cx, obj, n.playerCount, v)) return false;
  if (!NumbersValue(cx, s.HandCounts, &v) ||
      !DefineValue(cx, obj, n.handCounts, v)) {
    return false;
  }
  v.setNumber(static_cast<double>(s.Direction));
  if (!DefineValue(cx, obj, n.direction, v)) return false;
  out.setObject(*obj);
  return true;
}

// Each parser returns false only when the script threw or was cut off while
// being read; a malformed value is reported through *valid.

// A result list may be built of one shared list many times over (1024 hands
// of the same 1024 cards cost the script little): past the call's budget
// the reading stops with the memory failure instead of going on to copy it.
static bool WithinBudget(JSContext* cx) {
  // The vectors being filled come from operator new, which counts memory but does not refuse it
  // for the budget, so the limit has to be checked here. Without it, 1024 hands of 1024 cards
  // would mean 1,048,576 card copies.
  if (!CallMemory::Exceeded()) return true;
  JS_ReportOutOfMemory(cx);
  return false;
}

static bool ParseCard(JSContext* cx, JS::HandleValue v, Card* out,
                      bool* valid) {
  *valid = false;
  if (IsAbsent(v)) return true;
  JS::RootedObject obj(cx);
  // Primitives are boxed rather than rejected: the number 5 becomes an object without a suit and
  // is then reported as malformed, not as a script failure.
  if (!JS_ValueToObject(cx, v, &obj)) return false;
  JS::RootedValue suit(cx), value(cx);
  bool has_suit = false, has_value = false;
  if (!ObjectGet(cx, obj, g_names->suit, &suit, &has_suit) ||
      !ObjectGet(cx, obj, g_names->value, &value, &has_value)) {
    return false;
  }
  if (!has_suit || !has_value) return true;
  std::string suit_text, value_text;
  if (!toUtf8(cx, suit, kMaxCardTextChars, &suit_text) ||
      !toUtf8(cx, value, kMaxCardTextChars, &value_text)) {
    return false;
  }
  // *out is written only after both texts pass, so a rejected card leaves it as it was.
  if (!isValidSuit(suit_text) || !isValidValue(value_text)) return true;
  out->Suit = std::move(suit_text);
  out->Value = std::move(value_text);
  *valid = true;
  return true;
}

// Reads the length of a list-like value; *n < 0 means not a list.
static bool ListLength(JSContext* cx, JS::HandleValue v,
                       JS::MutableHandleObject obj, int64_t* n) {
  *n = -1;
  if (IsAbsent(v)) return true;
  if (!JS_ValueToObject(cx, v, obj)) return false;
  JS::RootedValue length(cx);
  bool present = false;
  if (!ObjectGet(cx, obj, g_names->length, &length, &present)) return false;
  if (!present) return true;
  int64_t len = 0;
  if (!ClampedInt64(cx, length, &len)) return false;
  // A length of 1025 leaves -1, and a negative length is passed on as it is; callers treat both as
  // no list. Zero is a valid empty list, and so is a length that converts to NaN.
  if (len <= kMaxListLength) *n = len;
  return true;
}

static bool ParseCards(JSContext* cx, JS::HandleValue v, std::vector<Card>* out,
                       bool* valid) {
  *valid = false;
  JS::RootedObject obj(cx);
  int64_t n = 0;
  if (!ListLength(cx, v, &obj, &n)) return false;
  if (n < 0) return true;
  // ListLength has bounded n by kMaxListLength, so a script cannot ask for a huge vector by
  // claiming a large length. Filling a local keeps *out untouched until the whole list is good.
  std::vector<Card> cards(static_cast<size_t>(n));
  JS::RootedValue item(cx);
  for (int64_t i = 0; i < n; ++i) {
    bool ok = false;
    if (!WithinBudget(cx) ||
        !JS_GetElement(cx, obj, static_cast<uint32_t>(i), &item) ||
        !ParseCard(cx, item, &cards[i], &ok)) {
      return false;
    }
    // One malformed card rejects the whole list, and the elements after it are not read.
    if (!ok) return true;
  }
  *out = std::move(cards);
  *valid = true;
  return true;
}

static bool ParseHands(JSContext* cx, JS::HandleValue v,
                       std::vector<std::vector<Card>>* out, bool* valid) {
  *valid = false;
  JS::RootedObject obj(cx);
  int64_t n = 0;
  if (!ListLength(cx, v, &obj, &n)) return false;
  if (n < 0) return true;
  std::vector<std::vector<Card>> hands(static_cast<size_t>(n));
  JS::RootedValue item(cx);
  for (int64_t i = 0; i < n; ++i) {
    bool ok = false;
    if (!WithinBudget(cx) ||
        !JS_GetElement(cx, obj, static_cast<uint32_t>(i), &item) ||
        !ParseCards(cx, item, &hands[i], &ok)) {
      return false;
    }
    // One malformed hand drops all hands, so the caller gets either the complete set or none.
    if (!ok) return true;
  }
  *out = std::move(hands);
  *valid = true;
  return true;
}

// Reads the effects object in a fixed order; false when the script threw
// or was cut off meanwhile.
bool parseResult(JSContext* cx, JS::HandleValue v, OnPlayedResult* out) {
  const Names& n = *g_names;
  // A script that returns nothing is a success with no effects: the defaults stay.
  if (IsAbsent(v)) return true;
  JS::RootedObject obj(cx);
  if (!JS_ValueToObject(cx, v, &obj)) return false;
  if (!obj) return true;

  JS::RootedValue p(cx);
  bool present = false;
  if (!ObjectGet(cx, obj, n.penaltyCards, &p, &present)) return false;
  // Only the int64 clamp applies here, so -3 is stored as -3.
  if (present && !ClampedInt64(cx, p, &out->PenaltyCards)) return false;

  if (!ObjectGet(cx, obj, n.skipNext, &p, &present)) return false;
  // ToBoolean runs no script code and cannot fail. It follows script truthiness, so the string
  // "false" counts as true.
  if (present) out->SkipNext = JS::ToBoolean(p);

  if (!ObjectGet(cx, obj, n.activeSuit, &p, &present)) return false;
  if (present) {
    std::string suit;
    if (!toUtf8(cx, p, kMaxSuitChars, &suit)) return false;
    // A script that turns a missing suit into text yields "undefined"; that keeps the default
    // suit.
    if (!suit.empty() && suit != "undefined") out->ActiveSuit = suit;
  }

  if (!ObjectGet(cx, obj, n.instantWin, &p, &present)) return false;
  if (present) out->InstantWin = JS::ToBoolean(p);

  if (!ObjectGet(cx, obj, n.extraTurn, &p, &present)) return false;
  if (present) out->ExtraTurn = JS::ToBoolean(p);

  if (!ObjectGet(cx, obj, n.reverseDir, &p, &present)) return false;
  if (present) {
    out->ReverseDir = JS::ToBoolean(p);
    // The flag tells an explicit false from a property that was not given.
    out->SetReverseDir = true;
  }

  if (!ObjectGet(cx, obj, n.choicePrompt, &p, &present)) return false;
  if (present && !toUtf8(cx, p, kMaxPromptChars, &out->ChoicePrompt)) {
    return false;
  }

  if (!ObjectGet(cx, obj, n.choiceOptions, &p, &present)) return false;
  if (present) {
    JS::RootedObject options(cx);
    if (!JS_ValueToObject(cx, p, &options)) return false;
    JS::RootedValue item(cx);
    // The walk ignores length; an object that answers every index is cut
    // off after kMaxChoiceOptions entries.
    for (uint32_t i = 0; i < kMaxChoiceOptions; ++i) {
      if (!JS_GetElement(cx, options, i, &item)) return false;
      // The first gap ends the list: ["a", null, "b"] gives only "a".
      if (IsAbsent(item)) break;
      std::string text;
      if (!toUtf8(cx, item, kMaxOptionChars, &text)) return false;
      out->ChoiceOptions.push_back(std::move(text));
    }
  }

  if (!ObjectGet(cx, obj, n.discardIndex, &p, &present)) return false;
  if (present) {
    // Text that is not a number converts to NaN and so to 0: "abc" selects index 0 and still sets
    // the flag.
    if (!ClampedInt64(cx, p, &out->DiscardIdx)) return false;
    out->SetDiscardIdx = true;
  }

  bool valid = false;
  if (!ObjectGet(cx, obj, n.playerHands, &p, &present)) return false;
  if (present) {
    std::vector<std::vector<Card>> hands;
    if (!ParseHands(cx, p, &hands, &valid)) return false;
    // A malformed list is ignored without failing the call, and the remaining effects are still
    // read.
    if (valid) {
      out->PlayerHands = std::move(hands);
      out->SetPlayerHands = true;
    }
  }

  // Both names fill the same field. When both lists are valid, playedPile wins because it is read
  // second; a malformed playedPile leaves the result of discardPile in place.
  for (jsid key : {n.discardPile, n.playedPile}) {
    if (!ObjectGet(cx, obj, key, &p, &present)) return false;
    if (!present) continue;
    std::vector<Card> pile;
    if (!ParseCards(cx, p, &pile, &valid)) return false;
    if (valid) {
      out->DiscardPile = std::move(pile);
      out->SetDiscardPile = true;
    }
  }

  if (!ObjectGet(cx, obj, n.deck, &p, &present)) return false;
  if (present) {
    std::vector<Card> deck;
    if (!ParseCards(cx, p, &deck, &valid)) return false;
    // An empty array is valid, so it sets an empty deck, which differs from leaving the property
    // out.
    if (valid) {
      out->Deck = std::move(deck);
      out->SetDeck = true;
    }
  }

  if (!ObjectGet(cx, obj, n.currentPlayerIndex, &p, &present)) return false;
  if (present) {
    if (!ClampedInt64(cx, p, &out->CurrentPlayer)) return false;
    out->SetCurrentPlayer = true;
  }
  // Reached only when every read succeeded; on an earlier false return, *out may already hold some
  // of the effects.
  return true;
}

}  // namespace zelmo::spidermonkey
