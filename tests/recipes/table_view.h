#pragma once
// The only place the recipe tests look inside a table: a seeded deal and
// a one-line view of what a move may change. Moves go through the public
// engine calls (Start, Draw, PlayCards, ApplyChoice).

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/game.h"
#include "support/engine_test_util.h"

namespace zelmo::recipes {

// Arranges the deal: seat i gets hands[i] (four cards each), `first` is
// turned up, and the draw pile then gives `drawTop` (top first), the
// other cards below in deck order. Later shuffles (refills) keep order.
inline void StackDeal(Game& g, const std::vector<std::string>& hands,
                      const std::string& first, const std::string& drawTop) {
  std::vector<Card> draws;  // in the order the deal and the draws take them
  const size_t n = hands.size();
  std::vector<std::vector<Card>> h;
  for (const auto& s : hands) h.push_back(testutil::Cards(s));
  for (size_t pass = 0; pass < 4; ++pass)
    for (size_t i = 0; i < n; ++i) draws.push_back(h.at(i).at(pass));
  draws.push_back(testutil::C(first));
  for (const Card& c : testutil::Cards(drawTop)) draws.push_back(c);
  std::vector<Card> rest;
  for (const Card& c : orderedDeck())
    if (std::find(draws.begin(), draws.end(), c) == draws.end())
      rest.push_back(c);
  // The last element is drawn first.
  std::vector<Card> deck = rest;
  for (auto it = draws.rbegin(); it != draws.rend(); ++it) deck.push_back(*it);
  EXPECT_EQ(deck.size(), 32u) << "a card is dealt twice";
  g.SetShuffle([deck](std::vector<Card>& d) {
    if (d.size() == 32) d = deck;
  });
}

inline int64_t CardIndex(const Game& g, size_t seat, const std::string& card) {
  const auto& hand = g.Players.at(seat)->Hand;
  auto it = std::find(hand.begin(), hand.end(), testutil::C(card));
  return it == hand.end() ? -1 : it - hand.begin();
}

// "turn=p1 dir=1 pen=0 skip=0 top=kingH suit=hearts hands=3,4,4 ask=-",
// with "ask=[prompt] options" for a question and "won=pN" at the end.
inline std::string View(const Game& g) {
  std::ostringstream o;
  o << "turn=" << g.Players.at(g.CurrentPlayer)->ID << " dir=" << g.Direction
    << " pen=" << g.PenaltyCards << " skip=" << g.SkipNext
    << " top=" << testutil::Show({g.DiscardPile.back()})
    << " suit=" << g.ActiveSuit << " hands=";
  for (size_t i = 0; i < g.Players.size(); ++i)
    o << (i ? "," : "") << g.Players[i]->Hand.size();
  o << " ask=";
  if (g.PendingChoice) {
    o << "[" << g.PendingChoice->Prompt << "]";
    for (const auto& opt : g.PendingChoice->Options) o << " " << opt;
  } else {
    o << "-";
  }
  if (g.Winner) o << " won=" << g.Winner->ID;
  return o.str();
}

}  // namespace zelmo::recipes
