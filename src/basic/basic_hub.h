#pragma once
// The hub of the basic `server`: every table, the connections registered
// at them, and the handling of one client message at a time.
//
// Thread-safety: Games, Conns and JoinedGames are guarded by Mu;
// processMessage takes it for the whole handling of a message, engine call
// and sends included (sends only queue, they never wait).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "basic/basic_game.h"
#include "net/http_server.h"

namespace zelmo::basic {

// A client message; every key optional.
struct Message {
  std::string Type;
  std::string PlayerID;
  std::string PlayerName;
  std::string GameID;
  int64_t CardIdx = 0;  // absent: the first card of the hand
  Suit ChosenSuit;
};

// Decodes one WebSocket message; false when it is not a JSON object of
// the right field types (such a message is dropped without an answer).
bool DecodeMessage(std::string_view text, Message* out);

// One "join" that succeeded. The hub does not own the connection; a
// closed one stays registered (later sends to it fail unnoticed) and is
// only marked closed, for the connections route.
struct Registration {
  std::weak_ptr<net::WsConnection> conn;
  uint64_t conn_id = 0;
  std::string playerID;
  bool open = true;
};

class Hub {
 public:
  std::map<std::string, std::unique_ptr<Game>> Games;  // guarded by Mu
  std::shared_mutex Mu;  // only its exclusive side is used
  std::map<std::string, std::vector<Registration>> Conns;  // guarded by Mu

  // The tables each connection joined, so that its close marks its
  // registrations without a walk over every table.
  std::map<uint64_t, std::vector<std::string>> JoinedGames;  // guarded by Mu

  // The callbacks of the "/ws" route: decode, then processMessage.
  net::WsCallbacks HandleWS();

  // GET /api/connections?game_id=ID: the table's seats in seat order, each
  // with whether a connection that joined under its id is still open:
  // {"players":[{"connected":true,"id":"p1"},...]}; 404 "game not found".
  // Outside the WebSocket protocol, which it leaves as it is; one table's
  // at most four seats and their registrations are read under Mu.
  net::HttpHandler HandleConnections();
  std::string ConnectionsJson(const std::string& gameID);  // "" when no table

  void processMessage(const std::shared_ptr<net::WsConnection>& conn,
                      const Message& m);

 private:
  // Sends the whole table to every registration. Caller holds Mu.
  void broadcast(const std::string& gameID);
  // Whether conn joined gameID under playerID. Caller holds Mu.
  bool joinedAs(const std::string& gameID, const net::WsConnection& conn,
                const std::string& playerID) const;
};

std::unique_ptr<Hub> NewHub();

// The frames as they go on the wire: JSON with keys in alphabetical order,
// then a newline.
std::string CreatedFrame(std::string_view gameID);
std::string ErrorFrame(std::string_view message);
std::string UpdateFrame(const Game& g);

}  // namespace zelmo::basic
