#pragma once
// The card vocabulary shared by both servers. Suits and values travel as
// their texts everywhere; no numeric code stands for them.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo {

using Suit = std::string;
using Value = std::string;

inline constexpr std::array<std::string_view, 4> kSuits = {"hearts", "diamonds",
                                                           "spades", "clubs"};
inline constexpr std::array<std::string_view, 8> kValues = {
    "7", "8", "9", "10", "under", "upper", "king", "ace"};

inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStatePlaying = "playing";
inline constexpr std::string_view kStateEnded = "ended";

struct Card {
  zelmo::Suit Suit;
  zelmo::Value Value;
  bool operator==(const Card&) const = default;
};

// Exact comparison, case included.
bool isValidSuit(std::string_view s);
bool isValidValue(std::string_view v);

// The 32 cards in deck order: suit by suit, each with the eight values.
std::vector<Card> orderedDeck();

}  // namespace zelmo
