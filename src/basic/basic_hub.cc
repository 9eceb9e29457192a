/*
 * Turns client messages into engine calls on tables and sends the results back as newline-ended
 * JSON frames. A WebSocket text is decoded, then handled under Mu from lookup to send: a create
 * answers only its sender, while the other accepted types change a table and end in a broadcast to
 * its registrations. A join fills both Conns, keyed by table, and JoinedGames, keyed by
 * connection; the play and draw checks, the close callback and the connections route rely on those
 * entries. The engine's own lock is taken inside Mu, in that order.
 */
#include "basic/basic_hub.h"

#include "common/ids.h"
#include "common/json_read.h"
#include "common/json_write.h"

namespace zelmo::basic {

bool DecodeMessage(std::string_view text, Message* out) {
  auto v = ParseJson(text);
  if (!v.ok()) return false;
  return DecodeObject(*v, {StringField("type", &out->Type),
                           StringField("player_id", &out->PlayerID),
                           StringField("player_name", &out->PlayerName),
                           StringField("game_id", &out->GameID),
                           Int64Field("card_idx", &out->CardIdx),
                           StringField("chosen_suit", &out->ChosenSuit)});
}

std::string CreatedFrame(std::string_view gameID) {
  JsonWriter w;
  w.BeginObject()
      .Key("game_id")
      .String(gameID)
      .Key("type")
      .String("created")
      .EndObject();
  return w.Take() + "\n";
}

std::string ErrorFrame(std::string_view message) {
  JsonWriter w;
  w.BeginObject()
      .Key("message")
      .String(message)
      .Key("type")
      .String("error")
      .EndObject();
  return w.Take() + "\n";
}

// GameJson returns finished JSON text, so it goes in through Raw; String would turn the whole
// table into one quoted string. GameJson takes no lock, so the caller must keep the table from
// changing, as broadcast does by running under Mu.
std::string UpdateFrame(const Game& g) {
  JsonWriter w;
  w.BeginObject()
      .Key("game")
      .Raw(GameJson(g))
      .Key("type")
      .String("update")
      .EndObject();
  return w.Take() + "\n";
}

std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

// The callbacks capture this, so the hub must outlive the server that holds them; main creates the
// hub first, which destroys it last.
net::WsCallbacks Hub::HandleWS() {
  net::WsCallbacks cb;
  cb.on_message = [this](const std::shared_ptr<net::WsConnection>& conn,
                         std::string text) {
    Message m;
    if (!DecodeMessage(text, &m)) return;
    processMessage(conn, m);
  };
  // Registrations outlive the connection; its close only marks them.
  cb.on_close = [this](const std::shared_ptr<net::WsConnection>& conn) {
    std::unique_lock lock(Mu);
    auto joined = JoinedGames.find(conn->id());
    if (joined == JoinedGames.end()) return;
    // A connection that joined one table twice lists it twice here; the second pass marks the same
    // registrations again, with no further effect.
    for (const std::string& gameID : joined->second) {
      for (Registration& r : Conns[gameID])
        if (r.conn_id == conn->id()) r.open = false;
    }
    JoinedGames.erase(joined);
  };
  return cb;
}

// A seat counts as connected when at least one registration under its id is open, so a player who
// dropped and joined again from a new connection shows true despite the old closed entry. Seats
// sharing an id show the same value.
std::string Hub::ConnectionsJson(const std::string& gameID) {
  std::unique_lock lock(Mu);
  auto it = Games.find(gameID);
  if (it == Games.end()) return "";
  // Looked up only after the table was found, so asking for an unknown id adds no entry to Conns;
  // a table nobody joined gets an empty list here.
  const std::vector<Registration>& regs = Conns[gameID];
  JsonWriter w;
  w.BeginObject().Key("players").BeginArray();
  for (const auto& p : it->second->Players) {
    bool connected = false;
    for (const Registration& r : regs)
      if (r.playerID == p->ID && r.open) connected = true;
    w.BeginObject()
        .Key("connected")
        .Bool(connected)
        .Key("id")
        .String(p->ID)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

net::HttpHandler Hub::HandleConnections() {
  return [this](net::HttpRequest req, net::Responder respond) {
    if (req.method != "GET") {
      respond(net::HttpResponse::PlainError(405, "method not allowed"));
      return;
    }
    std::string body = ConnectionsJson(req.QueryValue("game_id"));
    // Empty can only mean that there is no table: one without seats still yields {"players":[]}.
    if (body.empty()) {
      respond(net::HttpResponse::PlainError(404, "game not found"));
      return;
    }
    net::HttpResponse r = net::HttpResponse::Json(std::move(body));
    r.headers.emplace_back("Cache-Control", "no-store");
    respond(std::move(r));
  };
}

bool Hub::joinedAs(const std::string& gameID, const net::WsConnection& conn,
                   const std::string& playerID) const {
  auto it = Conns.find(gameID);
  if (it == Conns.end()) return false;
  for (const auto& r : it->second)
    if (r.conn_id == conn.id() && r.playerID == playerID) return true;
  return false;
}

void Hub::processMessage(const std::shared_ptr<net::WsConnection>& conn,
                         const Message& m) {
  std::unique_lock lock(Mu);
  if (m.Type == "create") {
    // A repeated id would replace a live table; draw again instead.
    std::string id = generateID();
    while (Games.count(id) != 0) id = generateID();
    Games[id] = NewGame(id);
    (void)conn->Send(CreatedFrame(id));  // a failed send is ignored
    return;
  }
  if (m.Type != "join" && m.Type != "start" && m.Type != "play" &&
      m.Type != "draw")
    return;

  auto it = Games.find(m.GameID);
  if (it == Games.end()) {
    if (m.Type == "join") (void)conn->Send(ErrorFrame("game not found"));
    return;
  }
  // The reference stays valid for the whole call: the table is held by pointer, and Mu is held
  // until return.
  Game& g = *it->second;
  if (m.Type == "join") {
    Status s = g.AddPlayer(m.PlayerID, m.PlayerName);
    if (!s.ok()) {
      (void)conn->Send(ErrorFrame(s.message()));
      return;
    }
    // Registered before the broadcast below, so the newcomer also receives the update that shows
    // its own seat.
    Conns[m.GameID].push_back(Registration{conn, conn->id(), m.PlayerID});
    JoinedGames[conn->id()].push_back(m.GameID);
  } else if (m.Type == "start") {
    // Refusals are not reported; the unchanged table goes out anyway.
    (void)g.Start();
  } else {
    // The engine compares only the id in the message with the seat on turn; this check ties that
    // id to the sending connection.
    if (!joinedAs(m.GameID, *conn, m.PlayerID)) return;
    if (m.Type == "play") {
      (void)g.PlayCard(m.PlayerID, m.CardIdx, m.ChosenSuit);
    } else {
      (void)g.Draw(m.PlayerID);
    }
  }
  // A refused start, play or draw arrives here too, so its sender gets the current table instead
  // of an error frame.
  broadcast(m.GameID);
}

void Hub::broadcast(const std::string& gameID) {
  const Game& g = *Games.at(gameID);
  auto it = Conns.find(gameID);
  if (it == Conns.end()) return;
  // Built once and shared, since each registration receives the same text. A connection with two
  // registrations at the table gets the frame twice.
  const std::string frame = UpdateFrame(g);
  for (const auto& r : it->second) {
    // Closed or gone: ignored without a log, the registration stays.
    if (auto c = r.conn.lock()) (void)c->Send(frame);
  }
}

}  // namespace zelmo::basic
