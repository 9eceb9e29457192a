#pragma once
// What the hub's source files share and nothing else needs.

#include <cstdint>
#include <memory>
#include <string_view>

#include "net/http_server.h"

namespace zelmo::hub {

// The lane of a connection's tasks on a shard (kTimerLane is 0, and
// connection ids start at 1).
inline uint64_t LaneOf(const std::shared_ptr<net::WsConnection>& conn) {
  return conn->id();
}

inline constexpr std::string_view kGameNotFound = "game not found";

// Tells the session that one of its delivered messages has been handled,
// so that it may read more.
inline void MarkHandled(net::WsConnection& conn) { conn.MessageHandled(); }

}  // namespace zelmo::hub
