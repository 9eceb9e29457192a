#pragma once
// Where the frames and the table changes of a shard's handlings go. Every
// handler writes to the Outbox it is given, so where a frame goes is seen
// at the call: at once, or, while the outbox holds (a run of a rules thread
// with a store), after the tables that run changed have been written, so
// that no client ever sees a move that a crash could take back.
//
// Thread-safety: an Outbox belongs to one shard and is used only by that
// shard's tasks (Shard guards it); Frames, once taken, may be sent from any
// thread.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http_server.h"

namespace zelmo::hub {

using ConnPtr = std::shared_ptr<net::WsConnection>;

// Frames held for later, sent in the order they were added.
class Frames {
 public:
  void Add(ConnPtr conn, std::string frame, bool logFailure) {
    held_.push_back({std::move(conn), std::move(frame), logFailure});
  }
  bool empty() const { return held_.empty(); }
  // Sends them all (one wake-up of the I/O threads for the burst); a failed
  // one is logged as "ws write: <error>" when it was added with logFailure.
  void Send();

 private:
  struct Held {
    ConnPtr conn;
    std::string frame;
    bool logFailure;
  };
  std::vector<Held> held_;
};

class Outbox {
 public:
  // Sends frame on conn now and returns the outcome (a failure is the
  // caller's to log), or, while holding, keeps it for the run's release
  // and returns nullopt. A receiver dropped for not reading is counted
  // either way.
  std::optional<Status> Send(const ConnPtr& conn, std::string frame,
                             bool logFailure);
  // Marks table id as changed (or removed); kept only while holding, since
  // only a store asks which tables changed.
  void Touch(const std::string& id) {
    if (holding_) run_.touched.insert(id);
  }

  // Holds frames and changes from now until TakeRun.
  void Hold() { holding_ = true; }
  bool holding() const { return holding_; }

  struct Run {
    Frames frames;
    std::set<std::string> touched;  // ids of the tables changed or removed
  };
  // What was held, in order; frames go out at once again afterwards.
  Run TakeRun();

 private:
  bool holding_ = false;
  Run run_;
};

// Answers the message of type messageType with {"message":msg,"type":"error"}
// and counts it as refused; a failed send is ignored.
void SendError(Outbox& out, const ConnPtr& conn, std::string_view messageType,
               std::string_view msg);

}  // namespace zelmo::hub
