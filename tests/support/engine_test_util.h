#pragma once
// Shared helpers of the engine tests: compact card notation, tables set up
// directly in "playing", a readable dump of every field that a move may
// change, and small script builders. Single-threaded, like the runtime.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/game.h"
#include "support/stderr_capture.h"

namespace zelmo {

inline void PrintTo(const Card& c, std::ostream* os) {
  *os << c.Value << " of " << c.Suit;
}

// Reaches the internal steps of a table.
class GameTestPeer {
 public:
  static Result<Card> drawCard(Game& g) { return g.drawCard(); }
  static void nextTurn(Game& g) { g.nextTurn(); }
  static GameScriptState buildState(const Game& g, const Player& p,
                                    const Suit& chosenSuit) {
    return g.buildState(p, chosenSuit);
  }
};

namespace testutil {

// "7H" is the seven of hearts, "upperC" the upper of clubs: the value
// followed by the suit's initial.
inline Card C(std::string_view s) {
  Suit suit;
  switch (s.back()) {
    case 'H':
      suit = "hearts";
      break;
    case 'D':
      suit = "diamonds";
      break;
    case 'S':
      suit = "spades";
      break;
    case 'C':
      suit = "clubs";
      break;
    default:
      ADD_FAILURE() << "bad card " << s;
  }
  return Card{suit, Value(s.substr(0, s.size() - 1))};
}

// Space-separated cards, bottom first: "7H aceS" has the ace on top.
inline std::vector<Card> Cards(std::string_view list) {
  std::vector<Card> out;
  std::istringstream in{std::string(list)};
  std::string word;
  while (in >> word) out.push_back(C(word));
  return out;
}

inline std::string Show(const std::vector<Card>& cards) {
  std::string out;
  for (const auto& c : cards) {
    if (!out.empty()) out += ' ';
    out += c.Value;
    out += static_cast<char>(std::toupper(c.Suit.empty() ? '?' : c.Suit[0]));
  }
  return out;
}

// Every field a move may change, one per line, so a failed comparison
// shows which one differs.
inline std::string Dump(const Game& g) {
  std::ostringstream o;
  for (size_t i = 0; i < g.Players.size(); ++i)
    o << "hand" << i << ": " << Show(g.Players[i]->Hand) << "\n";
  o << "deck: " << Show(g.Deck) << "\n";
  o << "discard: " << Show(g.DiscardPile) << "\n";
  o << "current: " << g.CurrentPlayer << "\n";
  o << "suit: " << g.ActiveSuit << "\n";
  o << "penalty: " << g.PenaltyCards << "\n";
  o << "skip: " << g.SkipNext << "\n";
  o << "direction: " << g.Direction << "\n";
  o << "state: " << g.State << "\n";
  o << "winner: " << (g.Winner ? g.Winner->ID : "-") << "\n";
  o << "pending: ";
  if (g.PendingChoice) {
    o << g.PendingChoice->PlayerID << " [" << g.PendingChoice->Prompt << "]";
    for (const auto& opt : g.PendingChoice->Options) o << " " << opt;
  } else {
    o << "-";
  }
  o << "\n";
  return o.str();
}

// One line with what the play and choice tables look at.
inline std::string Brief(const Game& g) {
  std::ostringstream o;
  o << "hand0=" << Show(g.Players.at(0)->Hand)
    << "; discard=" << Show(g.DiscardPile) << "; pen=" << g.PenaltyCards
    << "; skip=" << g.SkipNext << "; suit=" << g.ActiveSuit
    << "; dir=" << g.Direction << "; cur=" << g.CurrentPlayer << "; " << g.State
    << "; winner=" << (g.Winner ? g.Winner->ID : "-") << "; pending=";
  if (g.PendingChoice) {
    o << g.PendingChoice->PlayerID << " [" << g.PendingChoice->Prompt << "]";
    for (const auto& opt : g.PendingChoice->Options) o << " " << opt;
  } else {
    o << "-";
  }
  return o.str();
}

inline std::unique_ptr<Game> MustNewGame(const std::string& script) {
  auto g = NewGame("t1", script);
  if (!g.ok()) {
    ADD_FAILURE() << "NewGame: " << g.error().message();
    return nullptr;
  }
  return std::move(g).value();
}

// A table in "playing" without a deal: players p0, p1, ... with the given
// hands, the piles as given (bottom first), the active suit that of the top
// card unless stated, direction 1.
struct Layout {
  std::vector<std::string> hands;
  std::string discard = "9H";
  std::string deck = "7D 8D 9D 10D";
  int64_t current = 0;
  int64_t direction = 1;
  std::string suit;  // empty: the top card's suit

  Layout& Hands(std::vector<std::string> v) {
    hands = std::move(v);
    return *this;
  }
  Layout& Discard(std::string v) {
    discard = std::move(v);
    return *this;
  }
  Layout& Deck(std::string v) {
    deck = std::move(v);
    return *this;
  }
  Layout& Current(int64_t v) {
    current = v;
    return *this;
  }
  Layout& Direction(int64_t v) {
    direction = v;
    return *this;
  }
  Layout& Suit(std::string v) {
    suit = std::move(v);
    return *this;
  }
};

inline std::unique_ptr<Game> PlayingGame(const std::string& script,
                                         const Layout& l) {
  auto g = MustNewGame(script);
  if (!g) return nullptr;
  for (size_t i = 0; i < l.hands.size(); ++i) {
    std::string id = "p" + std::to_string(i);
    EXPECT_TRUE(g->AddPlayer(id, "name" + id).ok());
  }
  for (size_t i = 0; i < l.hands.size(); ++i)
    g->Players[i]->Hand = Cards(l.hands[i]);
  g->DiscardPile = Cards(l.discard);
  g->Deck = Cards(l.deck);
  g->CurrentPlayer = l.current;
  g->Direction = l.direction;
  g->ActiveSuit = l.suit.empty() ? g->DiscardPile.back().Suit : l.suit;
  g->State = std::string(kStatePlaying);
  return g;
}

// A script that allows every play and answers with the given function
// bodies. Both see `cards`/`choice` and `state`; `describe(state)` gives a
// compact text of the snapshot for tests to look at, and `parse("aceH 7S")`
// builds a card list in the notation of C().
inline std::string ScriptWith(std::string_view onPlayedBody,
                              std::string_view onChoiceBody = "",
                              std::string_view canPlayBody = "return true;") {
  std::string s = R"js(
function card(c) { return c.value + c.suit.charAt(0).toUpperCase(); }
var suitOf = {H: "hearts", D: "diamonds", S: "spades", C: "clubs"};
function parse(text) {
  return text.split(" ").filter(function (w) { return w.length > 0; })
      .map(function (w) {
        return {suit: suitOf[w.charAt(w.length - 1)], value: w.slice(0, -1)};
      });
}
function describe(state) {
  return [state.activeSuit, state.chosenSuit, state.penaltyCards,
          state.skipNext, state.direction, state.playerCount,
          state.handCounts.join(","), state.hand.map(card).join(" ")].join("|");
}
)js";
  s += "function canPlay(cards, topCard, state) {\n";
  s += canPlayBody;
  s += "\n}\nfunction onPlayed(cards, state) {\n";
  s += onPlayedBody;
  s += "\n}\n";
  if (!onChoiceBody.empty()) {
    s += "function onChoice(choice, state) {\n";
    s += onChoiceBody;
    s += "\n}\n";
  }
  return s;
}

// onPlayed answers by the played card's value: `effects` is a JS object
// literal mapping values to effect objects; other values get {}.
inline std::string ScriptByValue(std::string_view effects,
                                 std::string_view onChoiceBody = "") {
  std::string body = "var fx = ";
  body += effects;
  body += ";\nvar f = fx[cards[0].value];\n";
  body += "return typeof f === 'function' ? f(state) : (f || {});";
  return ScriptWith(body, onChoiceBody);
}

inline std::string ReadTestData(const std::string& name) {
  std::string path = std::string(ZELMO_SOURCE_DIR) + "/tests/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testutil
}  // namespace zelmo
