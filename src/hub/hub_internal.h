#pragma once
// What the hub's source files share and nothing else needs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hub/shard.h"
#include "hub/wire.h"
#include "net/http_server.h"

namespace zelmo::hub {

// The lane of a connection's tasks on a shard (kTimerLane is 0, and
// connection ids start at 1).
inline uint64_t LaneOf(const std::shared_ptr<net::WsConnection>& conn) {
  return conn->id();
}

inline constexpr std::string_view kGameNotFound = "game not found";

// The table m names, or nullptr after answering "game not found".
inline Table* FindOrRefuse(Shard& s, Outbox& out, const ConnPtr& conn,
                           const wsMessage& m) REQUIRES(s.role) {
  Table* t = s.Find(m.GameID);
  if (t == nullptr)
    SendError(out, conn, m.Type, m.GameID, ErrorCode::kNotFound, kGameNotFound);
  return t;
}

// What a table's game was at some moment, to tell whether it changed since.
struct GameMark {
  const Game* game = nullptr;
  uint64_t version = 0;
  bool operator==(const GameMark&) const = default;
};
inline GameMark MarkOf(const Table* t) {
  if (t == nullptr) return {};
  return GameMark{t->game.get(), t->game->version()};
}
// Marks table id for the store when its game changed since before: every
// change is written, a refused move's included.
inline void TouchIfChanged(Outbox& out, const std::string& id, const Table* t,
                           GameMark before) {
  if (MarkOf(t) != before) out.Touch(id);
}

// Tells the session that one of its delivered messages has been handled,
// so that it may read more.
inline void MarkHandled(net::WsConnection& conn) { conn.MessageHandled(); }

}  // namespace zelmo::hub
