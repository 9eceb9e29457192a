/*
 * Puts the same question to two rule scripts and tallies where the answers differ. The turn and
 * play methods hand one shared snapshot to both runtimes, so a difference comes from the scripts
 * and not from the table. Their tallies build up in two maps, which the report step turns into
 * lists in rank order. Once the deadline has passed, no new pair of questions is started.
 */
#include "playtest/rule_comparison.h"

#include <algorithm>
#include <vector>

namespace zelmo::playtest {
namespace {

// Which of kEffects a result has, against the state it answered.
std::array<bool, kEffects.size()> EffectsOf(const OnPlayedResult& r,
                                            const GameScriptState& s) {
  // A script sets the direction outright instead of flipping it: with Direction -1, a result that
  // sets ReverseDir to true stays at -1 and is no reverse, while false gives 1 and is one.
  int64_t dir = r.SetReverseDir ? (r.ReverseDir ? -1 : 1) : s.Direction;
  // The entries must stay in the order of kEffects, because ComparePlay pairs them by index. A
  // penalty counts only when it grows: from 2 to 4 counts, from 2 to 2 or 0 does not.
  return {
      r.ExtraTurn,
      r.InstantWin,
      !r.ChoicePrompt.empty() && !r.ChoiceOptions.empty(),
      r.PenaltyCards > s.PenaltyCards,
      r.SkipNext,
      dir != s.Direction,
      r.SetDiscardIdx,
      r.SetPlayerHands || r.SetDiscardPile || r.SetDeck || r.SetCurrentPlayer};
}

// A rank missing from kValues gets kValues.size() and so sorts last.
size_t RankOrder(std::string_view v) {
  auto it = std::find(kValues.begin(), kValues.end(), v);
  return static_cast<size_t>(it - kValues.begin());
}

}  // namespace

GameScriptState ScriptStateFor(const Game& g, const Player& p,
                               const Suit& chosenSuit) {
  GameScriptState s;
  s.ActiveSuit = g.ActiveSuit;
  s.PenaltyCards = g.PenaltyCards;
  s.SkipNext = g.SkipNext;
  s.ChosenSuit = chosenSuit;
  s.Hand = p.Hand;
  s.PlayerCount = static_cast<int64_t>(g.Players.size());
  for (const auto& q : g.Players)
    s.HandCounts.push_back(static_cast<int64_t>(q->Hand.size()));
  s.Direction = g.Direction;
  return s;
}

RuleComparer::RuleComparer(ScriptRuntime& candidate, ScriptRuntime& current,
                           Clock::time_point deadline)
    : candidate_(candidate), current_(current), deadline_(deadline) {}

void RuleComparer::CompareTurn(const Game& g) {
  if (g.DiscardPile.empty() || g.CurrentPlayer < 0 ||
      g.CurrentPlayer >= static_cast<int64_t>(g.Players.size()))
    return;
  const Player& p = *g.Players[g.CurrentPlayer];
  GameScriptState state = ScriptStateFor(g, p, "");
  const Card& top = g.DiscardPile.back();
  std::vector<Card> asked;
  // Counted before the first question, so a turn cut short by the deadline still counts as a
  // state.
  ++states_;
  for (const Card& c : p.Hand) {
    if (std::find(asked.begin(), asked.end(), c) != asked.end()) continue;
    // Checked between cards, never inside a pair, so each counted card has both answers.
    if (expired()) return;
    asked.push_back(c);
    bool now = candidate_.CanPlay({c}, top, state).first;
    bool before = current_.CanPlay({c}, top, state).first;
    RankCounts& rc = ranks_[c.Value];
    ++rc.checked;
    if (before && !now) ++rc.refused;
    if (now && !before) ++rc.allowed;
  }
}

void RuleComparer::ComparePlay(const GameScriptState& state, const Card& card) {
  if (expired()) return;
  auto now = EffectsOf(candidate_.OnPlayed({card}, state).first, state);
  auto before = EffectsOf(current_.OnPlayed({card}, state).first, state);
  for (size_t e = 0; e < kEffects.size(); ++e) {
    // The entry is made even when the effects agree, so plays counts every comparison of this rank
    // and not just the differing ones.
    EffectCounts& ec = effects_[{card.Value, std::string(kEffects[e])}];
    ++ec.plays;
    if (now[e] && !before[e]) ++ec.gained;
    if (before[e] && !now[e]) ++ec.lost;
  }
}

void RuleComparer::Report(Comparison& c) const {
  c.statesChecked = states_;
  c.newlyRefused.clear();
  c.newlyAllowed.clear();
  c.effects.clear();
  for (const auto& [rank, rc] : ranks_) {
    if (rc.refused > 0)
      c.newlyRefused.push_back({rank, rc.refused, rc.checked});
    if (rc.allowed > 0)
      c.newlyAllowed.push_back({rank, rc.allowed, rc.checked});
  }
  for (const auto& [key, ec] : effects_) {
    if (ec.gained > 0 || ec.lost > 0)
      c.effects.push_back(
          {key.first, key.second, ec.gained, ec.lost, ec.plays});
  }
  // The maps iterate in string order, which need not be the order of kValues.
  auto byRank = [](const auto& a, const auto& b) {
    return RankOrder(a.rank) < RankOrder(b.rank);
  };
  std::stable_sort(c.newlyRefused.begin(), c.newlyRefused.end(), byRank);
  std::stable_sort(c.newlyAllowed.begin(), c.newlyAllowed.end(), byRank);
  auto effectOrder = [](std::string_view e) {
    return std::find(kEffects.begin(), kEffects.end(), e) - kEffects.begin();
  };
  std::stable_sort(c.effects.begin(), c.effects.end(),
                   [&](const EffectDifference& a, const EffectDifference& b) {
                     if (a.rank != b.rank)
                       return RankOrder(a.rank) < RankOrder(b.rank);
                     return effectOrder(a.effect) < effectOrder(b.effect);
                   });
}

}  // namespace zelmo::playtest
