/*
 * Checks suit and value texts against the fixed tables and builds an unshuffled deck from them, so
 * the order of the tables decides the deck's order.
 */
#include "common/cards.h"

#include <algorithm>

namespace zelmo {

bool isValidSuit(std::string_view s) {
  return std::find(kSuits.begin(), kSuits.end(), s) != kSuits.end();
}

bool isValidValue(std::string_view v) {
  return std::find(kValues.begin(), kValues.end(), v) != kValues.end();
}

std::vector<Card> orderedDeck() {
  std::vector<Card> deck;
  deck.reserve(kSuits.size() * kValues.size());
  for (auto s : kSuits)
    for (auto v : kValues) deck.push_back(Card{Suit(s), Value(v)});
  return deck;
}

}  // namespace zelmo
