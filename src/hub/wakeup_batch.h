#pragma once
// With a store, the frames that one wake-up of a rules thread produces are
// held back until the tables that wake-up changed have been written, so no
// client ever sees a move that a crash could take back. Without a store no
// batch is open and every frame goes out at once, as it always did.
//
// Thread-safety: a WakeupBatch belongs to the thread that opened it; the
// free functions act on the calling thread's open batch, if any.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/http_server.h"

namespace zelmo::hub {

class WakeupBatch {
 public:
  // Becomes the calling thread's open batch; batches do not nest.
  WakeupBatch();
  // Sends whatever is still held.
  ~WakeupBatch();
  WakeupBatch(const WakeupBatch&) = delete;
  WakeupBatch& operator=(const WakeupBatch&) = delete;

  // The ids of the tables changed (or removed) since the last Release.
  const std::set<std::string>& touched() const { return touched_; }

  // Sends the held frames in the order they were produced and starts over.
  void Release();

  // The held frames, to be sent later (on any thread) in their order.
  class Frames {
   public:
    void Add(std::shared_ptr<net::WsConnection> conn, std::string frame,
             bool logFailure) {
      held_.push_back({std::move(conn), std::move(frame), logFailure});
    }
    bool empty() const { return held_.empty(); }
    void Send();

   private:
    friend class WakeupBatch;
    struct Held {
      std::shared_ptr<net::WsConnection> conn;
      std::string frame;
      bool logFailure;
    };
    std::vector<Held> held_;
  };
  // Hands the held frames over and starts over.
  Frames TakeFrames();

 private:
  friend std::optional<Status> Deliver(
      const std::shared_ptr<net::WsConnection>& conn, std::string frame,
      bool logFailure);
  friend void TouchTable(const std::string& id);

  Frames frames_;
  std::set<std::string> touched_;
};

// Sends frame on conn now and returns the outcome, or holds it for the
// open batch's Release and returns nullopt; a held frame that fails is
// logged there as "ws write: <error>" when logFailure is set (a frame sent
// now is the caller's to log). A receiver dropped for not reading is
// counted either way.
std::optional<Status> Deliver(const std::shared_ptr<net::WsConnection>& conn,
                              std::string frame, bool logFailure);

// Marks the table as changed in the open batch; nothing without one.
void TouchTable(const std::string& id);

}  // namespace zelmo::hub
