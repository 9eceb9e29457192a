#include "engine/game.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "common/log.h"
#include "engine/script_observer.h"

namespace zelmo {
namespace {

constexpr size_t kMaxPlayers = 4;
constexpr size_t kMinPlayers = 2;
constexpr int kHandSize = 4;

bool AsksQuestion(const OnPlayedResult& r) {
  return !r.ChoicePrompt.empty() && !r.ChoiceOptions.empty();
}

// Runs one script call and tells the observer of it, with its outcome and
// time; the call and its result are untouched.
template <typename Call>
auto Observed(ScriptCall hook, Call call) {
  ScriptCallObserver* observer = CurrentScriptCallObserver();
  if (observer == nullptr) return call();
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  observer->OnScriptCall(hook, result.second,
                         std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace

void shuffleCards(std::vector<Card>& cards) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::mt19937_64 gen(static_cast<uint64_t>(nanos));
  for (size_t i = cards.size(); i > 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    size_t j = pick(gen);
    if (j != i - 1) std::swap(cards[i - 1], cards[j]);
  }
}

std::vector<Card> createDeck() {
  std::vector<Card> deck = orderedDeck();
  shuffleCards(deck);
  return deck;
}

Game::Game(Key, std::unique_ptr<ScriptRuntime> script)
    : script_(std::move(script)), shuffle_(shuffleCards) {}

Result<std::unique_ptr<Game>> NewGame(std::string id, std::string scriptSrc) {
  if (scriptSrc.empty()) scriptSrc = std::string(StandardRulesScript);
  auto rt = NewScriptRuntime(std::move(scriptSrc));
  if (!rt.ok()) return rt.error();
  auto g = std::make_unique<Game>(Game::Key(), std::move(rt).value());
  g->ID = std::move(id);
  g->Deck = createDeck();
  return g;
}

Status Game::AddPlayer(const std::string& id, const std::string& name) {
  if (State != kStateWaiting) return Error("game already started");
  if (Players.size() >= kMaxPlayers) return Error("game full");
  for (const auto& p : Players)
    if (p->ID == id) return Status::Ok();
  ++version_;
  Players.push_back(std::make_unique<Player>(Player{id, name, {}}));
  return Status::Ok();
}

Status Game::Start() {
  if (Players.size() < kMinPlayers) return Error("not enough players");
  if (State == kStatePlaying) return Error("already started");

  ++version_;
  Deck = orderedDeck();
  shuffle_(Deck);
  for (auto& p : Players) p->Hand.clear();
  DiscardPile.clear();
  PenaltyCards = 0;
  SkipNext = false;
  Direction = 1;
  Winner = nullptr;
  PendingChoice.reset();

  // Pass by pass, so seat i gets draws i, n+i, 2n+i, 3n+i. A 32-card deck
  // cannot run out for at most four players.
  for (int pass = 0; pass < kHandSize; ++pass) {
    for (auto& p : Players) {
      auto c = drawCard();
      if (!c.ok()) return c.error();
      p->Hand.push_back(std::move(c).value());
    }
  }

  // An upper names a suit, which nobody did for the first card: put it back
  // and shuffle until something else comes up.
  auto first = drawCard();
  if (!first.ok()) return first.error();
  Card firstCard = std::move(first).value();
  while (firstCard.Value == "upper") {
    Deck.push_back(firstCard);
    shuffle_(Deck);
    auto again = drawCard();
    if (!again.ok()) return again.error();
    firstCard = std::move(again).value();
  }

  DiscardPile = {firstCard};
  ActiveSuit = firstCard.Suit;
  State = std::string(kStatePlaying);
  CurrentPlayer = 0;

  // Only penalty, skip and suit of the first card count; it falls on seat 0.
  GameScriptState state = buildState(*Players[0], firstCard.Suit);
  auto [res, err] = Observed(ScriptCall::kOnPlayed, [&] {
    return script_->OnPlayed({firstCard}, state);
  });
  if (!err.ok()) {
    scriptErrors_.Log("script onPlayed error on first card: ", err.message(),
                      ID);
    return Status::Ok();
  }
  PenaltyCards = res.PenaltyCards;
  SkipNext = res.SkipNext;
  ActiveSuit = res.ActiveSuit;
  return Status::Ok();
}

Result<Card> Game::drawCard() {
  if (Deck.empty()) {
    if (DiscardPile.size() < 2) return Error("no cards available to draw");
    Card top = DiscardPile.back();
    DiscardPile.pop_back();
    Deck = std::move(DiscardPile);
    DiscardPile = {std::move(top)};
    shuffle_(Deck);
  }
  Card c = std::move(Deck.back());
  Deck.pop_back();
  return c;
}

void Game::nextTurn() {
  auto n = static_cast<int64_t>(Players.size());
  if (n == 0) return;
  CurrentPlayer = ((CurrentPlayer + Direction) % n + n) % n;
}

GameScriptState Game::buildState(const Player& p,
                                 const zelmo::Suit& chosenSuit) const {
  GameScriptState s;
  s.ActiveSuit = ActiveSuit;
  s.PenaltyCards = PenaltyCards;
  s.SkipNext = SkipNext;
  s.ChosenSuit = chosenSuit;
  s.Hand = p.Hand;
  s.PlayerCount = static_cast<int64_t>(Players.size());
  s.HandCounts.reserve(Players.size());
  for (const auto& q : Players)
    s.HandCounts.push_back(static_cast<int64_t>(q->Hand.size()));
  s.Direction = Direction;
  return s;
}

// Each step checks its own field when reached; a failure keeps every
// earlier step applied and none of the later ones.
Status Game::applyScriptStateMutation(const OnPlayedResult& res) {
  PenaltyCards = res.PenaltyCards;
  SkipNext = res.SkipNext;
  if (!res.ActiveSuit.empty()) ActiveSuit = res.ActiveSuit;
  if (res.SetReverseDir) Direction = res.ReverseDir ? -1 : 1;
  if (res.SetPlayerHands) {
    if (res.PlayerHands.size() != Players.size())
      return Error("playerHands length mismatch");
    for (size_t i = 0; i < Players.size(); ++i)
      Players[i]->Hand = res.PlayerHands[i];
  }
  if (res.SetDiscardPile) {
    if (res.DiscardPile.empty()) return Error("discard pile cannot be empty");
    DiscardPile = res.DiscardPile;
  }
  if (res.SetDeck) Deck = res.Deck;
  if (res.SetCurrentPlayer) {
    if (res.CurrentPlayer < 0 ||
        res.CurrentPlayer >= static_cast<int64_t>(Players.size()))
      return Error("invalid currentPlayerIndex");
    CurrentPlayer = res.CurrentPlayer;
  }
  return Status::Ok();
}

Status Game::Draw(const std::string& playerID) {
  if (State != kStatePlaying) return Error("game not in playing state");
  if (PendingChoice) return Error("resolve pending choice first");
  Player& p = *Players[CurrentPlayer];
  if (p.ID != playerID) return Error("not your turn");

  ++version_;
  if (PenaltyCards > 0) {
    // Cards drawn before a failure stay; the penalty and the turn stay too.
    for (int64_t i = 0; i < PenaltyCards; ++i) {
      auto c = drawCard();
      if (!c.ok()) return c.error();
      p.Hand.push_back(std::move(c).value());
    }
    PenaltyCards = 0;
  } else if (SkipNext) {
    SkipNext = false;
  } else {
    auto c = drawCard();
    if (!c.ok()) return c.error();
    p.Hand.push_back(std::move(c).value());
  }
  nextTurn();
  return Status::Ok();
}

Status Game::PlayCards(const std::string& playerID,
                       const std::vector<int64_t>& cardIndices,
                       const zelmo::Suit& chosenSuit) {
  if (State != kStatePlaying) return Error("game not in playing state");
  if (cardIndices.empty()) return Error("no cards selected");
  if (cardIndices.size() > 1)
    return Error("only one card can be played per turn");
  if (PendingChoice) return Error("resolve pending choice first");
  Player& p = *Players[CurrentPlayer];
  if (p.ID != playerID) return Error("not your turn");
  int64_t idx = cardIndices[0];
  if (idx < 0 || idx >= static_cast<int64_t>(p.Hand.size()))
    return Error("invalid card index " + std::to_string(idx));

  std::vector<Card> cards = {p.Hand[idx]};
  // One snapshot, taken before anything moves, serves both calls.
  GameScriptState state = buildState(p, chosenSuit);
  auto [allowed, canErr] = Observed(ScriptCall::kCanPlay, [&] {
    return script_->CanPlay(cards, DiscardPile.back(), state);
  });
  if (!canErr.ok()) {
    scriptErrors_.Log("script canPlay error: ", canErr.message(), ID);
    allowed = false;
  }
  if (!allowed) return Error("cannot play these cards");

  ++version_;
  p.Hand.erase(p.Hand.begin() + idx);
  DiscardPile.push_back(cards[0]);

  auto [res, playErr] = Observed(
      ScriptCall::kOnPlayed, [&] { return script_->OnPlayed(cards, state); });
  if (!playErr.ok()) {
    scriptErrors_.Log("script onPlayed error: ", playErr.message(), ID);
    if (p.Hand.empty()) {
      win(p);
      return Status::Ok();
    }
    nextTurn();
    return Status::Ok();
  }

  if (Status st = applyScriptStateMutation(res); !st.ok()) return st;
  return FinishMove(p, res, true);
}

void Game::win(const Player& p) {
  State = std::string(kStateEnded);
  Winner = &p;
  PendingChoice.reset();  // an answered question ends with the game
}

Game::ExtraDiscard Game::discardExtra(Player& p, int64_t d) {
  if (d < 0 || d >= static_cast<int64_t>(p.Hand.size()))
    return ExtraDiscard::kInvalidIndex;
  Card extra = p.Hand[d];
  p.Hand.erase(p.Hand.begin() + d);
  DiscardPile.push_back(extra);
  GameScriptState extraState = buildState(p, ActiveSuit);
  auto [extraRes, extraErr] = Observed(ScriptCall::kOnPlayed, [&] {
    return script_->OnPlayed({extra}, extraState);
  });
  if (!extraErr.ok()) {
    scriptErrors_.Log(
        "script onPlayed error on extra discard: ", extraErr.message(), ID);
    return ExtraDiscard::kGoOn;
  }
  PenaltyCards = extraRes.PenaltyCards;
  SkipNext = extraRes.SkipNext;
  if (!extraRes.ActiveSuit.empty()) ActiveSuit = extraRes.ActiveSuit;
  if (extraRes.SetReverseDir) Direction = extraRes.ReverseDir ? -1 : 1;
  if (extraRes.InstantWin || p.Hand.empty()) {
    win(p);
    return ExtraDiscard::kEnded;
  }
  // A question comes before an extra turn of the same result.
  if (AsksQuestion(extraRes)) {
    PendingChoice = zelmo::PendingChoice{p.ID, extraRes.ChoicePrompt,
                                         extraRes.ChoiceOptions};
    return ExtraDiscard::kAsked;
  }
  if (extraRes.ExtraTurn) return ExtraDiscard::kExtraTurn;
  return ExtraDiscard::kGoOn;
}

std::optional<std::vector<int64_t>> Game::PlayableNow() {
  if (State != kStatePlaying || PendingChoice || DiscardPile.empty() ||
      CurrentPlayer < 0 ||
      CurrentPlayer >= static_cast<int64_t>(Players.size()))
    return std::nullopt;
  const Player& p = *Players[CurrentPlayer];
  // Asked as a play naming the active suit, as an answer is.
  const GameScriptState state = buildState(p, ActiveSuit);
  std::vector<int64_t> out;
  std::vector<std::pair<Card, bool>> asked;
  for (size_t i = 0; i < p.Hand.size(); ++i) {
    const Card& c = p.Hand[i];
    auto known = std::find_if(asked.begin(), asked.end(),
                              [&](const auto& a) { return a.first == c; });
    if (known == asked.end()) {
      auto [allowed, err] = Observed(ScriptCall::kCanPlay, [&] {
        return script_->CanPlay({c}, DiscardPile.back(), state);
      });
      if (!err.ok()) {
        scriptErrors_.Log("script canPlay error: ", err.message(), ID);
        return std::nullopt;
      }
      known = asked.insert(asked.end(), {c, allowed});
    }
    if (known->second) out.push_back(static_cast<int64_t>(i));
  }
  return out;
}

Status Game::ApplyChoice(const std::string& playerID,
                         const std::string& choice) {
  if (State != kStatePlaying) return Error("game not in playing state");
  if (!PendingChoice) return Error("no pending choice");
  if (PendingChoice->PlayerID != playerID) return Error("not your choice");
  bool known = false;
  for (const auto& o : PendingChoice->Options)
    if (o == choice) known = true;
  if (!known) return Error("invalid choice option");
  ++version_;

  // p is fixed here even if the answer's result moves the seat.
  Player& p = *Players[CurrentPlayer];
  GameScriptState state = buildState(p, ActiveSuit);
  auto [res, choiceErr] = Observed(
      ScriptCall::kOnChoice, [&] { return script_->OnChoice(choice, state); });
  if (!choiceErr.ok())
    scriptErrors_.Log("script onChoice error: ", choiceErr.message(), ID);
  // The fallback result of a failed call changes nothing when applied.
  if (Status st = applyScriptStateMutation(res); !st.ok()) return st;
  return FinishMove(p, res, false);
}

Status Game::FinishMove(Player& p, const OnPlayedResult& res, bool mayAsk) {
  // A result that wins, or leaves the hand empty, ends the game before any
  // extra discard is considered.
  if (res.InstantWin || p.Hand.empty()) {
    win(p);
    return Status::Ok();
  }
  // The extra discard that "discard one more card" rules ask for with
  // discardIndex: the card's own onPlayed may set penalty, skip, suit and
  // direction, win, ask or keep the turn; otherwise this result decides
  // what follows.
  if (res.SetDiscardIdx) {
    switch (discardExtra(p, res.DiscardIdx)) {
      case ExtraDiscard::kInvalidIndex:
        return Error("invalid discard index");
      case ExtraDiscard::kExtraTurn:
        PendingChoice.reset();  // the question answered, if any
        return Status::Ok();
      case ExtraDiscard::kGoOn:
        break;
      default:  // ended, or asked (again)
        return Status::Ok();
    }
  }
  // The extra card's own call may have failed after taking the last card.
  if (p.Hand.empty()) {
    win(p);
    return Status::Ok();
  }
  PendingChoice.reset();  // the question answered, if any
  if (res.ExtraTurn) return Status::Ok();
  if (mayAsk && AsksQuestion(res)) {
    PendingChoice =
        zelmo::PendingChoice{p.ID, res.ChoicePrompt, res.ChoiceOptions};
    return Status::Ok();
  }
  nextTurn();
  return Status::Ok();
}

}  // namespace zelmo
