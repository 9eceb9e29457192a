/*
 * Checks the settings table and the functions built on it: parsing one value against its row,
 * checking a whole environment, printing the settings in force, finding unknown names and reading
 * typed values. Check and InForce take a lookup function, so their cases run on a map; only the
 * getters' test sets real variables, and it unsets them at its end. Two tests compare the table
 * with the README and with the names quoted under src, so they need the source tree at
 * ZELMO_SOURCE_DIR when they run.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace zelmo::settings {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup keeps a reference to env and hands out pointers into its strings, so the map must
// outlive the call that uses it. The temporary in InForce(From({})) lasts to the end of the full
// expression, which is long enough. A missing name gives null, as getenv does, which keeps it
// apart from a variable set to empty text.
Lookup From(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(Settings, OneValueIsTakenOrRefusedWithItsForm) {
  struct Case {
    const char* name;
    const char* value;
    int64_t want;         // when accepted
    std::string refusal;  // empty: accepted
  };
  const std::string kMs = " must be a whole number of milliseconds from ";
  // Ends just before the quoted value, so a case adds only the text it was given.
  const std::string kCallBytes =
      "ZELMO_SCRIPT_CALL_MEMORY must be a whole number of bytes from 65536 to "
      "1073741824, optionally followed by K, M or G, not ";
  const std::string kUrl =
      "OPENROUTER_URL must be an http:// or https:// address, not ";
  // Range checks apply after the suffix: 4M is 4 * 1024 * 1024 = 4194304, while 2G is well formed
  // but above 1073741824. The twenty-digit count and 9999999999999999G don't fit in 64 bits, and
  // must be refused rather than wrap round into the range. Signs, spaces and a longer suffix such
  // as MB are refused too.
  const Case kCases[] = {
      // Milliseconds: digits only, within the row's range; 0 where it
      // means something.
      {"ZELMO_WS_PING_MS", "250", 250, ""},
      {"ZELMO_WS_PING_MS", "0", 0, ""},
      {"ZELMO_WS_PING_MS", "", 15000, ""},
      {"ZELMO_WS_PING_MS", "abc", 0,
       "ZELMO_WS_PING_MS" + kMs + "0 to 3600000, not \"abc\""},
      {"ZELMO_WS_PING_MS", "3600001", 0,
       "ZELMO_WS_PING_MS" + kMs + "0 to 3600000, not \"3600001\""},
      {"ZELMO_WS_PING_MS", "-1", 0,
       "ZELMO_WS_PING_MS" + kMs + "0 to 3600000, not \"-1\""},
      {"ZELMO_WS_PING_MS", " 5", 0,
       "ZELMO_WS_PING_MS" + kMs + "0 to 3600000, not \" 5\""},
      {"ZELMO_LLM_TIMEOUT_MS", "30s", 0,
       "ZELMO_LLM_TIMEOUT_MS" + kMs + "1 to 600000, not \"30s\""},
      {"ZELMO_LLM_TIMEOUT_MS", "0", 0,
       "ZELMO_LLM_TIMEOUT_MS" + kMs + "1 to 600000, not \"0\""},
      {"ZELMO_SHUTDOWN_GRACE_MS", "0", 0, ""},
      // Counts.
      {"ZELMO_RULES_THREADS", "16", 16, ""},
      {"ZELMO_RULES_THREADS", "17", 0,
       "ZELMO_RULES_THREADS must be a whole number from 1 to 16, not \"17\""},
      {"ZELMO_RULES_THREADS", "+4", 0,
       "ZELMO_RULES_THREADS must be a whole number from 1 to 16, not \"+4\""},
      {"ZELMO_MAX_CONNS_PER_ADDR", "0", 0, ""},
      {"ZELMO_MAX_WAITING_TABLES", "99999999999999999999", 0,
       "ZELMO_MAX_WAITING_TABLES must be a whole number from 1 to 1000000, "
       "not \"99999999999999999999\""},
      // Bytes: a plain number or K, M, G (powers of 1024).
      {"ZELMO_SCRIPT_CALL_MEMORY", "4M", 4 << 20, ""},
      {"ZELMO_SCRIPT_CALL_MEMORY", "512k", 512 << 10, ""},
      {"ZELMO_SCRIPT_CALL_MEMORY", "1G", int64_t{1} << 30, ""},
      {"ZELMO_SCRIPT_CALL_MEMORY", "5000000", 5000000, ""},
      {"ZELMO_SCRIPT_CALL_MEMORY", "4MB", 0, kCallBytes + "\"4MB\""},
      {"ZELMO_SCRIPT_CALL_MEMORY", "M", 0, kCallBytes + "\"M\""},
      {"ZELMO_SCRIPT_CALL_MEMORY", "2G", 0, kCallBytes + "\"2G\""},
      {"ZELMO_SCRIPT_KEEP_MEMORY", "9999999999999999G", 0,
       "ZELMO_SCRIPT_KEEP_MEMORY must be a whole number of bytes from 65536 "
       "to 4294967296, optionally followed by K, M or G, not "
       "\"9999999999999999G\""},
      {"ZELMO_MAX_PLAYER_NAME_BYTES", "1K", 1024, ""},
      // Minutes.
      {"ZELMO_IDLE_TABLE_MINUTES", "0", 0,
       "ZELMO_IDLE_TABLE_MINUTES must be a whole number of minutes from 1 to "
       "527040, not \"0\""},
      // Addresses and secrets; a value that could forge a log line is
      // escaped, a secret never shown.
      {"OPENROUTER_URL", "http://127.0.0.1:9/v1/chat", 0, ""},
      {"OPENROUTER_URL", "ftp://example.com/", 0,
       kUrl + "\"ftp://example.com/\""},
      {"OPENROUTER_URL", "https://", 0, kUrl + "\"https://\""},
      {"OPENROUTER_URL", "example.com\nX", 0, kUrl + "\"example.com\\x0aX\""},
      {"ZELMO_LISTEN", "127.0.0.1", 0, ""},
      {"ZELMO_LISTEN", "::1", 0, ""},
      {"ZELMO_LISTEN", "localhost", 0,
       "ZELMO_LISTEN must be an IPv4 or IPv6 address such as 127.0.0.1 or "
       "::1, not \"localhost\""},
      {"ZELMO_LISTEN", "127.0.0.1:8080", 0,
       "ZELMO_LISTEN must be an IPv4 or IPv6 address such as 127.0.0.1 or "
       "::1, not \"127.0.0.1:8080\""},
      {"OPENROUTER_API_KEY", " key with spaces", 0, ""},
      {"OPENROUTER_API_KEY", "sk-secret\r\n", 0,
       "OPENROUTER_API_KEY must be text without control characters (the "
       "value is not shown)"},
      {"ZELMO_DB", "data/zelmo.db", 0, ""},
      // Words: exactly one of the listed ones.
      {"ZELMO_PLACEMENT", "busy", 0, ""},
      {"ZELMO_PLACEMENT", "random", 0, ""},
      {"ZELMO_PLACEMENT", "Busy", 0,
       "ZELMO_PLACEMENT must be one of: tables busy random, not \"Busy\""},
      {"ZELMO_PLACEMENT", "tables busy", 0,
       "ZELMO_PLACEMENT must be one of: tables busy random, not \"tables "
       "busy\""},
      {"ZELMO_PLACEMENT", "rand", 0,
       "ZELMO_PLACEMENT must be one of: tables busy random, not \"rand\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    Result<Value> v = Parse(Get(c.name), c.value);
    if (c.refusal.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      // Text is compared with what went in, and want isn't looked at. Otherwise the number counts,
      // or the row's default if the value was empty: ZELMO_WS_PING_MS="" gives 15000. A case with
      // an empty value thus needs a row that has a default.
      if (v->text.empty()) {
        const int64_t got = v->set ? v->number : *Get(c.name).def;
        EXPECT_EQ(got, c.want);
      } else {
        EXPECT_EQ(v->text, c.value);
      }
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.refusal);
    }
  }
}

TEST(Settings, CheckReportsEveryBadValueThenBadCombinations) {
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> want;
  };
  // Combinations are judged on the values in force, defaults included: a dead time of 10000 alone
  // is refused because pings default to 15000. Equal times are refused, and 0 on either side lifts
  // the rule. The instance number's bound comes from the count, even when the number is malformed.
  // ParseInstanceSlot words that refusal differently, so the two messages have to be kept up
  // separately.
  const Case kCases[] = {
      {"nothing set", {}, {}},
      {"two bad values, in table order",
       {{"ZELMO_WS_PING_MS", "abc"}, {"ZELMO_INSTANCES", "0"}},
       {"ZELMO_INSTANCES must be a whole number from 1 to 16, not \"0\"",
        "ZELMO_WS_PING_MS must be a whole number of milliseconds from 0 to "
        "3600000, not \"abc\""}},
      {"dead time at the ping interval",
       {{"ZELMO_WS_PING_MS", "1000"}, {"ZELMO_WS_DEAD_MS", "1000"}},
       {"ZELMO_WS_DEAD_MS must be more than ZELMO_WS_PING_MS=1000, or 0 "
        "(never), not \"1000\""}},
      {"dead time below the default ping interval",
       {{"ZELMO_WS_DEAD_MS", "10000"}},
       {"ZELMO_WS_DEAD_MS must be more than ZELMO_WS_PING_MS=15000, or 0 "
        "(never), not \"10000\""}},
      {"dead time above the ping interval",
       {{"ZELMO_WS_PING_MS", "200"}, {"ZELMO_WS_DEAD_MS", "1000"}},
       {}},
      {"no pings, any dead time",
       {{"ZELMO_WS_PING_MS", "0"}, {"ZELMO_WS_DEAD_MS", "5"}},
       {}},
      {"never dead, any ping interval", {{"ZELMO_WS_DEAD_MS", "0"}}, {}},
      {"instance number past the count",
       {{"ZELMO_INSTANCES", "3"}, {"ZELMO_INSTANCE", "3"}},
       {"ZELMO_INSTANCE must be a whole number from 0 to 2 (below "
        "ZELMO_INSTANCES=3), not \"3\""}},
      {"instance number without a count",
       {{"ZELMO_INSTANCE", "1"}},
       {"ZELMO_INSTANCE must be a whole number from 0 to 0 (below "
        "ZELMO_INSTANCES=1), not \"1\""}},
      {"malformed instance number, bound from the count",
       {{"ZELMO_INSTANCES", "2"}, {"ZELMO_INSTANCE", "one"}},
       {"ZELMO_INSTANCE must be a whole number from 0 to 1 (below "
        "ZELMO_INSTANCES=2), not \"one\""}},
      {"last instance",
       {{"ZELMO_INSTANCES", "3"}, {"ZELMO_INSTANCE", "2"}},
       {}},
  };
  for (const Case& c : kCases) {
    // The whole list is compared, so order and number of messages count, and an empty list means
    // accepted. Check gets nothing but a lookup by name, so its order can't come from the map.
    EXPECT_EQ(Check(From(c.env)), c.want) << c.what;
  }
}

TEST(Settings, LineInForceShowsEveryDefaultAndNoSecret) {
  // The model's line break is followed by text that looks like a dated log entry; printed raw, it
  // would pass for a line of its own. The address carries a secret in two places, before the @ and
  // in the query.
  const Env env = {
      {"OPENROUTER_API_KEY", "sk-very-secret"},
      {"OPENROUTER_URL", "https://user:pw@llm.example/v1?key=k2"},
      {"OPENROUTER_MODEL", "a model\n2027/01/01 forged"},
      {"ZELMO_SCRIPT_CALL_MEMORY", "8M"},
  };
  const std::string line = InForce(From(env));
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(line.rfind("settings: PORT=(unset) APP_PORT=(unset) ", 0), 0u)
      << line;
  // The spaces at both ends are part of the match, so a whole item is tested: 15000 can't match
  // the start of 150000. 8M shows as the number of bytes, 8 * 1024 * 1024 = 8388608.
  for (std::string_view part : {
           " OPENROUTER_API_KEY=set ",
           " OPENROUTER_URL=https://***@llm.example/v1?*** ",
           " OPENROUTER_MODEL=\"a model\\x0a2027/01/01 forged\" ",
           " ZELMO_SCRIPT_CALL_MEMORY=8388608 ",
           " ZELMO_WS_PING_MS=15000 ",
           " ZELMO_IDLE_TABLE_MS=(unset) ",
           " ZELMO_DB=(unset) ",
       }) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  // Pieces of the secrets are searched for, so a value printed only in part fails as well.
  for (std::string_view secret : {"sk-very", "pw@", "k2"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  // A missing secret reads "unset", without the brackets that other settings have.
  EXPECT_NE(InForce(From({})).find(" OPENROUTER_API_KEY=unset "),
            std::string::npos);
}

TEST(Settings, UnknownNamesAreTheZelmoOnesOutsideTheTable) {
  // Entries have the form of the process environment, NAME=value, with a null pointer as the end
  // mark. ZELMO_DB has a row, ZELMO_CLUSTER_ names are left to the cluster script, and HOME lacks
  // the prefix, so just the near miss of ZELMO_WS_PING_MS is reported. The last entry has no "=",
  // and the scan has to cope with that.
  const char* const environ[] = {"ZELMO_WS_PING=5",      "ZELMO_DB=x",
                                 "ZELMO_CLUSTER_CPUS=2", "HOME=/root",
                                 "ZELMO_INSTANCES",      nullptr};
  EXPECT_EQ(UnknownNames(environ), std::vector<std::string>{"ZELMO_WS_PING"});
}

// The table itself: every default is a value the row accepts, and a row
// says what 0 means exactly when it accepts 0.
TEST(Settings, EveryRowIsConsistent) {
  for (const Setting& s : All()) {
    SCOPED_TRACE(std::string(s.name));
    // These kinds have no numeric range, so the checks on min, max and zero below don't apply. A
    // new kind without a range has to be let out here too.
    if (s.kind == Kind::kText || s.kind == Kind::kUrl ||
        s.kind == Kind::kAddress || s.kind == Kind::kSecret) {
      continue;
    }
    if (s.kind == Kind::kWord) {
      // The default must be one of the row's own words. The temporary string gives Parse a
      // terminated pointer and lasts until the call is over.
      EXPECT_TRUE(Parse(s, std::string(s.text_def).c_str()).ok());
      continue;
    }
    EXPECT_LE(s.min, s.max);
    // Comparing two booleans catches both mistakes: a row that accepts 0 without explaining it,
    // and one that explains a 0 it refuses.
    EXPECT_EQ(s.min == 0, !s.zero.empty());
    if (s.def) {
      EXPECT_GE(*s.def, s.min);
      EXPECT_LE(*s.def, s.max);
    }
    // Where a row has this function, its result is held to the same range as a fixed default.
    if (s.computed) {
      EXPECT_GE(s.computed(), s.min);
      EXPECT_LE(s.computed(), s.max);
    }
  }
}

// The README's settings table and this table hold the same names, so
// neither --help nor the README can drift from what the program reads (a
// setting added elsewhere without its row here fails below).
TEST(Settings, ReadmeListsExactlyTheSettings) {
  std::ifstream in(std::string(ZELMO_SOURCE_DIR) + "/README.md");
  std::set<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    // "| `NAME` | ..." with NAME an environment variable's name.
    if (line.rfind("| `", 0) != 0) continue;
    // The name starts at 3, just past the opening backtick, and runs to the closing one. In "|
    // `PORT` |" that is at 7, so the length is 7 - 3 = 4.
    const std::string name = line.substr(3, line.find('`', 3) - 3);
    const bool upper = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    // The cluster script's own settings have a table of their own.
    if (upper && name.rfind("ZELMO_CLUSTER_", 0) != 0) rows.insert(name);
  }
  // Both sides are sets, so order and duplicates don't matter, and each loop below catches names
  // missing from the other side. If the README can't be opened, rows stays empty and the first
  // loop fails for the table's names.
  std::set<std::string> table;
  for (const Setting& s : All()) table.emplace(s.name);
  for (const std::string& name : table) {
    EXPECT_TRUE(rows.count(name)) << name << " has no row in the README";
  }
  for (const std::string& name : rows) {
    EXPECT_TRUE(table.count(name))
        << name << " is in the README but not in the settings table";
  }
}

// Every variable name the sources quote is a row: a reader added without
// its row would read a value that no one checked.
TEST(Settings, EveryNameTheSourcesReadIsARow) {
  // The quotes belong to the pattern, so a name inside a longer message is not taken. The last
  // character must be a letter or digit, which leaves out bare prefixes such as "ZELMO_CLUSTER_".
  // The raw string needs its own delimiter because the pattern contains a bracket followed by a
  // quote, which would end a plain one.
  const std::regex name(
      R"re("((ZELMO|OPENROUTER)_[A-Z0-9_]*[A-Z0-9]|PORT|APP_PORT)")re");
  const std::filesystem::path src = std::string(ZELMO_SOURCE_DIR) + "/src";
  size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = f.path().extension().string();
    // Names quoted in settings.cc are not checked, nor are files with other extensions.
    if ((ext != ".cc" && ext != ".h") || f.path().filename() == "settings.cc") {
      continue;
    }
    ++files;
    std::ifstream in(f.path());
    // The extra brackets round the first argument keep this from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    // A default-made iterator marks the end. The matches point into text, so it has to stay alive
    // and unchanged during the loop.
    for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end;
         ++m) {
      // Group 1 is the name without its quotes, the form in which the table holds it.
      const std::string n = (*m)[1];
      const bool known =
          std::any_of(All().begin(), All().end(),
                      [&](const Setting& s) { return s.name == n; });
      EXPECT_TRUE(known) << n << " is read in " << f.path().string()
                         << " but has no row in the settings table";
    }
  }
  // Without this, a scan that finds no source files would check nothing and still pass.
  EXPECT_GT(files, 0u);
}

TEST(Settings, GettersReadTheEnvironmentThroughTheTable) {
  setenv("ZELMO_WS_DEAD_MS", "1234", 1);
  setenv("ZELMO_SCRIPT_KEEP_MEMORY", "32M", 1);
  setenv("ZELMO_BOT_DELAY_MS", "soon", 1);  // refused: the default
  unsetenv("ZELMO_IDLE_TABLE_MS");
  unsetenv("OPENROUTER_MODEL");
  EXPECT_EQ(Millis("ZELMO_WS_DEAD_MS"), std::chrono::milliseconds(1234));
  // 32M is read as 32 * 1024 * 1024, the same as 32 << 20.
  EXPECT_EQ(Integer("ZELMO_SCRIPT_KEEP_MEMORY"), 32 << 20);
  // A getter does not report the refused "soon"; it falls back on the row's default.
  EXPECT_EQ(Integer("ZELMO_BOT_DELAY_MS"), 800);
  EXPECT_EQ(IntegerIfSet("ZELMO_IDLE_TABLE_MS"), std::nullopt);
  EXPECT_EQ(IntegerIfSet("ZELMO_WS_DEAD_MS"), 1234);
  EXPECT_FALSE(IsSet("ZELMO_IDLE_TABLE_MS"));
  EXPECT_EQ(Text("OPENROUTER_MODEL"), "openai/gpt-4o-mini");
  setenv("OPENROUTER_MODEL", "m2", 1);
  // The second value must show although Text was asked before, so an answer can't be kept from the
  // first call.
  EXPECT_EQ(Text("OPENROUTER_MODEL"), "m2");
  // setenv lasts for the whole process, so the names are cleared before other tests run.
  for (const char* n : {"ZELMO_WS_DEAD_MS", "ZELMO_SCRIPT_KEEP_MEMORY",
                        "ZELMO_BOT_DELAY_MS", "OPENROUTER_MODEL"}) {
    unsetenv(n);
  }
}

}  // namespace
}  // namespace zelmo::settings
