/*
 * Describes the program's settings in one constant table and derives everything else from its
 * rows: parsing, start-up refusals, the line of values in force and the help text. A raw string
 * goes through ParseWithin, which yields a value, an unset value or an error. Check collects the
 * errors, while the readers at the end (Integer, Text and the like) turn an error into the default
 * or "not set" without a word. So Check has to run, and its messages be acted on, before the
 * readers are relied on. No value is cached: each read looks at the environment again.
 */
#include "common/settings.h"

#include <arpa/inet.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/log.h"

namespace zelmo::settings {
namespace {

using std::string;
using std::string_view;

constexpr int64_t kHourMs = 3600000;
// 366 days, so a leap year fits: 527040 minutes. In milliseconds that is 31622400000, past 32
// bits, which is why the bounds are int64_t.
constexpr int64_t kYearMinutes = 366 * 24 * 60;
constexpr int64_t kMiB = int64_t{1} << 20;
// Widened before the shift, since products such as 1024 * kGiB (2^40) do not fit an int.
constexpr int64_t kGiB = int64_t{1} << 30;

// The CPUs this process may run on, at most 16 (the rules threads' bound).
int64_t AllowedCpusUpTo16() {
  cpu_set_t set;
  // When the CPU mask cannot be read, one thread is the answer, so a default always exists.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  // A computed default never passes through ParseWithin's range check, so the clamp must itself
  // agree with the row's min of 1 and max of 16.
  return std::clamp<int64_t>(CPU_COUNT(&set), 1, 16);
}

// clang-format off
constexpr Setting kTable[] = {
  // Where it listens and what it keeps.
  {.name = "PORT", .kind = Kind::kText,
   .def_words = "8080, when APP_PORT is empty too",
   .about = "listen port; checked by the listener, which ends the program "
            "with \"ListenAndServe:\" when it cannot use it"},
  {.name = "APP_PORT", .kind = Kind::kText,
   .def_words = "unset",
   .about = "listen port when PORT is empty"},
  {.name = "ZELMO_LISTEN", .kind = Kind::kAddress,
   .def_words = "unset: all IPv4 addresses (0.0.0.0)",
   .about = "the address to bind; the port comes from PORT or APP_PORT"},
  {.name = "ZELMO_DB", .kind = Kind::kText,
   .def_words = "unset: tables live in memory only",
   .about = "path of the SQLite file that keeps every table across restarts"},
  {.name = "ZELMO_DB_WAL_MAX_MB", .kind = Kind::kCount, .min = 4,
   .max = 1048576, .def = 64,
   .about = "bound of the store's log (the -wal file) in MB"},
  {.name = "ZELMO_DB_STALL_MS", .kind = Kind::kMillis, .min = 10,
   .max = 600000, .def = 500,
   .about = "a store write not committed this long stops holding frames"},
  {.name = "ZELMO_INSTANCES", .kind = Kind::kCount, .min = 1, .max = 16,
   .def = 1, .about = "number of instances behind one nginx"},
  {.name = "ZELMO_INSTANCE", .kind = Kind::kCount, .min = 0, .max = 15,
   .def = 0, .below = "ZELMO_INSTANCES", .zero = "the first instance",
   .about = "this instance's number"},
  // Rule generation.
  {.name = "OPENROUTER_API_KEY", .kind = Kind::kSecret,
   .def_words = "unset: rule generation answers 500",
   .about = "key for the chat-completions service (never shown)"},
  {.name = "OPENROUTER_MODEL", .kind = Kind::kText,
   .text_def = "openai/gpt-4o-mini", .about = "model id"},
  {.name = "OPENROUTER_URL", .kind = Kind::kUrl,
   .def_words = "the built-in service address",
   .about = "any OpenAI-compatible chat-completions endpoint"},
  {.name = "ZELMO_LLM_TIMEOUT_MS", .kind = Kind::kMillis, .min = 1,
   .max = 600000, .def = 30000,
   .about = "total time-out of one generation"},
  {.name = "ZELMO_LLM_MAX_ANSWER_BYTES", .kind = Kind::kBytes, .min = 1024,
   .max = kGiB, .def = kMiB,
   .about = "largest answer body read from the chat-completions service"},
  // Threads and queues.
  {.name = "ZELMO_RULES_THREADS", .kind = Kind::kCount, .min = 1, .max = 16,
   .computed = AllowedCpusUpTo16,
   .def_words = "the CPUs the process may use, at most 16",
   .about = "rules threads, each with its engine and its shard of tables"},
  {.name = "ZELMO_PLACEMENT", .kind = Kind::kWord, .text_def = "tables",
   .words = "tables busy random",
   .about = "how \"create\" picks a new table's rules thread"},
  {.name = "ZELMO_SCRIPT_WORKERS", .kind = Kind::kCount, .min = 1, .max = 64,
   .def = 2, .about = "threads that compile and check \"set_rule\" scripts"},
  {.name = "ZELMO_WS_MAX_IN_FLIGHT", .kind = Kind::kCount, .min = 1,
   .max = 1024, .def = 8,
   .about = "messages of one connection read but not yet handled"},
  {.name = "ZELMO_SHUTDOWN_GRACE_MS", .kind = Kind::kMillis, .min = 0,
   .max = 60000, .def = 2000, .zero = "connections are cut at once",
   .about = "on SIGTERM/SIGINT, time for the last frames and the close"},
  {.name = "ZELMO_LOG_REPEAT_MS", .kind = Kind::kMillis, .min = 0,
   .max = 60000, .def = 1000, .zero = "every line is written",
   .about = "a log line repeated within this time is counted, not written"},
  // What one client may ask for.
  {.name = "ZELMO_MAX_PLAYER_ID_BYTES", .kind = Kind::kBytes, .min = 1,
   .max = kMiB, .def = 64, .about = "longest \"player_id\""},
  {.name = "ZELMO_MAX_PLAYER_NAME_BYTES", .kind = Kind::kBytes, .min = 1,
   .max = kMiB, .def = 100, .about = "longest \"player_name\""},
  {.name = "ZELMO_MAX_RULE_DESCRIPTION_BYTES", .kind = Kind::kBytes,
   .min = 1, .max = kMiB, .def = 500,
   .about = "longest house-rule \"description\""},
  {.name = "ZELMO_MAX_PLAYTEST_REPORT_BYTES", .kind = Kind::kBytes,
   .min = 1, .max = kMiB, .def = 2000,
   .about = "longest version 2 \"set_rule\" \"playtest\" report"},
  {.name = "ZELMO_MAX_WAITING_TABLES", .kind = Kind::kCount, .min = 1,
   .max = 1000000, .def = 20,
   .about = "tables one connection may have created and not yet started"},
  {.name = "ZELMO_MAX_TABLES_PER_ADDR", .kind = Kind::kCount, .min = 0,
   .max = 1000000, .def = 1000, .zero = "no bound",
   .about = "tables one client address may have alive"},
  {.name = "ZELMO_TABLES_PER_MINUTE_PER_ADDR", .kind = Kind::kCount,
   .min = 0, .max = 1000000, .def = 600, .zero = "no bound",
   .about = "tables one client address may create per minute"},
  {.name = "ZELMO_MAX_HOUSE_RULES", .kind = Kind::kCount, .min = 1,
   .max = 10000, .def = 50, .about = "house rules one table keeps"},
  {.name = "ZELMO_SET_RULE_PER_MINUTE", .kind = Kind::kCount, .min = 1,
   .max = 10000, .def = 10,
   .about = "\"set_rule\" attempts by a table's winner per minute"},
  {.name = "ZELMO_MAX_CONNS_PER_ADDR", .kind = Kind::kCount, .min = 0,
   .max = 1000000, .def = 4096, .zero = "no bound",
   .about = "open connections per client address"},
  {.name = "ZELMO_TRUSTED_PROXIES", .kind = Kind::kText,
   .def_words = "127.0.0.0/8,::1 with ZELMO_INSTANCES > 1, else nobody",
   .about = "proxies whose X-Forwarded-For names the client"},
  // Play-tests.
  {.name = "ZELMO_PLAYTEST_MAX_MOVES", .kind = Kind::kCount, .min = 1,
   .max = 1000000, .def = 400,
   .about = "moves after which a play-test game counts as stalled"},
  {.name = "ZELMO_PLAYTEST_WALL_MS", .kind = Kind::kMillis, .min = 1,
   .max = 600000, .def = 5000, .about = "wall-time bound of one play-test"},
  {.name = "ZELMO_PLAYTEST_CONCURRENCY", .kind = Kind::kCount, .min = 1,
   .max = 64, .def = 2, .about = "play-tests at once"},
  // Bots, away players, idle tables.
  {.name = "ZELMO_BOT_DELAY_MS", .kind = Kind::kMillis, .min = 0,
   .max = kHourMs, .def = 800, .zero = "at once",
   .about = "pause before a bot's move or one played for an away player"},
  {.name = "ZELMO_AWAY_AFTER_MS", .kind = Kind::kMillis, .min = 0,
   .max = 24 * kHourMs, .def = 30000, .zero = "at once",
   .about = "time the seat to move may have no connection before the "
            "server plays for it"},
  {.name = "ZELMO_HINT_SCRIPT_MS", .kind = Kind::kMillis, .min = 0,
   .max = 1000, .def = 20, .zero = "no hints",
   .about = "script time of one playable-cards hint, all its canPlay calls "
            "together"},
  {.name = "ZELMO_IDLE_TABLE_MINUTES", .kind = Kind::kMinutes, .min = 1,
   .max = kYearMinutes, .def = 60,
   .about = "a table without live registrations and messages this long is "
            "removed"},
  {.name = "ZELMO_IDLE_TABLE_MS", .kind = Kind::kMillis, .min = 1,
   .max = kYearMinutes * 60000,
   .def_words = "unset: ZELMO_IDLE_TABLE_MINUTES holds",
   .about = "the same in milliseconds; wins over the minutes when set"},
  // Connections.
  {.name = "ZELMO_WS_PING_MS", .kind = Kind::kMillis, .min = 0,
   .max = kHourMs, .def = 15000, .zero = "no pings",
   .about = "WebSocket keep-alive ping interval"},
  {.name = "ZELMO_WS_DEAD_MS", .kind = Kind::kMillis, .min = 0,
   .max = kHourMs, .def = 30000, .zero = "never",
   .about = "a WebSocket silent this long (pongs count) is closed; above "
            "ZELMO_WS_PING_MS"},
  {.name = "ZELMO_HTTP_REQUEST_TIMEOUT_MS", .kind = Kind::kMillis, .min = 0,
   .max = kHourMs, .def = 10000, .zero = "no time-out",
   .about = "time for an HTTP request to arrive and its answer to go out"},
  {.name = "ZELMO_WS_MESSAGE_TIMEOUT_MS", .kind = Kind::kMillis, .min = 0,
   .max = kHourMs, .def = 15000, .zero = "no bound",
   .about = "time for a WebSocket message, once begun, to arrive whole"},
  {.name = "ZELMO_WS_QUEUE_BYTES", .kind = Kind::kBytes, .min = 1,
   .max = kGiB, .def = kMiB,
   .about = "bytes one WebSocket's outgoing queue may hold"},
  {.name = "ZELMO_INCOMING_BYTES", .kind = Kind::kBytes, .min = 0,
   .max = 1024 * kGiB, .def = 256 * kMiB, .zero = "no bound",
   .about = "bytes of unfinished and unhandled input of all clients"},
  {.name = "ZELMO_INCOMING_BYTES_PER_ADDR", .kind = Kind::kBytes, .min = 0,
   .max = 1024 * kGiB, .def = 32 * kMiB, .zero = "no bound",
   .about = "the same for the connections of one client address"},
  {.name = "ZELMO_OUTGOING_BYTES", .kind = Kind::kBytes, .min = 0,
   .max = 1024 * kGiB, .def = 512 * kMiB, .zero = "no bound",
   .about = "bytes of unwritten output to all clients"},
  {.name = "ZELMO_OUTGOING_BYTES_PER_ADDR", .kind = Kind::kBytes, .min = 0,
   .max = 1024 * kGiB, .def = 64 * kMiB, .zero = "no bound",
   .about = "the same for the connections of one client address"},
  // Scripts.
  {.name = "ZELMO_SCRIPT_CALL_MEMORY", .kind = Kind::kBytes, .min = 64 * 1024,
   .max = kGiB, .def = 4 * kMiB,
   .about = "bytes one script call may allocate"},
  {.name = "ZELMO_SCRIPT_KEEP_MEMORY", .kind = Kind::kBytes, .min = 64 * 1024,
   .max = 4 * kGiB, .def = 16 * kMiB,
   .about = "bytes a table's rules script may keep between calls"},
  {.name = "ZELMO_SCRIPT_TIME_SHARE", .kind = Kind::kCount, .min = 1,
   .max = 100, .def = 10,
   .about = "percent of its thread's time one table's script calls may take"},
  {.name = "ZELMO_SCRIPT_KEEP_TOTAL", .kind = Kind::kBytes, .min = 16 * kMiB,
   .max = 1024 * kGiB, .def = 512 * kMiB,
   .about = "bytes the rules scripts of all tables may keep together"},
};
// clang-format on

bool IsDigits(string_view s) {
  // The test for empty is needed because all_of is true of an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal number, digits only; nullopt past int64.
std::optional<int64_t> ParseDigits(string_view s) {
  // from_chars alone would take a leading '-' and would stop quietly at the first odd character.
  // Checking the digits first refuses "-5" and "12x", so what is left to fail below is a number
  // too large for int64_t.
  if (!IsDigits(s)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Reads a byte count with an optional binary suffix in either case: "4M" gives unit 1048576 and
// digits "4", so 4194304. A lone "K" leaves no digits and is refused, as is "4KB", whose last
// letter is no suffix and so stays for ParseDigits to reject.
std::optional<int64_t> ParseBytes(string_view s) {
  int64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k':
        unit = int64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = int64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = int64_t{1} << 30;
        break;
    }
    if (unit != 1) s.remove_suffix(1);
  }
  std::optional<int64_t> n = ParseDigits(s);
  // Dividing the limit instead of multiplying n tests for overflow without causing it. With G the
  // largest n is 8589934591; one more would be 2^63.
  if (!n || *n > std::numeric_limits<int64_t>::max() / unit)
    return std::nullopt;
  return *n * unit;
}

// Kinds whose result ParseWithin puts in Value::number; the other kinds use Value::text. A new
// numeric kind must be added here as well as to the switch in FormWithin.
bool IsNumeric(Kind k) {
  return k == Kind::kCount || k == Kind::kBytes || k == Kind::kMillis ||
         k == Kind::kMinutes;
}

// The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be negative
// and count as control characters.
bool HasControl(string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool StartsWithNoCase(string_view s, string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The part after "scheme://", or nullopt for another scheme.
std::optional<string_view> AfterScheme(string_view url) {
  for (string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(url, scheme)) return url.substr(scheme.size());
  }
  return std::nullopt;
}

bool IsUrl(string_view s) {
  std::optional<string_view> rest = AfterScheme(s);
  if (!rest || HasControl(s) || s.find(' ') != string_view::npos) return false;
  string_view authority = rest->substr(0, rest->find_first_of("/?#"));
  // The last '@' ends the user information, so an '@' inside a password is not taken for the start
  // of the host.
  if (size_t at = authority.rfind('@'); at != string_view::npos)
    authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

// Takes a string, not a view, because inet_pton needs a terminating NUL. An in6_addr has room for
// either family's result.
bool IsAddress(const string& s) {
  in6_addr buf;
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

// A URL as the start-up line shows it: user information and query hidden,
// since either may carry a credential.
string RedactUrl(string_view url) {
  std::optional<string_view> rest = AfterScheme(url);
  if (!rest) return string(url);
  const string_view scheme = url.substr(0, url.size() - rest->size());
  string_view r = *rest;
  string out(scheme);
  // The search for '@' stops where the authority ends, so an '@' in the path or query does not
  // make part of the path vanish as user information.
  const size_t authorityEnd = std::min(r.find_first_of("/?#"), r.size());
  if (size_t at = r.substr(0, authorityEnd).rfind('@');
      at != string_view::npos) {
    out += "***@";
    r.remove_prefix(at + 1);
  }
  // A fragment is hidden like a query, and is also shown as "?***".
  const size_t query = r.find_first_of("?#");
  out.append(r.substr(0, query));
  if (query != string_view::npos) out += "?***";
  return out;
}

// Characters that may stand unquoted in the start-up line. Blank, '=' and quotes are left out
// because that line is made of name=value pairs parted by blanks. '*', '@' and '?' are in, so the
// marks RedactUrl puts in do not force quotes.
bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         string_view("._/:@,+-*?").find(c) != string_view::npos;
}

// A value as a log line may carry it: quoted, with '"' and '\' escaped and
// control bytes as \xNN, cut after 80 bytes.
string Quoted(string_view v) {
  // Counts bytes of the input, not of the result: 80 control bytes become 320 characters, as each
  // turns into four, such as \x0a for a newline.
  constexpr size_t kLongest = 80;
  const bool cut = v.size() > kLongest;
  if (cut) v = v.substr(0, kLongest);
  string out = "\"";
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  // The dots go inside the closing quote and mark a value that was cut.
  if (cut) out += "...";
  return out + "\"";
}

// As is when plain, else Quoted.
string Shown(string_view v) {
  // An empty value goes to Quoted, which makes it visible as a pair of quotes. The 80 must match
  // kLongest there, or a long plain value would be shown in full or a shorter one cut.
  if (!v.empty() && v.size() <= 80 && std::all_of(v.begin(), v.end(), IsPlain))
    return string(v);
  return Quoted(v);
}

// Builds the whole message, for example: ZELMO_INSTANCES must be a whole number from 1 to 16, not
// "17". For a secret the raw text is replaced by a remark.
string Refusal(const Setting& s, string_view raw, string_view expected) {
  const string tail = s.kind == Kind::kSecret ? " (the value is not shown)"
                                              : ", not " + Quoted(raw);
  return string(s.name) + " must be " + string(expected) + tail;
}

// The wording of what a row accepts, shared by refusals and the help text so that the two agree.
// Only the numeric kinds use the range and the note; max may be lower than the row's own when
// CheckOne passes a tighter bound.
string FormWithin(const Setting& s, int64_t max, string_view note) {
  const string range = " from " + std::to_string(s.min) + " to " +
                       std::to_string(max) + string(note);
  switch (s.kind) {
    case Kind::kCount:
      return "a whole number" + range;
    case Kind::kBytes:
      return "a whole number of bytes" + range +
             ", optionally followed by K, M or G";
    case Kind::kMillis:
      return "a whole number of milliseconds" + range;
    case Kind::kMinutes:
      return "a whole number of minutes" + range;
    case Kind::kText:
      return "any text";
    case Kind::kUrl:
      return "an http:// or https:// address";
    case Kind::kAddress:
      return "an IPv4 or IPv6 address such as 127.0.0.1 or ::1";
    case Kind::kSecret:
      return "text without control characters";
    case Kind::kWord:
      return "one of: " + string(s.words);
  }
  // Reached only by a kind that has no case above.
  return "";
}

// Whether text is one of the space-separated words.
bool IsOneOf(string_view text, string_view words) {
  // For "busy" in "tables busy random": the first word ends at 6 and differs, seven characters are
  // dropped, and the next word matches. The min calls cover the last word, which has no blank
  // after it.
  while (!words.empty()) {
    const size_t end = std::min(words.find(' '), words.size());
    if (words.substr(0, end) == text) return true;
    words.remove_prefix(std::min(end + 1, words.size()));
  }
  return false;
}

// Parse with the upper bound `max` (the row's own, or a lower one that
// another setting sets), `note` saying where that bound comes from.
Result<Value> ParseWithin(const Setting& s, const char* raw, int64_t max,
                          string_view note) {
  Value v;
  // Unset and empty are the same and no error: the result has set false, and the caller decides on
  // a default.
  if (raw == nullptr || *raw == '\0') return v;
  const string_view text(raw);
  v.set = true;
  if (IsNumeric(s.kind)) {
    std::optional<int64_t> n =
        s.kind == Kind::kBytes ? ParseBytes(text) : ParseDigits(text);
    // The range is tested after the suffix is applied, so min and max are in bytes for kBytes:
    // "64K" is 65536 and just meets a minimum of 64 * 1024.
    if (!n || *n < s.min || *n > max)
      return Error(Refusal(s, text, FormWithin(s, max, note)));
    v.number = *n;
    return v;
  }
  // kText is missing here on purpose of its form, "any text": it is accepted as it stands.
  if ((s.kind == Kind::kUrl && !IsUrl(text)) ||
      (s.kind == Kind::kAddress && !IsAddress(string(text))) ||
      (s.kind == Kind::kSecret && HasControl(text)) ||
      (s.kind == Kind::kWord && !IsOneOf(text, s.words)))
    return Error(Refusal(s, text, FormWithin(s, max, note)));
  v.text = string(text);
  return v;
}

// A computed default wins over a fixed one. Empty for rows with neither, such as
// ZELMO_IDLE_TABLE_MS, which is not the same as a default of 0.
std::optional<int64_t> DefaultNumber(const Setting& s) {
  if (s.computed) return s.computed();
  return s.def;
}

// The value in force: the parsed one, else the default.
Value InForceValue(const Setting& s, const char* raw) {
  // A refused value is treated like an unset one and gives the default. The result's set flag is
  // true only for a value that was given and accepted, and InForce relies on that.
  Result<Value> v = Parse(s, raw);
  if (v.ok() && v->set) return v.value();
  Value d;
  d.text = string(s.text_def);
  if (std::optional<int64_t> n = DefaultNumber(s)) d.number = *n;
  return d;
}

// The copy into a string supplies the terminating NUL that the lookup needs; a string_view does
// not promise one.
int64_t NumberInForce(const Lookup& lookup, string_view name) {
  return InForceValue(Get(name), lookup(string(name).c_str())).number;
}

// One row against its own form, and below the setting it depends on.
Result<Value> CheckOne(const Setting& s, const Lookup& lookup) {
  int64_t max = s.max;
  string note;
  if (!s.below.empty()) {
    // With ZELMO_INSTANCES=3, ZELMO_INSTANCE may be 0 to 2: max becomes min(15, 3 - 1), and the
    // note names the 3 in the refusal. With ZELMO_INSTANCES unset its default of 1 leaves only 0.
    // A refused ZELMO_INSTANCES also counts as its default here, so one mistake can produce two
    // messages.
    const int64_t bound = NumberInForce(lookup, s.below);
    max = std::min(max, bound - 1);
    note = " (below " + string(s.below) + "=" + std::to_string(bound) + ")";
  }
  return ParseWithin(s, lookup(string(s.name).c_str()), max, note);
}

// Words come first because some defaults are no fixed figure: the number of rules threads depends
// on the machine, and PORT falls back to another setting.
string DefaultInWords(const Setting& s) {
  if (!s.def_words.empty()) return string(s.def_words);
  if (IsNumeric(s.kind) && s.def) return std::to_string(*s.def);
  if (!s.text_def.empty()) return string(s.text_def);
  return "unset";
}

// Settings that are valid alone but not together.
void CheckCombinations(const Lookup& lookup, std::vector<string>& out) {
  // Both are values in force, so setting one alone can clash with the other's default: a ping of
  // 30000 meets the default dead time of 30000 and is refused, since equal is not enough. Zero
  // switches either one off and ends the comparison.
  const int64_t ping = NumberInForce(lookup, "ZELMO_WS_PING_MS");
  const int64_t dead = NumberInForce(lookup, "ZELMO_WS_DEAD_MS");
  // A client answers a ping only after it was sent: a dead time up to the
  // interval closes live connections.
  if (ping > 0 && dead > 0 && dead <= ping) {
    out.push_back("ZELMO_WS_DEAD_MS must be more than ZELMO_WS_PING_MS=" +
                  std::to_string(ping) + ", or 0 (never), not \"" +
                  std::to_string(dead) + "\"");
  }
}

}  // namespace

// A view of static storage, valid for the whole run. The table's order is also the order of the
// messages, the start-up line and the help.
std::span<const Setting> All() { return kTable; }

// The reference points into the static table, so it may be kept. An unknown name is a mistake in
// the program, not in the environment, and ends the process; LogFatal does not return, so no
// result is needed after it.
const Setting& Get(string_view name) {
  for (const Setting& s : kTable) {
    if (s.name == name) return s;
  }
  LogFatal("settings: no setting named " + string(name));
}

// Names the limiting setting without its value, because there is no lookup here: "a whole number
// from 0 to 15 and below ZELMO_INSTANCES". CheckOne gives the actual bound.
string AcceptedForm(const Setting& s) {
  return FormWithin(s, s.max,
                    s.below.empty() ? "" : " and below " + string(s.below));
}

// Null when the variable is unset. The pointer belongs to the environment and may become stale
// when the environment is changed, so copy what must last.
const char* FromEnvironment(const char* name) { return std::getenv(name); }

// Applies the row's own range only. A limit from another setting is left to Check:
// ZELMO_INSTANCE=15 parses here whatever ZELMO_INSTANCES says.
Result<Value> Parse(const Setting& s, const char* raw) {
  return ParseWithin(s, raw, s.max, "");
}

// Goes through the whole table instead of stopping at the first refusal, so one start shows every
// bad value. An empty result means that all were accepted. Combinations have to wait because a
// refused value would be compared as its default, which nobody set.
std::vector<string> Check(const Lookup& lookup) {
  std::vector<string> out;
  for (const Setting& s : kTable) {
    Result<Value> v = CheckOne(s, lookup);
    if (!v.ok()) out.push_back(v.error().message());
  }
  // Combinations are judged once every value is valid alone.
  if (out.empty()) CheckCombinations(lookup, out);
  return out;
}

string InForce(const Lookup& lookup) {
  string line = "settings:";
  for (const Setting& s : kTable) {
    const char* raw = lookup(string(s.name).c_str());
    // A refused value appears here as its default, so the line is meaningful as a record of what
    // was set only after Check has found nothing.
    const Value v = InForceValue(s, raw);
    line += ' ';
    line += s.name;
    line += '=';
    // Tested before the other kinds, so that a secret's text never reaches the line.
    if (s.kind == Kind::kSecret) {
      line += v.set ? "set" : "unset";
    } else if (IsNumeric(s.kind)) {
      // Asks whether a default exists, not whether it is nonzero: ZELMO_INSTANCE shows 0, while
      // ZELMO_IDLE_TABLE_MS without a value shows (unset).
      line += v.set || DefaultNumber(s) ? std::to_string(v.number) : "(unset)";
    } else if (v.text.empty()) {
      line += "(unset)";
    } else {
      // Hiding comes before quoting, because Shown may cut or escape the text and RedactUrl needs
      // to see the URL whole.
      line += Shown(s.kind == Kind::kUrl ? RedactUrl(v.text) : v.text);
    }
  }
  return line;
}

// Finds misspelt settings in a null-terminated list of "NAME=value" entries; a null list gives
// none. Only names beginning with ZELMO_ are judged, as the rest of the environment belongs to
// others, and those beginning with ZELMO_CLUSTER_ are passed over. The comparison is exact,
// including case.
std::vector<string> UnknownNames(const char* const* environ) {
  std::vector<string> out;
  for (const char* const* e = environ; e && *e; ++e) {
    const string_view entry(*e);
    const string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with("ZELMO_") || name.starts_with("ZELMO_CLUSTER_"))
      continue;
    const bool known =
        std::any_of(std::begin(kTable), std::end(kTable),
                    [&](const Setting& s) { return s.name == name; });
    if (!known) out.emplace_back(name);
  }
  return out;
}

string Help() {
  string out =
      "Settings, from the environment. An empty value counts as unset; a "
      "value not of its\nform stops zelmo before it serves, naming the "
      "setting.\n";
  // A row yields its name, its purpose and a line such as "a whole number from 0 to 15 and below
  // ZELMO_INSTANCES; default 0; 0: the first instance". Nothing is looked up, so the text is the
  // same whatever the environment holds.
  for (const Setting& s : kTable) {
    out += "  " + string(s.name) + "\n      " + string(s.about) + "\n      " +
           AcceptedForm(s) + "; default " + DefaultInWords(s);
    if (!s.zero.empty()) out += "; 0: " + string(s.zero);
    out += "\n";
  }
  return out;
}

// For numeric rows that have a default. Where a row has none, the result does not tell unset from
// set; use IntegerIfSet there. A name not in the table ends the process, here and in the readers
// below.
int64_t Integer(string_view name) {
  const Setting& s = Get(name);
  return InForceValue(s, FromEnvironment(string(name).c_str())).number;
}

// Attaches the unit without converting, so the name must be that of a kMillis row:
// ZELMO_IDLE_TABLE_MINUTES at 60 would come out as 60 milliseconds.
std::chrono::milliseconds Millis(string_view name) {
  return std::chrono::milliseconds(Integer(name));
}

// Leaves the default out, for settings whose absence means something, such as ZELMO_IDLE_TABLE_MS
// giving way to the minutes. A refused value also gives nullopt.
std::optional<int64_t> IntegerIfSet(string_view name) {
  Result<Value> v = Parse(Get(name), FromEnvironment(string(name).c_str()));
  if (!v.ok() || !v->set) return std::nullopt;
  return v->number;
}

// For the kinds that are not numeric; a parsed number does not fill the text. Secrets come back in
// full and URLs with their credentials, so do not log the result directly.
string Text(string_view name) {
  const Setting& s = Get(name);
  return InForceValue(s, FromEnvironment(string(name).c_str())).text;
}

// True for any accepted value that is not empty, including "0" and one equal to the default. False
// for an empty or a refused one.
bool IsSet(string_view name) {
  Result<Value> v = Parse(Get(name), FromEnvironment(string(name).c_str()));
  return v.ok() && v->set;
}

}  // namespace zelmo::settings
