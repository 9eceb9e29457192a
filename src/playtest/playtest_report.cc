/*
 * Turns the numbers of a play-test into a verdict, a summary in plain words and a JSON object.
 * Judge reads the counts and the comparison and fills in verdict and summary; EncodePlaytestReport
 * writes those two as it finds them, so Judge has to run first or they go out empty. The summary
 * joins a sentence on how the games went with one on how the candidate differs from the rules in
 * force, both built from small wording helpers. Nothing is kept between calls except constant word
 * tables.
 */
#include "playtest/playtest_report.h"

#include <cstdio>
#include <map>
#include <string_view>

#include "common/json_write.h"

namespace zelmo::playtest {
namespace {

std::string OneDecimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Only 1 is special: 1 gives "once", 3 gives "3 times" and 0 gives "0 times".
std::string Times(int64_t n) {
  return n == 1 ? "once" : std::to_string(n) + " times";
}

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A rank missing from the table just gets an "s", so "2" becomes "2s"; an entry is needed only
// where that would read badly, as with "7" and "sevens".
std::string RankPlural(std::string_view v) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"7", "sevens"},   {"8", "eights"},     {"9", "nines"},
      {"10", "tens"},    {"under", "unders"}, {"upper", "uppers"},
      {"king", "kings"}, {"ace", "aces"}};
  auto it = kNames.find(v);
  return it == kNames.end() ? std::string(v) + "s" : std::string(it->second);
}

// The phrases are in the plural form because their subject comes from RankPlural. An effect
// without an entry appears under its raw key, so a new effect needs a phrase here to read well.
std::string EffectVerb(std::string_view e) {
  static const std::map<std::string_view, std::string_view> kVerbs = {
      {"extra_turn", "give an extra turn"},
      {"instant_win", "win the game at once"},
      {"question", "ask a question"},
      {"penalty", "make the next player draw"},
      {"skip", "make the next player sit out"},
      {"reverse", "reverse the direction"},
      {"extra_discard", "discard one more card"},
      {"rearrange", "change hands, piles or the turn"}};
  auto it = kVerbs.find(e);
  return it == kVerbs.end() ? std::string(e) : std::string(it->second);
}

// The second sentence: how the candidate differs from the rules in force.
std::string ComparisonSentence(const Comparison& c) {
  if (!c.available)
    return "The rules in force did not compile, so nothing was compared.";
  std::vector<std::string> parts;
  for (const auto& e : c.effects) {
    std::string who = RankPlural(e.rank);
    std::string verb = EffectVerb(e.effect);
    // Half of the compared plays is enough for the firm wording. With plays = 6, gained = 3 gives
    // "sevens now ask a question" (6 >= 6), while gained = 2 gives "sevens sometimes now ask a
    // question" (4 < 6). Lost effects use the same threshold below, and one entry can add both a
    // gained and a lost part.
    if (e.gained > 0)
      parts.push_back(
          who + (e.gained * 2 >= e.plays ? " now " : " sometimes now ") + verb);
    if (e.lost > 0)
      parts.push_back(who +
                      (e.lost * 2 >= e.plays ? " no longer " : " less often ") +
                      verb);
  }
  for (const auto& d : c.newlyRefused)
    parts.push_back(RankPlural(d.rank) + " are refused " + Times(d.count) +
                    " where they were allowed");
  for (const auto& d : c.newlyAllowed)
    parts.push_back(RankPlural(d.rank) + " are allowed " + Times(d.count) +
                    " where they were refused");
  std::string against =
      c.againstStandard ? "the standard rules" : "the rules in force";
  if (parts.empty())
    return "Compared with " + against + ", it plays as before.";
  // Parts are shown in the order they were added, so effects come before refusals and those before
  // allowances. With six parts the first four are printed, followed by "; and more".
  constexpr size_t kMaxParts = 4;
  std::string s = "Compared with " + against + ", it plays as before except: ";
  for (size_t i = 0; i < parts.size() && i < kMaxParts; ++i) {
    if (i > 0) s += "; ";
    s += parts[i];
  }
  if (parts.size() > kMaxParts) s += "; and more";
  s += ".";
  return s;
}

std::string ResultSentence(const PlaytestReport& r) {
  std::string s;
  // The time limit gets a sentence of its own in front. With games = 12, requested = 50 and wallMs
  // = 10000 it reads "Stopped after 12 of 50 games at the 10.0 s time limit."
  if (r.timeLimited) {
    s += "Stopped after " + std::to_string(r.games) + " of " +
         std::to_string(r.requested) + " games at the " +
         OneDecimal(static_cast<double>(r.wallMs) / 1000) + " s time limit. ";
  }
  if (r.games == 0) {
    s += "No game could be played to its end";
  } else {
    s += std::to_string(r.finished) + " of " + std::to_string(r.games) +
         " games ended (" + OneDecimal(r.movesAvg) + " moves on average)";
  }
  if (r.stalled > 0) s += "; " + std::to_string(r.stalled) + " never ended";
  // Errors are listed per message, but the sentence names each hook once, so counts are summed by
  // hook first: two onPlayed messages seen 2 and 3 times become "onPlayed threw 5 times". The
  // ordered map keeps the hooks in alphabetical order, whatever order the errors came in.
  std::map<std::string, int64_t> byHook;
  for (const auto& e : r.errors) byHook[e.hook] += e.count;
  for (const auto& [hook, n] : byHook) s += "; " + hook + " threw " + Times(n);
  if (r.timeouts > 0)
    s += "; " + Plural(r.timeouts, "script call", "script calls") +
         " ran out of time";
  return s + ".";
}

void WriteRanks(JsonWriter& w, const std::vector<RankDifference>& ds) {
  w.BeginArray();
  for (const auto& d : ds) {
    w.BeginObject();
    w.RawKey("rank").String(d.rank);
    w.RawKey("count").Int(d.count);
    w.RawKey("checked").Int(d.checked);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void Judge(PlaytestReport& r) {
  // Zero games counts as broken, since nothing was shown to work. Otherwise more than half must
  // stall, or more than half must throw: of 10 games, 6 stalled is broken (12 > 10), while exactly
  // 5 is only a warning.
  bool most = r.games == 0 || r.stalled * 2 > r.games ||
              r.gamesWithErrors * 2 > r.games;
  if (most) {
    r.verdict = "broken";
  } else if (r.stalled > 0 || r.gamesWithErrors > 0) {
    r.verdict = "warn";
  } else {
    r.verdict = "ok";
  }
  // Assigned rather than appended, so judging the same report again replaces the old summary.
  r.summary = ResultSentence(r);
  std::string cmp = ComparisonSentence(r.comparison);
  if (!cmp.empty()) r.summary += " " + cmp;
}

// The key names and their nesting are what readers of the JSON depend on. gamesWithErrors and
// wallMs have no key; they show only through the verdict and the summary.
std::string EncodePlaytestReport(const PlaytestReport& r) {
  JsonWriter w;
  w.BeginObject();
  w.RawKey("games").Int(r.games);
  w.RawKey("requested").Int(r.requested);
  w.RawKey("finished").Int(r.finished);
  w.RawKey("stalled").Int(r.stalled);
  w.RawKey("time_limited").Bool(r.timeLimited);
  w.RawKey("moves").BeginObject();
  // Written raw so that it stays a JSON number with one decimal, such as 41.7, instead of a quoted
  // string.
  w.RawKey("avg").Raw(OneDecimal(r.movesAvg));
  w.RawKey("p50").Int(r.movesP50);
  w.RawKey("max").Int(r.movesMax);
  w.EndObject();
  w.RawKey("errors").BeginArray();
  for (const auto& e : r.errors) {
    w.BeginObject();
    w.RawKey("hook").String(e.hook);
    w.RawKey("message").String(e.message);
    w.RawKey("count").Int(e.count);
    w.RawKey("first_game").Int(e.firstGame);
    w.EndObject();
  }
  w.EndArray();
  w.RawKey("timeouts").Int(r.timeouts);
  w.RawKey("rule_effects").BeginObject();
  w.RawKey("questions").Int(r.questions);
  w.RawKey("extra_turns").Int(r.extraTurns);
  w.RawKey("instant_wins").Int(r.instantWins);
  w.EndObject();
  w.RawKey("players").Int(r.players);
  // Clearing the top bit keeps the value within int64_t, so the cast cannot turn a large seed into
  // a negative number.
  w.RawKey("seed").Int(static_cast<int64_t>(r.seed & 0x7fffffffffffffff));
  w.RawKey("comparison");
  const Comparison& c = r.comparison;
  // Null tells a reader that no comparison took place; an object full of zeros would look like a
  // comparison that found no differences.
  if (!c.available) {
    w.Null();
  } else {
    w.BeginObject();
    w.RawKey("against").String(c.againstStandard ? "standard" : "current");
    w.RawKey("states_checked").Int(c.statesChecked);
    w.RawKey("newly_refused");
    WriteRanks(w, c.newlyRefused);
    w.RawKey("newly_allowed");
    WriteRanks(w, c.newlyAllowed);
    w.RawKey("effects").BeginArray();
    for (const auto& e : c.effects) {
      w.BeginObject();
      w.RawKey("rank").String(e.rank);
      w.RawKey("effect").String(e.effect);
      w.RawKey("gained").Int(e.gained);
      w.RawKey("lost").Int(e.lost);
      w.RawKey("plays").Int(e.plays);
      w.EndObject();
    }
    w.EndArray();
    w.RawKey("before").BeginObject();
    w.RawKey("games").Int(c.beforeGames);
    w.RawKey("finished").Int(c.beforeFinished);
    w.RawKey("moves_avg").Raw(OneDecimal(c.beforeMovesAvg));
    w.EndObject();
    w.EndObject();
  }
  w.RawKey("verdict").String(r.verdict);
  w.RawKey("summary").String(r.summary);
  w.EndObject();
  return w.Take();
}

}  // namespace zelmo::playtest
