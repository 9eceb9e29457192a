/*
 * Connects the I/O threads to the shards. Socket callbacks decode a message, answer pings
 * themselves and hand the rest to the router, while script requests and table counts are posted as
 * tasks, because a shard's tables may be touched only on its own thread. Destruction follows the
 * same rule and waits for each shard in turn. The listen address is worked out here too.
 */
#include "hub/hub.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "hub/hub_internal.h"
#include "hub/seat_messages.h"

namespace zelmo::hub {

std::unique_ptr<Hub> NewHub(HubLimits limits) {
  // The hub takes a raw pointer, so the runner is made first; moving the unique_ptr afterwards
  // leaves the runner's address unchanged.
  auto runner = std::make_unique<InlineRunner>();
  auto h = std::make_unique<Hub>(std::vector<ShardRunner*>{runner.get()},
                                 OffloadFn(), limits);
  h->ownedRunners_.push_back(std::move(runner));
  return h;
}

Hub::Hub(std::vector<ShardRunner*> runners, OffloadFn offload, HubLimits limits,
         const Clock& clock)
    : pings_(clock),
      addresses_({.alive = limits.maxTablesPerAddr,
                  .perMinute = limits.tablesPerMinutePerAddr}),
      router_(runners, handlers_, waiting_, addresses_),
      seats_(router_, handlers_, clock),
      handlers_(router_, seats_, std::move(offload), limits, clock),
      runs_(router_, clock) {}

Hub::~Hub() {
  // Tables (and their script runtimes) die on their own shard's thread.
  for (int i = 0; i < router_.shardCount(); ++i) {
    Shard& s = router_.shard(i);
    std::promise<void> cleared;
    s.runner->Post(kTimerLane, [&s, &cleared] {
      s.role.OnShard();
      s.tables.clear();
      s.connTables.clear();
      cleared.set_value();
    });
    // The task refers to locals of this loop, so the wait must come before they go. Called on the
    // thread of a queueing runner, it would wait for itself.
    cleared.get_future().wait();
  }
}

net::WsCallbacks Hub::HandleWS() {
  net::WsCallbacks cb;
  cb.on_message = [this](const ConnPtr& conn, std::string text) {
    std::optional<wsMessage> m = DecodeWsMessage(text);
    // A version 2 rejoin whose token cannot be decoded is dropped like any other undecodable
    // message.
    if (m && m->Type == "rejoin" && Seats::isV2(*conn)) {
      if (std::optional<std::string> token = DecodeRejoinToken(text)) {
        m->Token = std::move(*token);
      } else {
        m.reset();
      }
    }
    if (!m) {  // undecodable: no answer, the connection stays
      // Every path out of this callback must lead to MarkHandled once, or the message stays
      // counted as in flight and the session may stop reading.
      MarkHandled(*conn);
      return;
    }
    if (m->Type == "ping" && Seats::isV2(*conn)) {
      // Liveness only: it overtakes answers still on their way from the
      // shards, and a failed send is the close's business.
      if (pings_.Allow(conn->id())) (void)conn->Send(EncodePong());
      MarkHandled(*conn);
      return;
    }
    handle(conn, std::move(*m), [conn] { MarkHandled(*conn); });
  };
  // Called after the connection's last message was posted.
  cb.on_close = [this](const ConnPtr& conn) {
    pings_.Forget(conn->id());
    removeConn(conn);
  };
  return cb;
}

void Hub::HandleGetScript(const net::HttpRequest& r, const net::Responder& w) {
  std::string id = r.QueryValue("game_id");
  const int shard = shardOf(id);
  if (shard < 0) {  // no table can have this id
    w(net::HttpResponse::PlainError(404, kGameNotFound));
    return;
  }
  Shard& s = router_.shard(shard);
  s.runner->Post(kHttpLane, [&s, id = std::move(id), w] {
    s.role.OnShard();
    Table* t = s.Find(id);
    // A well-formed id can still name no table, which only the shard can tell.
    if (t == nullptr) {
      w(net::HttpResponse::PlainError(404, kGameNotFound));
      return;
    }
    w(net::HttpResponse::Json(EncodeScriptBody(t->script)));
  });
}

void Hub::CountTables(std::function<void(int64_t, int64_t, int64_t)> done) {
  struct Tally {
    std::atomic<int64_t> waiting{0}, playing{0}, ended{0};
    std::atomic<size_t> left;
    std::function<void(int64_t, int64_t, int64_t)> done;
  };
  auto tally = std::make_shared<Tally>();
  // Set to the full count before the first Post: a runner that runs tasks at once would otherwise
  // reach zero early. With three shards it goes 3, 2, 1, 0, and the task that reaches 0 reports.
  // Shards are counted at different moments, so the totals are no single snapshot.
  tally->left = static_cast<size_t>(router_.shardCount());
  tally->done = std::move(done);
  for (int i = 0; i < router_.shardCount(); ++i) {
    Shard* s = &router_.shard(i);
    s->runner->Post(kTimerLane, [s, tally] {
      s->role.OnShard();
      for (const auto& [id, t] : s->tables) {
        if (t.game->State == kStatePlaying) {
          ++tally->playing;
        } else if (t.game->State == kStateEnded) {
          ++tally->ended;
        } else {
          // Any state other than playing or ended counts as waiting.
          ++tally->waiting;
        }
      }
      if (--tally->left == 0) {
        tally->done(tally->waiting, tally->playing, tally->ended);
      }
    });
  }
}

std::string serverAddrFrom(std::string_view port, std::string_view appPort) {
  std::string_view v = TrimSpace(port);
  if (v.empty()) v = TrimSpace(appPort);
  // After this v is not empty, which front() needs. " 9000 " gives ":9000", ":9000" stays as it
  // is, and two blank values give ":8080".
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
