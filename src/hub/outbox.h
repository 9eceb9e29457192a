#pragma once
// Where the frames and the table changes of a shard's handlings go. Every
// handler writes to the Outbox it is given, so where a frame goes is seen
// at the call: at once, or, while the outbox holds (a run of a rules thread
// with a store), after the tables that run changed have been written, so
// that no client ever sees a move that a crash could take back. Either way
// a frame to a connection passes through that connection's order
// (conn_order.h), so its answers keep the order of its messages.
//
// Thread-safety: an Outbox belongs to one shard and is used only by that
// shard's tasks (Shard guards it); Frames, once taken, may be sent from any
// thread.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "hub/conn_order.h"
#include "hub/error_code.h"
#include "net/http_server.h"

namespace zelmo::hub {

// Frames held for later, and the ends of the messages they answer, released
// in the order they were added.
class Frames {
 public:
  // A frame; when order is set it goes through it (seq: the message it
  // answers, or none).
  void Add(ConnPtr conn, std::string frame, bool logFailure,
           std::shared_ptr<ConnOrder> order = nullptr,
           std::optional<uint64_t> seq = std::nullopt) {
    held_.push_back({std::move(conn), std::move(frame), logFailure,
                     std::move(order), seq, false});
  }
  // The end of message seq of order.
  void AddDone(std::shared_ptr<ConnOrder> order, uint64_t seq) {
    held_.push_back({nullptr, {}, false, std::move(order), seq, true});
  }
  bool empty() const { return held_.empty(); }
  // Sends them all (one wake-up of the I/O threads for the burst), as the
  // release of shard; a failed one is logged as "ws write: <error>" when it
  // was added with logFailure.
  void Send(int shard);

 private:
  struct Held {
    ConnPtr conn;
    std::string frame;
    bool logFailure;
    std::shared_ptr<ConnOrder> order;
    std::optional<uint64_t> seq;
    bool done;  // the end of message seq, no frame
  };
  std::vector<Held> held_;
};

class Outbox {
 public:
  // The outbox of shard (the shard index given to the orders).
  explicit Outbox(int shard = 0) : shard_(shard) {}

  // Sends frame on conn now and returns the outcome (a failure is the
  // caller's to log), or, while holding or while the connection's order
  // keeps it back, keeps it and returns nullopt. A receiver dropped for not
  // reading is counted either way.
  std::optional<Status> Send(const ConnPtr& conn, std::string frame,
                             bool logFailure);
  // Marks table id as changed (or removed); kept only while holding, since
  // only a store asks which tables changed.
  void Touch(const std::string& id) {
    if (holding_) run_.touched.insert(id);
  }

  // The message being handled from now: frames to its sender answer it.
  void BeginMessage(MessageTicket ticket);
  // Its handling is over: it is answered in full.
  void EndMessage();
  // Takes the message being handled out, for a handling that goes on in a
  // later task (BeginMessage again there); EndMessage then ends nothing.
  MessageTicket TakeMessage() { return std::move(current_); }
  // conn closed: it sends no message here any more.
  void Forget(uint64_t connID) { orders_.erase(connID); }

  // Holds frames and changes from now until TakeRun.
  void Hold() { holding_ = true; }
  bool holding() const { return holding_; }

  struct Run {
    Frames frames;
    std::set<std::string> touched;  // ids of the tables changed or removed
  };
  // What was held, in order; frames go out at once again afterwards.
  Run TakeRun();
  int shard() const { return shard_; }

 private:
  const int shard_;
  bool holding_ = false;
  Run run_;
  MessageTicket current_;
  // The order of each connection that sent a message handled here.
  std::unordered_map<uint64_t, std::shared_ptr<ConnOrder>> orders_;
};

// Answers the message of type messageType with {"message":msg,"type":"error"}
// and counts it as refused; a failed send is ignored. A version 2 connection
// gets code and gameID (the table the message named, if any) too.
void SendError(Outbox& out, const ConnPtr& conn, std::string_view messageType,
               std::string_view gameID, ErrorCode code, std::string_view msg);

}  // namespace zelmo::hub
