/*
 * Turns client messages, closes and script requests into tasks on the shards, so that table state
 * is touched on its shard's runner. HandleWS decodes a message and passes it to handle, which
 * picks the shard from the table id and posts in the connection's lane; dispatchOnShard then opens
 * the metrics scope and dispatchType picks the handler. A shared done handle travels with the
 * message through these tasks and reports it handled when the last holder lets go. The view
 * builders copy a game under its lock, so their result can be used after the lock is released.
 */
#include "hub/hub.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "common/log.h"
#include "common/utf8.h"
#include "hub/hub_internal.h"
#include "hub/wakeup_batch.h"
#include "metrics/server_metrics.h"
#include "script/script_runtime.h"

namespace zelmo::hub {
namespace {

// The type of the message being handled on this thread, for the count of
// refused messages.
thread_local std::string_view t_messageType;

// Counts one message's handling by type and times it, for its scope.
class MessageScope {
 public:
  explicit MessageScope(std::string_view type)
      : start_(std::chrono::steady_clock::now()) {
    metrics::ServerMetrics::Get().CountMessage(type);
    t_messageType = type;
  }
  // Clearing the type keeps a later error on this thread from being counted under a message that
  // has already ended.
  ~MessageScope() {
    t_messageType = {};
    metrics::ServerMetrics::Get().ObserveMessageHandling(
        std::chrono::steady_clock::now() - start_);
  }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::unique_ptr<Hub> NewHub(HubLimits limits) {
  auto runner = std::make_unique<InlineRunner>();
  auto h = std::make_unique<Hub>(std::vector<ShardRunner*>{runner.get()},
                                 OffloadFn(), limits);
  // The shard keeps a raw pointer to this runner. Moving the unique_ptr leaves the runner at the
  // same address, and ownedRunners_ is declared before shards_, so it is destroyed after them.
  h->ownedRunners_.push_back(std::move(runner));
  return h;
}

// The count goes under the type set by the MessageScope open on this thread, or under the empty
// type when there is none.
void writeError(const ConnPtr& conn, std::string_view msg) {
  metrics::ServerMetrics::Get().CountRefusedMove(t_messageType);
  (void)Deliver(conn, EncodeError(msg), false);
}

namespace {

// receiverID null: every seat keeps its hand.
gameView BuildViewFor(const Game& g, const std::string* receiverID) {
  std::shared_lock<std::shared_mutex> lock(g.Mu);
  gameView v;
  v.ID = g.ID;
  v.State = g.State;
  v.CurrentPlayer = g.CurrentPlayer;
  v.ActiveSuit = g.ActiveSuit;
  v.PenaltyCards = g.PenaltyCards;
  v.SkipNext = g.SkipNext;
  if (!g.DiscardPile.empty()) v.DiscardTop = g.DiscardPile.back();
  if (g.Winner != nullptr) v.Winner = *g.Winner;
  v.PendingChoice = g.PendingChoice;
  v.ActiveRules = g.ActiveRules;
  v.Players.reserve(g.Players.size());
  for (const auto& p : g.Players) {
    playerView pv;
    pv.ID = p->ID;
    pv.Name = p->Name;
    pv.HandCount = static_cast<int64_t>(p->Hand.size());
    // Other players' hands stay empty in the view, while HandCount still tells their size.
    if (receiverID == nullptr || p->ID == *receiverID) pv.Hand = p->Hand;
    v.Players.push_back(std::move(pv));
  }
  return v;
}

}  // namespace

gameView buildView(const Game& g, const std::string& receiverID) {
  return BuildViewFor(g, &receiverID);
}

gameView buildTableView(const Game& g) { return BuildViewFor(g, nullptr); }

Hub::Hub(std::vector<ShardRunner*> runners, OffloadFn offload, HubLimits limits)
    : offload_(std::move(offload)), limits_(limits) {
  for (size_t i = 0; i < runners.size(); ++i) {
    shards_.push_back(std::make_unique<Shard>(static_cast<int>(i), runners[i]));
  }
}

Hub::~Hub() {
  // Tables (and their script runtimes) die on their own shard's thread.
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::promise<void> cleared;
    s.runner->Post(kTimerLane, [&s, &cleared] {
      s.role.OnShard();
      s.tables.clear();
      s.connTables.clear();
      cleared.set_value();
    });
    // The task refers to cleared and s on this stack frame, so the loop must not move on before it
    // has run. A runner that no longer runs tasks would block the destructor here.
    cleared.get_future().wait();
  }
}

int Hub::shardOf(std::string_view gameID) const {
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
    // Each digit shifts in four bits, so eight digits just fill v. For example, "0000001f" gives
    // 31, which is shard 3 of 4.
    v = (v << 4) | d;
  }
  return static_cast<int>(v % shards_.size());
}

namespace {

// The deleter is what calls done, so copies of the pointer can be captured by several tasks and
// done still runs once. A task destroyed without having run releases its copy too. An empty done
// gives null, which is harmless to pass along.
std::shared_ptr<DoneFn> Hold(DoneFn done) {
  if (!done) return nullptr;
  // Runs done when the last task holding it ends, whichever thread that is.
  return std::shared_ptr<DoneFn>(new DoneFn(std::move(done)), [](DoneFn* d) {
    (*d)();
    delete d;
  });
}

}  // namespace

void Hub::handle(const ConnPtr& conn, wsMessage m, DoneFn doneFn) {
  std::shared_ptr<DoneFn> done = Hold(std::move(doneFn));
  if (m.Type == "create") {
    // Minted here, so the message goes straight to the id's shard.
    std::string id = generateID();
    // The index is used unchecked: generateID must return 8 lower-case hexadecimal digits, or
    // shardOf would give -1.
    Shard& s = *shards_[shardOf(id)];
    // Fetched before posting, so the task holds its own reference to the counter and can use it
    // even after removeConn has erased the map entry.
    WaitingCount waiting = waitingCount(conn->id());
    s.runner->Post(LaneOf(conn), [this, &s, conn, id = std::move(id),
                                  waiting = std::move(waiting), done] {
      s.role.OnShard();
      MessageScope scope("create");
      handleCreate(s, conn, id, waiting);
    });
    return;
  }
  int shard = shardOf(m.GameID);
  if (shard < 0) {
    passThrough(0, conn, std::move(m), done);
    return;
  }
  Shard& s = *shards_[shard];
  s.runner->Post(LaneOf(conn), [this, &s, conn, m = std::move(m), done] {
    s.role.OnShard();
    dispatchOnShard(s, conn, m, done);
  });
}

void Hub::passThrough(int from, const ConnPtr& conn, wsMessage m,
                      const std::shared_ptr<DoneFn>& done) {
  Shard& s = *shards_[from];
  // Each hop is posted from the shard before it, so it queues behind what the connection had
  // already posted there. With 3 shards the message visits 0, 1 and 2, and is dispatched on 2.
  s.runner->Post(LaneOf(conn), [this, &s, conn, m = std::move(m), done] {
    s.role.OnShard();
    if (s.index + 1 < shardCount()) {
      passThrough(s.index + 1, conn, m, done);
    } else {
      dispatchOnShard(s, conn, m, done);
    }
  });
}

// The one place that maps a message type to its handling on the shard.
void Hub::dispatchOnShard(Shard& s, const ConnPtr& conn, const wsMessage& m,
                          const std::shared_ptr<DoneFn>& done) {
  MessageScope scope(m.Type);
  dispatchType(s, conn, m, done);
}

void Hub::dispatchType(Shard& s, const ConnPtr& conn, const wsMessage& m,
                       const std::shared_ptr<DoneFn>& done) {
  // Runs before the type is looked at, so even an ignored type marks the table it names as heard
  // from.
  noteMessage(s, m.GameID);
  if (m.Type == "join") {
    handleJoin(s, conn, m);
  } else if (m.Type == "start") {
    handleStart(s, conn, m);
  } else if (m.Type == "draw") {
    handleDraw(s, conn, m);
  } else if (m.Type == "play") {
    handlePlay(s, conn, m);
  } else if (m.Type == "choice") {
    handleChoice(s, conn, m);
  } else if (m.Type == "set_rule") {
    // This handler alone receives done, because its work can go on after this task returns;
    // holding a copy delays the report until then.
    handleSetRule(s, conn, m, done);
  } else if (m.Type == "rejoin" && isV2(*conn)) {
    handleRejoin(s, conn, m);
  } else if (m.Type == "add_bot" && isV2(*conn)) {
    handleAddBot(s, conn, m);
  }
  // Any other type, the empty one included, is ignored.
}

void Hub::removeConn(const ConnPtr& conn) {
  // The connection's last message has been posted by now, so handle will not create the entry
  // again for this id.
  forgetWaitingCount(conn->id());
  for (auto& sp : shards_) {
    Shard& s = *sp;
    // Behind the connection's earlier messages on that shard.
    s.runner->Post(LaneOf(conn), [this, &s, conn] {
      s.role.OnShard();
      dropConn(s, conn);
    });
  }
}

WaitingCount Hub::waitingCount(uint64_t connID) {
  // The id picks one of 16 stripes, so connection 35 uses stripe 3 and does not contend with
  // connection 36 in stripe 4.
  CountStripe& st = waiting_[connID % waiting_.size()];
  MutexLock lock(&st.mu);
  WaitingCount& c = st.counts[connID];
  // Indexing the map inserts a null pointer for a new id, which is filled in here while the stripe
  // is still locked.
  if (!c) c = std::make_shared<std::atomic<int>>(0);
  return c;
}

void Hub::forgetWaitingCount(uint64_t connID) {
  CountStripe& st = waiting_[connID % waiting_.size()];
  MutexLock lock(&st.mu);
  st.counts.erase(connID);
}

net::WsCallbacks Hub::HandleWS() {
  net::WsCallbacks cb;
  cb.on_message = [this](const ConnPtr& conn, std::string text) {
    std::optional<wsMessage> m = DecodeWsMessage(text);
    if (m && m->Type == "rejoin" && isV2(*conn)) {
      // The token is decoded separately, and just for version 2 connections. If that fails, the
      // whole message is treated as undecodable.
      if (std::optional<std::string> token = DecodeRejoinToken(text)) {
        m->Token = std::move(*token);
      } else {
        m.reset();
      }
    }
    if (!m) {  // undecodable: no answer, the connection stays
      // A dropped message still counts as in flight for its session. Without this call enough of
      // them would stop the session from reading.
      MarkHandled(*conn);
      return;
    }
    handle(conn, std::move(*m), [conn] { MarkHandled(*conn); });
  };
  // Called after the connection's last message was posted.
  cb.on_close = [this](const ConnPtr& conn) { removeConn(conn); };
  return cb;
}

void Hub::HandleGetScript(const net::HttpRequest& r, const net::Responder& w) {
  std::string id = r.QueryValue("game_id");
  const int shard = shardOf(id);
  if (shard < 0) {  // no table can have this id
    w(net::HttpResponse::PlainError(404, kGameNotFound));
    return;
  }
  Shard& s = *shards_[shard];
  s.runner->Post(kHttpLane, [this, &s, id = std::move(id), w] {
    s.role.OnShard();
    // The lookup has to wait until this task runs on the shard: a well-formed id may still name no
    // table, and the table map may be read only here.
    Table* t = findTable(s, id);
    if (t == nullptr) {
      w(net::HttpResponse::PlainError(404, kGameNotFound));
      return;
    }
    w(net::HttpResponse::Json(EncodeScriptBody(t->script)));
  });
}

std::string serverAddrFrom(std::string_view port, std::string_view appPort) {
  std::string_view v = TrimSpace(port);
  if (v.empty()) v = TrimSpace(appPort);
  // With this default v is not empty, which front() below requires. A blank port and an appPort of
  // " 9000 " give ":9000", while ":7000" is kept as it is.
  if (v.empty()) v = "8080";
  if (v.front() == ':') return std::string(v);
  return ":" + std::string(v);
}

std::string serverAddr() {
  const char* port = std::getenv("PORT");
  const char* appPort = std::getenv("APP_PORT");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return serverAddrFrom(port ? port : "", appPort ? appPort : "");
}

}  // namespace zelmo::hub
