#include "hub/hub.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "common/log.h"
#include "script/script_runtime.h"

namespace zelmo::hub {
namespace {

constexpr std::string_view kGameNotFound = "game not found";

// Unicode white space, as the environment may carry any of it; the
// Latin-1 ones and the White_Space characters above them.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence at s[i] and its length;
// a malformed byte counts as one non-space unit.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  constexpr char32_t kBad = 0xFFFD;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {kBad, 1};
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {kBad, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  const bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    return {kBad, 1};
  return {r, n};
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (!IsSpaceRune(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (end == 0) return {};
  return s.substr(begin, end - begin);
}

}  // namespace

std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

void writeError(net::WsConnection& conn, std::string_view msg) {
  (void)conn.Send(EncodeError(msg));
}

namespace {

// receiverID null: every seat keeps its hand.
gameView buildViewFor(const Game& g, const std::string* receiverID) {
  std::shared_lock<std::shared_mutex> lock(g.Mu);
  gameView v;
  v.ID = g.ID;
  v.State = g.State;
  v.CurrentPlayer = g.CurrentPlayer;
  v.ActiveSuit = g.ActiveSuit;
  v.PenaltyCards = g.PenaltyCards;
  v.SkipNext = g.SkipNext;
  if (!g.DiscardPile.empty()) v.DiscardTop = g.DiscardPile.back();
  if (g.Winner != nullptr) v.Winner = *g.Winner;
  v.PendingChoice = g.PendingChoice;
  v.ActiveRules = g.ActiveRules;
  v.Players.reserve(g.Players.size());
  for (const auto& p : g.Players) {
    playerView pv;
    pv.ID = p->ID;
    pv.Name = p->Name;
    pv.HandCount = static_cast<int64_t>(p->Hand.size());
    if (receiverID == nullptr || p->ID == *receiverID) pv.Hand = p->Hand;
    v.Players.push_back(std::move(pv));
  }
  return v;
}

}  // namespace

gameView buildView(const Game& g, const std::string& receiverID) {
  return buildViewFor(g, &receiverID);
}

gameView buildTableView(const Game& g) { return buildViewFor(g, nullptr); }

void Hub::handle(const ConnPtr& conn, const wsMessage& m) {
  std::unique_lock<std::shared_mutex> lock(mu);
  if (!m.GameID.empty()) noteMessage(m.GameID);
  if (m.Type == "create") {
    handleCreate(conn);
  } else if (m.Type == "join") {
    handleJoin(conn, m);
  } else if (m.Type == "start") {
    handleStart(conn, m);
  } else if (m.Type == "draw") {
    handleDraw(conn, m);
  } else if (m.Type == "play") {
    handlePlay(conn, m);
  } else if (m.Type == "choice") {
    handleChoice(conn, m);
  } else if (m.Type == "set_rule") {
    handleSetRule(conn, m);
  } else if (m.Type == "rejoin" && isV2(*conn)) {
    handleRejoin(conn, m);
  } else if (m.Type == "add_bot" && isV2(*conn)) {
    handleAddBot(conn, m);
  }
  // Any other type, the empty one included, is ignored.
}

Game* Hub::findGame(const std::string& id) {
  auto it = games.find(id);
  return it == games.end() ? nullptr : it->second.get();
}

bool Hub::isRegistered(const std::string& gameID, const ConnPtr& conn,
                       const std::string& playerID) const {
  auto it = conns.find(gameID);
  if (it == conns.end()) return false;
  for (const playerConn& pc : it->second) {
    if (pc.conn.get() == conn.get() && pc.playerID == playerID) return true;
  }
  return false;
}

void Hub::handleCreate(const ConnPtr& conn) {
  // A repeated id would replace a live table, so draw again on a repeat.
  std::string id = generateID();
  while (games.count(id) != 0) id = generateID();
  auto made = NewGame(id, std::string(StandardRulesScript));
  if (!made.ok()) {
    writeError(*conn, made.error().message());
    return;
  }
  games[id] = std::move(made).value();
  scripts[id] = std::string(StandardRulesScript);
  (void)conn->Send(EncodeCreated(id));
  onCreated(conn, id);
}

void Hub::handleJoin(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr) {
    writeError(*conn, kGameNotFound);
    return;
  }
  if (Status s = g->AddPlayer(m.PlayerID, m.PlayerName); !s.ok()) {
    writeError(*conn, s.message());
    return;
  }
  conns[m.GameID].push_back(playerConn{conn, m.PlayerID});
  broadcast(m.GameID);
  onJoined(conn, m);
}

void Hub::handleStart(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr) {
    writeError(*conn, kGameNotFound);
    return;
  }
  bool ended = false;
  std::vector<std::pair<std::string, std::string>> seats;
  {
    std::shared_lock<std::shared_mutex> lock(g->Mu);
    ended = g->State == kStateEnded;
    if (ended) {
      for (const auto& p : g->Players) seats.emplace_back(p->ID, p->Name);
    }
  }
  if (ended) {
    // Compile first: a script that fails leaves the ended table, and its
    // winner, in place.
    std::string src;
    if (auto it = scripts.find(m.GameID); it != scripts.end()) src = it->second;
    auto made = NewGame(m.GameID, std::move(src));
    if (!made.ok()) {
      writeError(*conn, "invalid rules script: " + made.error().message());
      return;
    }
    std::unique_ptr<Game> fresh = std::move(made).value();
    // A copy: rules installed later wait for the next rebuild.
    if (auto it = rules.find(m.GameID); it != rules.end()) {
      fresh->ActiveRules = it->second;
    }
    // Replaced before seating and Start, so a failing Start leaves a fresh
    // waiting table with everyone seated. The ended table dies here, on the
    // script thread.
    std::unique_ptr<Game>& slot = games[m.GameID];
    slot = std::move(fresh);
    g = slot.get();
    for (const auto& [id, name] : seats) (void)g->AddPlayer(id, name);
  }
  if (Status s = g->Start(); !s.ok()) {
    writeError(*conn, s.message());
    return;
  }
  broadcast(m.GameID);
}

void Hub::handleDraw(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr || !isRegistered(m.GameID, conn, m.PlayerID)) return;
  if (Status s = g->Draw(m.PlayerID); !s.ok()) {
    writeError(*conn, s.message());
    return;
  }
  broadcast(m.GameID);
}

void Hub::handlePlay(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr || !isRegistered(m.GameID, conn, m.PlayerID)) return;
  // A non-empty "card_indices" wins over "card_idx".
  std::vector<int64_t> selection = m.CardIndices;
  if (selection.empty() && m.CardIdx.has_value()) selection = {*m.CardIdx};
  if (Status s = g->PlayCards(m.PlayerID, selection, m.ChosenSuit); !s.ok()) {
    writeError(*conn, s.message());
    return;
  }
  broadcast(m.GameID);
}

void Hub::handleChoice(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr || !isRegistered(m.GameID, conn, m.PlayerID)) return;
  if (Status s = g->ApplyChoice(m.PlayerID, m.Choice); !s.ok()) {
    writeError(*conn, s.message());
    return;
  }
  broadcast(m.GameID);
}

void Hub::handleSetRule(const ConnPtr& conn, const wsMessage& m) {
  Game* g = findGame(m.GameID);
  if (g == nullptr) {
    writeError(*conn, kGameNotFound);
    return;
  }
  std::optional<std::string> winnerName;
  {
    std::shared_lock<std::shared_mutex> lock(g->Mu);
    if (g->Winner != nullptr && g->Winner->ID == m.PlayerID) {
      winnerName = g->Winner->Name;
    }
  }
  if (!winnerName || !isRegistered(m.GameID, conn, m.PlayerID)) {
    writeError(*conn, "only the winner can propose a new rule");
    return;
  }
  // Compiled once to validate it; the runtime is dropped at once.
  if (auto rt = NewScriptRuntime(m.Script); !rt.ok()) {
    writeError(*conn, "invalid script: " + rt.error().message());
    return;
  }
  scripts[m.GameID] = m.Script;
  rules[m.GameID].push_back(ActiveRule{m.Description, *winnerName});
  broadcastRules(m.GameID);
}

void Hub::broadcast(const std::string& gameID) {
  auto g = games.find(gameID);
  if (g == games.end()) return;
  if (auto list = conns.find(gameID); list != conns.end()) {
    // Encoded once; each receiver gets its own hands spliced in, the same
    // bytes as EncodeUpdate(buildView(game, receiver)).
    const updateFrames frames(buildTableView(*g->second));
    net::SendBatch batch;  // one wake-up of the I/O threads for all
    for (const playerConn& pc : list->second) {
      Status s = pc.conn->Send(frames.For(pc.playerID));
      // The failed registration stays; later sends to it fail the same way.
      if (!s.ok()) LogLine("ws write: " + s.message());
    }
  }
  afterBroadcast(gameID, *g->second);
}

void Hub::broadcastRules(const std::string& gameID) {
  static const std::vector<ActiveRule> kNone;
  auto r = rules.find(gameID);
  auto sc = scripts.find(gameID);
  auto list = conns.find(gameID);
  if (list == conns.end()) return;
  std::string frame =
      EncodeRulesUpdated(r == rules.end() ? kNone : r->second,
                         sc == scripts.end() ? std::string() : sc->second);
  net::SendBatch batch;
  for (const playerConn& pc : list->second) (void)pc.conn->Send(frame);
}

void Hub::removeConn(const ConnPtr& conn) {
  std::unique_lock<std::shared_mutex> lock(mu);
  [&] {
    for (auto& [id, list] : conns) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->conn.get() == conn.get()) {
          list.erase(it);
          return;
        }
      }
    }
  }();
  onClosed(conn);
}

net::WsCallbacks Hub::HandleWS(PostFn post) {
  net::WsCallbacks cb;
  cb.on_message = [this, post](const ConnPtr& conn, std::string text) {
    std::optional<wsMessage> m = DecodeWsMessage(text);
    if (!m) return;  // undecodable: no answer, the connection stays
    if (m->Type == "rejoin" && isV2(*conn)) {
      std::optional<std::string> token = DecodeRejoinToken(text);
      if (!token) return;
      m->Token = std::move(*token);
    }
    post([this, conn, m = std::move(*m)] { handle(conn, m); });
  };
  // Posted behind this connection's earlier messages.
  cb.on_close = [this, post](const ConnPtr& conn) {
    post([this, conn] { removeConn(conn); });
  };
  return cb;
}

void Hub::HandleGetScript(const net::HttpRequest& r,
                          const net::Responder& w) const {
  std::string id = r.QueryValue("game_id");
  std::optional<std::string> text;
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    if (auto it = scripts.find(id); it != scripts.end()) text = it->second;
  }
  if (!text) {
    w(net::HttpResponse::PlainError(404, kGameNotFound));
    return;
  }
  w(net::HttpResponse::Json(EncodeScriptBody(*text)));
}

std::string serverAddrFrom(std::string_view port, std::string_view appPort) {
  std::string_view v = TrimSpace(port);
  if (v.empty()) v = TrimSpace(appPort);
  if (v.empty()) v = "8080";
  if (v.front() == ':') return std::string(v);
  return ":" + std::string(v);
}

std::string serverAddr() {
  const char* port = std::getenv("PORT");
  const char* appPort = std::getenv("APP_PORT");
  return serverAddrFrom(port ? port : "", appPort ? appPort : "");
}

}  // namespace zelmo::hub
