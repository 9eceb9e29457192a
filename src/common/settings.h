#pragma once
// Every setting zelmo reads from its environment, in one table, with one
// rule for all of them: an empty value counts as unset (the default holds),
// and a value that is not of the setting's accepted form stops the program
// before it serves, with a message naming the setting, the accepted form
// and the value ("ZELMO_WS_PING_MS must be a whole number of milliseconds
// from 0 to 3600000, not "abc""). Settings that depend on each other are
// checked together.
//
// The typed getters read the environment at each call (the rule generator's
// settings are read per request), through the table's parser. They never
// fail: a value Check refuses reads as the default, which only code that
// skipped Check (a unit test of one reader) can see.
//
// Thread-safety: the table is constant; everything here may be called from
// any thread (as safe as getenv).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelmo::settings {

enum class Kind {
  kCount,    // a whole decimal number: digits only
  kBytes,    // digits, optionally followed by K, M or G (times 1024 each)
  kMillis,   // a whole number of milliseconds
  kMinutes,  // a whole number of minutes
  kText,     // any text
  kUrl,      // an http:// or https:// address with a host
  kAddress,  // an IPv4 or IPv6 address, no port
  kSecret,   // text without control characters; never shown
  kWord,     // one of the words listed in `words`
};

struct Setting {
  std::string_view name;
  Kind kind = Kind::kText;
  // Numbers: the accepted range, bounds included.
  int64_t min = 0;
  int64_t max = 0;
  // Numbers: the default; nullopt with computed unset means "no default".
  std::optional<int64_t> def = std::nullopt;
  // A default known only when the program runs (the CPUs it may use).
  int64_t (*computed)() = nullptr;
  // Numbers: another setting this one must stay below (an index below a
  // count), checked with that setting's value in force.
  std::string_view below = {};
  // Texts: the default, empty for none.
  std::string_view text_def = {};
  // kWord: the accepted words, separated by single spaces.
  std::string_view words = {};
  // The default in words where a number says too little ("the CPUs the
  // process may use, at most 16"); empty: the default itself.
  std::string_view def_words = {};
  // What 0 means, for numbers that accept it.
  std::string_view zero = {};
  // One line for --help.
  std::string_view about = {};
};

// The whole table, in the order --help, the README and the start-up line
// show it.
std::span<const Setting> All();

// The row of a setting; ends the program (a programming error) for a name
// the table does not hold.
const Setting& Get(std::string_view name);

// The accepted form in words: "a whole number of milliseconds from 0 to
// 3600000".
std::string AcceptedForm(const Setting& s);

// A value as the program uses it: a number for numeric kinds, a text for
// the others; `set` is false when the default (or nothing) holds.
struct Value {
  bool set = false;
  int64_t number = 0;
  std::string text;
};

// The raw text of a variable, nullptr when unset: std::getenv, or a table
// in tests.
using Lookup = std::function<const char*(const char* name)>;
const char* FromEnvironment(const char* name);

// One setting's value from its raw text (nullptr or empty: the default), or
// the message "NAME must be <form>, not "value"" (a secret's value is never
// shown). Bounds set by another setting (`below`) are Check's.
Result<Value> Parse(const Setting& s, const char* raw);

// Every bad value, one message each in table order; when every value is
// valid alone, every bad combination instead. Empty when the program may
// start.
std::vector<std::string> Check(const Lookup& lookup = FromEnvironment);

// The settings in force as one line, "settings: NAME=value ..." in table
// order: defaults included, "(unset)" where nothing holds, a secret only as
// "set" or "unset". Values outside [A-Za-z0-9._/:@,+*?-] are quoted, with
// control bytes escaped, so no value can forge a log line.
std::string InForce(const Lookup& lookup = FromEnvironment);

// The names in `environ` that look like settings (ZELMO_*) but are not in
// the table, for a warning: a typo otherwise goes unnoticed. The
// ZELMO_CLUSTER_* variables belong to scripts/run-cluster.sh.
std::vector<std::string> UnknownNames(const char* const* environ);

// The settings part of --help: per setting its name, form, default and
// meaning.
std::string Help();

// Typed getters over the current environment.
int64_t Integer(std::string_view name);
std::chrono::milliseconds Millis(std::string_view name);
// The number when the variable holds a valid one; nullopt when it is unset
// (or invalid), for settings whose absence means something.
std::optional<int64_t> IntegerIfSet(std::string_view name);
std::string Text(std::string_view name);
bool IsSet(std::string_view name);

}  // namespace zelmo::settings
