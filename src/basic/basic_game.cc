#include "basic/basic_game.h"

#include <algorithm>

#include "common/json_write.h"

namespace zelmo::basic {
namespace {

constexpr size_t kMaxPlayers = 4;
constexpr int kHandSize = 4;

void Shuffle(std::vector<Card>& cards) {
  std::shuffle(cards.begin(), cards.end(), ShuffleGenerator());
}

bool canPlay(const Game& g, const Card& card) {
  if (g.PenaltyCards > 0) return card.Value == "7";
  if (g.SkipNext) return card.Value == "ace";
  if (card.Value == "upper") return true;
  return card.Suit == g.ActiveSuit || card.Value == g.DiscardPile.back().Value;
}

void WriteCard(JsonWriter& w, const Card& c) {
  w.BeginObject()
      .Key("suit")
      .String(c.Suit)
      .Key("value")
      .String(c.Value)
      .EndObject();
}

void WriteCards(JsonWriter& w, const std::vector<Card>& cards) {
  w.BeginArray();
  for (const auto& c : cards) WriteCard(w, c);
  w.EndArray();
}

void WritePlayer(JsonWriter& w, const Player& p) {
  w.BeginObject().Key("id").String(p.ID).Key("name").String(p.Name);
  w.Key("hand");
  WriteCards(w, p.Hand);  // [] when empty, never null
  w.Key("is_bot").Bool(p.IsBot).EndObject();
}

}  // namespace

std::mt19937_64& ShuffleGenerator() {
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

std::vector<Card> createDeck() {
  std::vector<Card> deck = orderedDeck();
  Shuffle(deck);
  return deck;
}

std::unique_ptr<Game> NewGame(std::string id) {
  auto g = std::make_unique<Game>();
  g->ID = std::move(id);
  g->Deck = createDeck();
  return g;
}

Status Game::AddPlayer(std::string_view id, std::string_view name) {
  std::unique_lock lock(Mu);
  if (State != kStateWaiting) return Error("game already started");
  if (Players.size() >= kMaxPlayers) return Error("game full");
  // A seated id gets a further seat: this program does not look at ids.
  Players.push_back(std::make_unique<Player>(
      Player{std::string(id), std::string(name), {}, false}));
  return Status::Ok();
}

std::optional<Card> Game::drawCard() {
  if (Deck.empty()) {
    if (DiscardPile.size() <= 1) return std::nullopt;
    Card top = DiscardPile.back();
    DiscardPile.pop_back();
    Deck = std::move(DiscardPile);
    DiscardPile = {top};
    Shuffle(Deck);
  }
  Card c = Deck.back();
  Deck.pop_back();
  return c;
}

void Game::nextTurn() {
  CurrentPlayer = (CurrentPlayer + 1) % static_cast<int64_t>(Players.size());
}

Status Game::Start() {
  std::unique_lock lock(Mu);
  if (Players.size() < 2) return Error("not enough players");
  // Nothing is reset: a restart deals on top of the running table. When
  // the cards run out the deal just gives fewer.
  for (int pass = 0; pass < kHandSize; ++pass)
    for (auto& p : Players)
      if (auto c = drawCard()) p->Hand.push_back(*c);

  std::optional<Card> first = drawCard();
  // An upper goes back and the pile is shuffled, but only while the pile
  // still holds some other card; a pile of nothing but uppers would loop
  // for ever, so then the upper is turned after all.
  while (first && first->Value == "upper" &&
         std::any_of(Deck.begin(), Deck.end(),
                     [](const Card& c) { return c.Value != "upper"; })) {
    Deck.push_back(*first);
    Shuffle(Deck);
    first = drawCard();
  }
  State = std::string(kStatePlaying);
  CurrentPlayer = 0;
  // No card left at all: the previous top card stays and keeps its suit.
  if (!first) return Status::Ok();
  DiscardPile.push_back(*first);
  ActiveSuit = first->Suit;
  if (first->Value == "7") {
    PenaltyCards = 2;
  } else if (first->Value == "ace") {
    SkipNext = true;
  }
  return Status::Ok();
}

Status Game::PlayCard(std::string_view playerID, int64_t cardIdx,
                      std::string_view chosenSuit) {
  std::unique_lock lock(Mu);
  if (State != kStatePlaying) return Error("game not in playing state");
  Player& p = *Players[static_cast<size_t>(CurrentPlayer)];
  if (playerID != p.ID) return Error("not your turn");
  if (cardIdx < 0 || cardIdx >= static_cast<int64_t>(p.Hand.size()))
    return Error("invalid card index");
  Card card = p.Hand[static_cast<size_t>(cardIdx)];
  if (!canPlay(*this, card)) return Error("cannot play this card");

  p.Hand.erase(p.Hand.begin() + cardIdx);
  DiscardPile.push_back(card);
  ActiveSuit = card.Suit;
  if (card.Value == "7") {
    PenaltyCards += 2;
  } else if (card.Value == "ace") {
    SkipNext = true;
  } else if (card.Value == "upper") {
    ActiveSuit = std::string(chosenSuit);  // taken as given, even empty
  }
  if (p.Hand.empty()) {
    State = std::string(kStateEnded);
    Winner = &p;
    return Status::Ok();
  }
  nextTurn();
  return Status::Ok();
}

Status Game::Draw(std::string_view playerID) {
  std::unique_lock lock(Mu);
  if (State != kStatePlaying) return Error("game not in playing state");
  Player& p = *Players[static_cast<size_t>(CurrentPlayer)];
  if (playerID != p.ID) return Error("not your turn");
  if (PenaltyCards > 0) {
    // Stops early when no card is left; the penalty is served all the same.
    for (int64_t i = 0; i < PenaltyCards; ++i) {
      auto c = drawCard();
      if (!c) break;
      p.Hand.push_back(*c);
    }
    PenaltyCards = 0;
  } else if (SkipNext) {
    SkipNext = false;
  } else if (auto c = drawCard()) {
    p.Hand.push_back(*c);
  }
  nextTurn();
  return Status::Ok();
}

std::string GameJson(const Game& g) {
  JsonWriter w;
  w.BeginObject().Key("id").String(g.ID);
  w.Key("players").BeginArray();
  for (const auto& p : g.Players) WritePlayer(w, *p);
  w.EndArray();
  w.Key("discard_pile");
  if (g.DiscardPile.empty()) {
    w.Null();  // before the first start
  } else {
    WriteCards(w, g.DiscardPile);
  }
  w.Key("current_player_index").Int(g.CurrentPlayer);
  w.Key("active_suit").String(g.ActiveSuit);
  w.Key("penalty_cards").Int(g.PenaltyCards);
  w.Key("skip_next").Bool(g.SkipNext);
  w.Key("state").String(g.State);
  w.Key("winner");
  if (g.Winner == nullptr) {
    w.Null();
  } else {
    WritePlayer(w, *g.Winner);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace zelmo::basic
