#pragma once
// A WebSocket connection in memory, for driving a hub without a network:
// it keeps every frame sent to it, can be made to fail its sends like a
// socket that is gone, and can say that it asked for protocol version 2.
//
// Not thread-safe: the hub under test and the test use it on one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http_server.h"

namespace zelmo::testutil {

class FakeConn : public net::WsConnection {
 public:
  // With an id of its own, different from every other FakeConn() made.
  FakeConn();
  // version: the "v" query parameter of its upgrade request ("" for none).
  explicit FakeConn(uint64_t id, std::string version = "");

  // Appends the frame, or fails with "use of closed network connection"
  // while fail is set.
  Status Send(std::string text) override;
  uint64_t id() const override { return id_; }
  std::string QueryValue(std::string_view name) const override;
  void MessageHandled() override { ++handled; }

  // The frames received so far; none are left.
  std::vector<std::string> Take();

  std::vector<std::string> frames;
  bool fail = false;
  int handled = 0;  // MessageHandled calls

 private:
  uint64_t id_;
  std::string version_;
};

}  // namespace zelmo::testutil
