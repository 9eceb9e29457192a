#pragma once
// The prelude every rules script other than the standard rules runs under:
// built-ins whose work the engine cannot interrupt or cannot survive
// running out of memory in are wrapped so that their inputs are bounded
// before they run.
//
//  - Regular expressions: a pattern longer than kMaxRegExpChars fails with
//    SyntaxError "regular expression too large" (constructor, compile,
//    String match/matchAll/search of a text, and every execution, which
//    covers literals). The engine crashes when an allocation fails while
//    it parses or compiles a pattern, so that work runs with nothing
//    refused (CallMemory::BeginUnrefused); the length bound is what bounds
//    its memory, and the call is still cut off past its budget afterwards.
//  - BigInt: parsing a text of more than kMaxBigIntChars characters, and
//    writing (toString, toLocaleString, Intl number formats) a value of
//    more than kMaxBigIntBits bits in a radix that is not a power of two,
//    fail with RangeError "BigInt too large for this operation": both take
//    time quadratic in the digits and never look at the interrupt.
//  - Symbol.for: a key longer than kMaxSymbolKeyChars, or more than
//    kMaxSymbolKeys distinct keys from one runtime, fail with RangeError:
//    the registry is the engine's, outside any table's measured memory.
//
// Code from strings (eval, Function and its kin, WebAssembly compiles) is
// refused for every runtime by the engine's security callback (engine.cc):
// its compile is bounded by no script size check and parses patterns under
// the call's budget.

#include <js/RootingAPI.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <mozilla/RefPtr.h>

#include <cstddef>
#include <string_view>

namespace zelmo::spidermonkey {

constexpr size_t kMaxRegExpChars = 2000;
// The file name of the prelude's code in error reports.
constexpr char kPreludeFile[] = "prelude";
constexpr size_t kMaxBigIntChars = 10000;
constexpr size_t kMaxBigIntBits = 65536;
constexpr size_t kMaxSymbolKeyChars = 256;
constexpr size_t kMaxSymbolKeys = 1024;

// Runs the prelude in the current realm; cache keeps its compiled form for
// the engine's next realms. False with the failure pending.
bool RunPrelude(JSContext* cx, RefPtr<JS::Stencil>& cache);

// Whether source holds a BigInt literal of more than kMaxBigIntChars
// digits, which the engine would parse in time quadratic in its length
// when the script is instantiated.
bool HasHugeBigIntLiteral(std::string_view source);

}  // namespace zelmo::spidermonkey
