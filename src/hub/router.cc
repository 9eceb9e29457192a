#include "hub/router.h"

#include <utility>

#include "common/ids.h"
#include "hub/hub_internal.h"

namespace zelmo::hub {
namespace {

SharedDone Hold(DoneFn done) {
  if (!done) return nullptr;
  // Runs done when the last task holding it ends, whichever thread that is.
  return SharedDone(new DoneFn(std::move(done)), [](DoneFn* d) {
    (*d)();
    delete d;
  });
}

}  // namespace

Router::Router(const std::vector<ShardRunner*>& runners,
               MessageHandler& handler, WaitingCounts& waiting)
    : handler_(handler), waiting_(waiting) {
  for (size_t i = 0; i < runners.size(); ++i) {
    shards_.push_back(std::make_unique<Shard>(static_cast<int>(i), runners[i]));
  }
}

int Router::shardOf(std::string_view gameID) const {
  if (gameID.size() != 8) return -1;
  uint32_t v = 0;
  for (char c : gameID) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return -1;  // ids are lower-case; anything else names no table
    }
    v = (v << 4) | d;
  }
  return static_cast<int>(v % shards_.size());
}

void Router::Route(const ConnPtr& conn, wsMessage m, DoneFn doneFn) {
  SharedDone done = Hold(std::move(doneFn));
  if (m.Type == "create") {
    // Minted here, so the message goes straight to the id's shard.
    std::string id = generateID();
    Shard& s = shard(shardOf(id));
    WaitingCount waiting = waiting_.of(conn->id());
    s.runner->Post(LaneOf(conn), [this, &s, conn, id = std::move(id),
                                  waiting = std::move(waiting), done] {
      s.role.OnShard();
      handler_.OnCreate(s, s.out, conn, id, waiting);
    });
    return;
  }
  const int i = shardOf(m.GameID);
  if (i < 0) {
    passThrough(0, conn, std::move(m), done);
    return;
  }
  Shard& s = shard(i);
  s.runner->Post(LaneOf(conn), [this, &s, conn, m = std::move(m), done] {
    s.role.OnShard();
    handler_.OnMessage(s, s.out, conn, m, done);
  });
}

void Router::passThrough(int from, const ConnPtr& conn, wsMessage m,
                         const SharedDone& done) {
  Shard& s = shard(from);
  s.runner->Post(LaneOf(conn), [this, &s, conn, m = std::move(m), done] {
    s.role.OnShard();
    if (s.index + 1 < shardCount()) {
      passThrough(s.index + 1, conn, m, done);
    } else {
      handler_.OnMessage(s, s.out, conn, m, done);
    }
  });
}

void Router::Close(const ConnPtr& conn) {
  waiting_.forget(conn->id());
  for (auto& sp : shards_) {
    Shard& s = *sp;
    // Behind the connection's earlier messages on that shard.
    s.runner->Post(LaneOf(conn), [this, &s, conn] {
      s.role.OnShard();
      handler_.OnClose(s, s.out, conn);
    });
  }
}

}  // namespace zelmo::hub
