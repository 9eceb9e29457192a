/*
 * Replaces a realm's RegExp, BigInt, Intl number formatting and Symbol.for entry points with
 * JavaScript wrappers that check sizes before the native work starts. RunPrelude compiles the text
 * once, instantiates it in the current realm and calls the resulting function with two native
 * helpers and five bounds. The wrappers keep the original built-ins in closure variables, so
 * RunPrelude has to come before the realm's own script, which could otherwise pick up the
 * unwrapped ones. Regular expression wrappers reach the engine through the two helpers, which
 * suspend allocation refusal around a single call. HasHugeBigIntLiteral works apart from the
 * realm, on source text, because a literal is parsed by the engine without passing through a
 * wrapper.
 */
#include "script/js/prelude.h"

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>

#include <string>

#include "script/js/call_memory.h"

namespace zelmo::spidermonkey {
namespace {

// Called with the two natives below and the bounds of prelude.h. Every
// wrapper turns its arguments into primitive texts first, so that no code
// of the script runs while nothing is refused.
constexpr char kPrelude[] = R"js((function (unrefusedCall, unrefusedConstruct,
    maxRegExp, maxBigIntChars, maxBigIntBits, maxSymbolKeyChars,
    maxSymbolKeys) {
  'use strict';
  var G = globalThis, apply = Reflect.apply, ownKeys = Reflect.ownKeys;
  var getOwn = Object.getOwnPropertyDescriptor;
  var define = Object.defineProperty, setPrototypeOf = Object.setPrototypeOf;
  var toText = String, NativeWeakMap = WeakMap, NativeSet = Set;
  var setHas = Set.prototype.has, setAdd = Set.prototype.add;
  var sizeOf = getOwn(Set.prototype, 'size').get;
  var mapGet = WeakMap.prototype.get, mapSet = WeakMap.prototype.set;
  function isObject(v) {
    return v !== null && (typeof v === 'object' || typeof v === 'function');
  }
  function method(obj, name, fn) {
    define(obj, name, {value: fn, writable: true, enumerable: false,
                       configurable: true});
  }
  // A replacement constructor keeps the native one's statics and prototype.
  function replaceConstructor(name, Native, Wrapper) {
    var keys = ownKeys(Native);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      if (k === 'prototype' || k === 'length' || k === 'name') continue;
      define(Wrapper, k, getOwn(Native, k));
    }
    define(Wrapper, 'prototype', {value: Native.prototype, writable: false,
                                  enumerable: false, configurable: false});
    method(Native.prototype, 'constructor', Wrapper);
    method(G, name, Wrapper);
  }
  // The ToPrimitive of a number conversion, done here so that it runs
  // before a bound is checked.
  function primitive(v) {
    if (!isObject(v)) return v;
    var exotic = v[Symbol.toPrimitive];
    if (exotic !== undefined && exotic !== null) {
      var r = apply(exotic, v, ['number']);
      if (isObject(r)) throw new TypeError("can't convert object to primitive");
      return r;
    }
    var names = ['valueOf', 'toString'];
    for (var i = 0; i < 2; i++) {
      var f = v[names[i]];
      if (typeof f === 'function') {
        var p = apply(f, v, []);
        if (!isObject(p)) return p;
      }
    }
    throw new TypeError("can't convert object to primitive");
  }

  // Regular expressions.
  var NativeRegExp = RegExp, reProto = RegExp.prototype;
  var nativeExec = reProto.exec, nativeCompile = reProto.compile;
  var sourceOf = getOwn(reProto, 'source').get;
  var flagsOf = getOwn(reProto, 'flags').get;
  function isRegExp(v) {
    if (!isObject(v) || v === reProto) return false;
    try { apply(sourceOf, v, []); } catch (e) { return false; }
    return true;
  }
  function bounded(src) {
    if (src.length > maxRegExp) {
      throw new SyntaxError('regular expression too large');
    }
    return src;
  }
  function texts(pattern, flags) {
    if (isRegExp(pattern)) {
      return [apply(sourceOf, pattern, []),
              flags === undefined ? apply(flagsOf, pattern, []) : toText(flags)];
    }
    return [bounded(pattern === undefined ? '' : toText(pattern)),
            flags === undefined ? '' : toText(flags)];
  }
  var RegExpWrapper = function RegExp(pattern, flags) {
    if (new.target === undefined && flags === undefined && isRegExp(pattern) &&
        pattern.constructor === RegExpWrapper) {
      return pattern;
    }
    var t = texts(pattern, flags);
    bounded(t[0]);
    var re = unrefusedConstruct(NativeRegExp, t[0], t[1]);
    if (new.target !== undefined && new.target !== RegExpWrapper) {
      var proto = new.target.prototype;
      if (isObject(proto)) setPrototypeOf(re, proto);
    }
    return re;
  };
  replaceConstructor('RegExp', NativeRegExp, RegExpWrapper);
  // Every use of a pattern (test, match, replace, split, search and the
  // rest) goes through exec once exec is not the native one.
  method(reProto, 'exec', function exec(string) {
    bounded(apply(sourceOf, this, []));
    var s = toText(string);
    var last = this.lastIndex;
    if (typeof last !== 'number') this.lastIndex = +last;
    return unrefusedCall(nativeExec, this, s);
  });
  method(reProto, 'compile', function compile(pattern, flags) {
    var t = texts(pattern, flags);
    bounded(t[0]);
    return unrefusedCall(nativeCompile, this, t[0], t[1]);
  });
  // A text given to these becomes a pattern through the native constructor.
  var textMethods = [['match', ''], ['matchAll', 'g'], ['search', '']];
  for (var m = 0; m < textMethods.length; m++) {
    (function (name, flags) {
      var native = String.prototype[name];
      if (typeof native !== 'function') return;
      method(String.prototype, name, {[name](regexp) {
        if (!isRegExp(regexp) &&
            (!isObject(regexp) || regexp[Symbol.match] === undefined)) {
          regexp = new RegExpWrapper(
              regexp === undefined ? undefined : toText(regexp), flags);
        }
        return apply(native, this, [regexp]);
      }}[name]);
    })(textMethods[m][0], textMethods[m][1]);
  }

  // BigInt.
  var NativeBigInt = BigInt, bigProto = BigInt.prototype;
  var bigValueOf = bigProto.valueOf, bigToString = bigProto.toString;
  var bigToLocale = bigProto.toLocaleString, limit;
  function tooLarge() {
    return new RangeError('BigInt too large for this operation');
  }
  function boundedBig(b) {
    if (limit === undefined) {
      limit = NativeBigInt(1) << NativeBigInt(maxBigIntBits);
    }
    if (b >= limit || b <= -limit) throw tooLarge();
    return b;
  }
  var BigIntWrapper = function BigInt(value) {
    if (new.target !== undefined) {
      throw new TypeError('BigInt is not a constructor');
    }
    var p = primitive(value);
    if (typeof p === 'string' && p.length > maxBigIntChars) throw tooLarge();
    return NativeBigInt(p);
  };
  replaceConstructor('BigInt', NativeBigInt, BigIntWrapper);
  method(bigProto, 'toString', function toString(radix) {
    var b = apply(bigValueOf, this, []);
    var r = radix === undefined ? 10 : +radix;
    if (r !== 2 && r !== 4 && r !== 8 && r !== 16 && r !== 32) boundedBig(b);
    return apply(bigToString, b, [r]);
  });
  method(bigProto, 'toLocaleString', function toLocaleString() {
    var b = boundedBig(apply(bigValueOf, this, []));
    return apply(bigToLocale, b, arguments);
  });
  function numeric(v) {
    var p = primitive(v);
    if (typeof p === 'bigint') boundedBig(p);
    return p;
  }
  var NumberFormat = typeof Intl === 'object' ? Intl.NumberFormat : undefined;
  if (typeof NumberFormat === 'function') {
    var nfProto = NumberFormat.prototype;
    var formatOf = getOwn(nfProto, 'format').get, formats = new NativeWeakMap();
    define(nfProto, 'format', {get: function () {
      var bound = apply(mapGet, formats, [this]);
      if (bound === undefined) {
        var f = apply(formatOf, this, []);
        bound = function (value) { return f(numeric(value)); };
        apply(mapSet, formats, [this, bound]);
      }
      return bound;
    }, enumerable: false, configurable: true});
    ['formatToParts', 'formatRange', 'formatRangeToParts'].forEach(function (n) {
      var native = nfProto[n];
      if (typeof native !== 'function') return;
      method(nfProto, n, {[n](x, y) {
        return arguments.length > 1 ?
            apply(native, this, [numeric(x), numeric(y)]) :
            apply(native, this, [numeric(x)]);
      }}[n]);
    });
  }

  // Symbol.for: the registry is the engine's, shared by every table.
  var nativeFor = Symbol.for, keys = new NativeSet();
  method(Symbol, 'for', {for(key) {
    var k = `${key}`;
    if (k.length > maxSymbolKeyChars) {
      throw new RangeError('Symbol.for key too long');
    }
    if (!apply(setHas, keys, [k])) {
      if (apply(sizeOf, keys, []) >= maxSymbolKeys) {
        throw new RangeError('too many Symbol.for keys');
      }
      apply(setAdd, keys, [k]);
    }
    return nativeFor(k);
  }}.for);
}))js";

// Calls its first argument with the second as this and the rest as
// arguments, refusing no allocation meanwhile.
bool UnrefusedCall(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // argc is unsigned, so this check also protects the subtraction below: with one argument, argc -
  // 2 would wrap to a huge length.
  if (argc < 2) {
    JS_ReportErrorASCII(cx, "unrefusedCall needs a function and a this");
    return false;
  }
  // A view into the caller's arguments, which stay rooted for the whole call. For
  // unrefusedCall(nativeExec, re, s), argc is 3 and rest holds just s.
  JS::HandleValueArray rest = JS::HandleValueArray::subarray(args, 2, argc - 2);
  // From here to EndUnrefused no allocation is refused, so what runs in between must be bounded
  // beforehand. The prelude passes native exec and compile, with texts already converted to
  // strings and checked for length, so that no toString or valueOf of the script is run in this
  // stretch.
  CallMemory::BeginUnrefused();
  // A thrown exception comes back as false with the exception pending, not as a C++ exception.
  // Keeping the result in ok lets EndUnrefused run on both outcomes; returning directly from here
  // would leave refusal switched off.
  const bool ok = JS::Call(cx, args[1], args[0], rest, args.rval());
  CallMemory::EndUnrefused();
  return ok;
}

// Constructs its first argument with the rest as arguments, the same way.
bool UnrefusedConstruct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // The order of the tests matters: the count guards the read of args[0] and the argc - 1 below,
  // and isObject must hold before toObject may be used.
  if (argc < 1 || !args[0].isObject() ||
      !JS::IsConstructor(&args[0].toObject())) {
    JS_ReportErrorASCII(cx, "unrefusedConstruct needs a constructor");
    return false;
  }
  // For unrefusedConstruct(NativeRegExp, source, flags), argc is 3 and rest holds the source and
  // the flags.
  JS::HandleValueArray rest = JS::HandleValueArray::subarray(args, 1, argc - 1);
  // Rooted because the constructor can trigger a collection, which may move the new object.
  JS::RootedObject made(cx);
  CallMemory::BeginUnrefused();
  // With no separate new.target given, the constructor itself serves as one, so the object gets
  // the native prototype. For a subclass, the RegExp wrapper sets the subclass prototype
  // afterwards.
  const bool ok = JS::Construct(cx, args[0], rest, &made);
  CallMemory::EndUnrefused();
  // made is still null when construction failed, so it is dereferenced only on success; on failure
  // the pending exception passes on to the calling script.
  if (ok) args.rval().setObject(*made);
  return ok;
}

}  // namespace

// Works in two stages: executing the script only produces a function, and calling that function
// does the wrapping. cx must already be in the realm to be wrapped, since the built-ins changed
// are those of the current global.
bool RunPrelude(JSContext* cx, RefPtr<JS::Stencil>& cache) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(kPreludeFile, 1);
  // A failed compile leaves cache null, so the next call tries again; once filled, later realms
  // skip parsing and pay only for instantiation.
  if (!cache) {
    JS::SourceText<mozilla::Utf8Unit> text;
    // sizeof counts the terminating zero of the literal, hence the minus one. The text has static
    // storage, so it is lent to the engine, which must not free it.
    if (!text.init(cx, kPrelude, sizeof(kPrelude) - 1,
                   JS::SourceOwnership::Borrowed)) {
      return false;
    }
    // A stencil belongs to no realm, which is what allows the same one to be instantiated in realm
    // after realm.
    cache = JS::CompileGlobalScriptToStencil(cx, options, text);
    if (!cache) return false;
  }
  JS::InstantiateOptions instantiate(options);
  // Makes a script bound to the current realm out of the shared stencil. A null result is caught
  // together with an execution failure below.
  JS::RootedScript script(cx,
                          JS::InstantiateGlobalStencil(cx, instantiate, cache));
  JS::RootedValue fn(cx);
  // The text is a single parenthesised function expression, so the script's completion value,
  // stored in fn, is that function. No built-in has been touched yet at this point.
  if (!script || !JS_ExecuteScript(cx, script, &fn)) return false;
  JSFunction* call = JS_NewFunction(cx, UnrefusedCall, 2, 0, "unrefusedCall");
  JSFunction* construct =
      JS_NewFunction(cx, UnrefusedConstruct, 1, 0, "unrefusedConstruct");
  if (!call || !construct) return false;
  // Positions must match the parameter list at the top of kPrelude, from unrefusedCall at 0 to
  // maxSymbolKeys at 6. Swapping two bounds would raise no error and would quietly apply the wrong
  // limits; a new parameter needs a larger array as well.
  JS::RootedValueArray<7> args(cx);
  args[0].setObject(*JS_GetFunctionObject(call));
  args[1].setObject(*JS_GetFunctionObject(construct));
  // The bounds travel as doubles, the script's number type. The largest, 65536, is far below where
  // doubles stop holding integers exactly.
  args[2].setNumber(static_cast<double>(kMaxRegExpChars));
  args[3].setNumber(static_cast<double>(kMaxBigIntChars));
  args[4].setNumber(static_cast<double>(kMaxBigIntBits));
  args[5].setNumber(static_cast<double>(kMaxSymbolKeyChars));
  args[6].setNumber(static_cast<double>(kMaxSymbolKeys));
  JS::RootedValue ignored(cx);
  // The prelude is strict code that finds the global through globalThis, so it needs no this
  // value. Its return value carries nothing; the effect is the properties it replaced. After a
  // false the realm may be only partly wrapped, so no script should be run in it.
  return JS::Call(cx, JS::UndefinedHandleValue, fn, args, &ignored);
}

// Splits the text into runs of word characters in one linear pass and tests each run, without real
// tokenising. A matching run inside a string or a comment therefore counts too, so true means the
// text may hold such a literal.
bool HasHugeBigIntLiteral(std::string_view source) {
  // Letters cover hexadecimal digits, radix prefixes and the n suffix. The underscore is needed
  // for numeric separators: without it 1_000n would split into 1 and 000n, and a long literal
  // could pass as many short runs.
  auto word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || c == '_';
  };
  size_t i = 0;
  while (i < source.size()) {
    if (!word(source[i])) {
      ++i;
      continue;
    }
    // source[start] is a word character, so the loop below advances at least once. That guarantees
    // progress and makes source[i - 1] the last character of the run.
    const size_t start = i;
    while (i < source.size() && word(source[i])) ++i;
    // Numeric literals with a prefix, such as 0xffn, begin with a digit too, while an identifier
    // that merely ends in n, such as token, does not.
    const bool digitFirst = source[start] >= '0' && source[start] <= '9';
    // The length counts the whole run, with prefix, separators and the n itself. So 9999 digits
    // and the n make 10000 and pass, while 10000 digits and the n make 10001 and return true.
    if (digitFirst && source[i - 1] == 'n' && i - start > kMaxBigIntChars) {
      return true;
    }
  }
  // Reached when no run matched, which includes an empty source.
  return false;
}

}  // namespace zelmo::spidermonkey
