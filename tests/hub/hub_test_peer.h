#pragma once
// Lets the hub tests reach a hub's shards directly.

#include <string>
#include <utility>
#include <vector>

#include "hub/hub.h"

namespace zelmo::hub {

// Reaches a table's state from the test's thread, which is the thread of
// every inline shard.
class HubTestPeer {
 public:
  static Table& table(Hub& h, const std::string& id) {
    Shard& s = h.router_.shard(h.shardOf(id));
    s.role.OnShard();
    return s.tables.at(id);
  }
  static Game& game(Hub& h, const std::string& id) {
    return *table(h, id).game;
  }
  static void setScript(Hub& h, const std::string& id, std::string src) {
    table(h, id).script = std::move(src);
  }
  // How many tables each shard holds.
  static std::vector<size_t> tablesPerShard(Hub& h) {
    std::vector<size_t> n;
    for (int i = 0; i < h.shardCount(); ++i) {
      Shard& s = h.router_.shard(i);
      s.role.OnShard();
      n.push_back(s.tables.size());
    }
    return n;
  }
  // The registrations per connection on every shard together.
  static size_t connIndexSize(Hub& h) {
    size_t n = 0;
    for (int i = 0; i < h.shardCount(); ++i) {
      Shard& s = h.router_.shard(i);
      s.role.OnShard();
      n += s.connTables.size();
    }
    return n;
  }
};

}  // namespace zelmo::hub
