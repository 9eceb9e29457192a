// load_baseline: the floor that zelmo is measured against. A bare Beast
// WebSocket server that speaks just enough of the lobby protocol for
// zelmo_load to run unchanged, and answers every move with one
// update-sized frame to each connection of the sender's table. It has no
// rules engine, no script and no global lock, so its figures are what the
// transport and the fan-out cost on their own.
//
// The fake game, chosen so the generator's standard-rules logic always
// finds a legal card: the top card is the 8 of hearts and the active suit
// hearts; every player always holds the same four hearts (9, 10, under,
// king), none of which triggers a penalty, a skip or a suit choice. "play"
// and "draw" both pass the turn to the next seat and leave hands as they
// are; after --game-moves moves the state becomes "ended" and "start"
// begins the next game at seat 0. Sender and turn are not checked. Each
// frame is padded (a "pad" key in "game") to --frame-bytes.
//
// Threads: --threads I/O threads share one io_context; each connection
// runs on its own strand, a table's registrations and fake state are
// guarded by that table's mutex, and the lobby map by the lobby mutex.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "load_util.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;

struct Config {
  size_t frame_bytes = 600;
  int game_moves = 40;
};

class Session;

// One fake table. Every member is guarded by mu.
struct Table {
  std::mutex mu;
  std::string id;
  std::vector<std::pair<std::weak_ptr<Session>, std::string>> regs;
  std::vector<std::pair<std::string, std::string>> seats;  // id, name
  bool playing = false;
  bool ended = false;
  int current = 0;
  int moves = 0;
};

// All tables; the map is guarded by mu, each table by its own mutex.
class Lobby {
 public:
  explicit Lobby(Config cfg) : cfg(cfg) {}

  std::shared_ptr<Table> Create() {
    auto t = std::make_shared<Table>();
    char id[16];
    std::snprintf(id, sizeof id, "%08x", next_id_.fetch_add(1) * 2654435761u);
    t->id = id;
    std::lock_guard<std::mutex> lock(mu_);
    tables_[t->id] = t;
    return t;
  }
  std::shared_ptr<Table> Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tables_.find(id);
    return it == tables_.end() ? nullptr : it->second;
  }

  const Config cfg;

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Table>> tables_;
  std::atomic<uint32_t> next_id_{1};
};

std::string BuildFrame(const Table& t, const std::string& receiver,
                       size_t target) {
  std::string f;
  f.reserve(target + 64);
  f += R"({"game":{"id":")";
  f += t.id;
  f += R"(","state":")";
  f += t.ended ? "ended" : (t.playing ? "playing" : "waiting");
  f += R"(","current_player_index":)";
  f += std::to_string(t.current);
  f += R"(,"active_suit":"hearts","penalty_cards":0,"skip_next":false,)";
  f += R"("discard_pile":[{"suit":"hearts","value":"8"}],"winner":null,)";
  f += R"("active_rules":null,"players":[)";
  for (size_t i = 0; i < t.seats.size(); ++i) {
    if (i) f += ',';
    f += R"({"id":")";
    f += t.seats[i].first;
    f += R"(","name":")";
    f += t.seats[i].second;
    f += R"(","hand_count":4,"hand":)";
    if (t.seats[i].first == receiver) {
      f += R"([{"suit":"hearts","value":"9"},{"suit":"hearts","value":"10"},)";
      f +=
          R"({"suit":"hearts","value":"under"},{"suit":"hearts","value":"king"}]})";
    } else {
      f += "null}";
    }
  }
  f += ']';
  constexpr std::string_view kTail = R"(},"type":"update"})"
                                     "\n";
  constexpr std::string_view kPad = R"(,"pad":"")";
  if (f.size() + kTail.size() + kPad.size() < target) {
    f += kPad.substr(0, kPad.size() - 1);
    f.append(target - f.size() - kTail.size() - 1, 'x');
    f += '"';
  }
  f += kTail;
  return f;
}

// One client connection. Its stream and queue are touched only on its
// strand; Send may be called from any thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Lobby& lobby)
      : ws_(std::move(socket)), lobby_(lobby) {}

  void Run() {
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_accept([self](beast::error_code ec) {
        if (ec) return;
        self->ws_.text(true);
        self->doRead();
      });
    });
  }

  void Send(std::string msg) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), m = std::move(msg)]() mutable {
                self->out_.push_back(std::move(m));
                if (self->out_.size() == 1) self->doWrite();
              });
  }

 private:
  void doRead() {
    ws_.async_read(
        buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return;
          auto d = self->buf_.cdata();
          self->handle(
              std::string_view(static_cast<const char*>(d.data()), d.size()));
          self->buf_.consume(self->buf_.size());
          self->doRead();
        });
  }

  void doWrite() {
    ws_.async_write(net::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) {
                        self->out_.clear();
                        return;
                      }
                      self->out_.pop_front();
                      if (!self->out_.empty()) self->doWrite();
                    });
  }

  void reply(std::string msg) {
    out_.push_back(std::move(msg));
    if (out_.size() == 1) doWrite();
  }

  void handle(std::string_view text) {
    beast::error_code ec;
    json::value v = json::parse(text, ec);
    auto* o = ec ? nullptr : v.if_object();
    if (!o) return;
    auto str = [o](std::string_view k) -> std::string {
      if (auto* x = o->if_contains(k); x && x->is_string())
        return std::string(x->get_string());
      return {};
    };
    std::string type = str("type");
    if (type == "create") {
      auto t = lobby_.Create();
      return reply(R"({"game_id":")" + t->id +
                   R"(","type":"created"})"
                   "\n");
    }
    auto t = lobby_.Find(str("game_id"));
    if (!t) {
      if (type == "join" || type == "start")
        reply(R"({"message":"game not found","type":"error"})"
              "\n");
      return;
    }
    std::lock_guard<std::mutex> lock(t->mu);
    if (type == "join") {
      std::string pid = str("player_id");
      bool seated = false;
      for (auto& s : t->seats) seated |= s.first == pid;
      if (!seated) {
        if (t->seats.size() >= 4)
          return reply(R"({"message":"game full","type":"error"})"
                       "\n");
        t->seats.emplace_back(pid, str("player_name"));
      }
      t->regs.emplace_back(weak_from_this(), pid);
    } else if (type == "start") {
      t->playing = true;
      t->ended = false;
      t->current = 0;
      t->moves = 0;
    } else if (type == "play" || type == "draw") {
      if (!t->playing || t->ended)
        return reply(R"({"message":"game not in playing state","type":"error"})"
                     "\n");
      t->current = (t->current + 1) % static_cast<int>(t->seats.size());
      if (++t->moves >= lobby_.cfg.game_moves) t->ended = true;
    } else {
      return;
    }
    for (auto& [weak, pid] : t->regs) {
      if (auto s = weak.lock()) {
        auto frame = BuildFrame(*t, pid, lobby_.cfg.frame_bytes);
        if (s.get() == this)
          reply(std::move(frame));
        else
          s->Send(std::move(frame));
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  Lobby& lobby_;
};

class Listener {
 public:
  Listener(net::io_context& ioc, tcp::endpoint ep, Lobby& lobby)
      : ioc_(ioc), acceptor_(net::make_strand(ioc)), lobby_(lobby) {
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void Accept() {
    acceptor_.async_accept(
        net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
          if (!ec) std::make_shared<Session>(std::move(s), lobby_)->Run();
          Accept();
        });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  Lobby& lobby_;
};

}  // namespace

int main(int argc, char** argv) {
  zelmo::bench::Flags flags(argc, argv);
  int port = static_cast<int>(flags.Num("port", 0));
  int threads = static_cast<int>(flags.Num("threads", 0));
  double max_seconds = flags.Num("max-seconds", 600);
  Config cfg;
  cfg.frame_bytes = static_cast<size_t>(flags.Num("frame-bytes", 600));
  cfg.game_moves = static_cast<int>(flags.Num("game-moves", 40));
  auto problems = flags.Problems();
  if (!problems.empty() || port < 0 || port > 65535 || cfg.game_moves < 1 ||
      max_seconds <= 0) {
    for (const auto& p : problems)
      std::fprintf(stderr, "bad flag: %s\n", p.c_str());
    std::fprintf(
        stderr,
        "usage: load_baseline [--port 0] [--threads N] [--frame-bytes 600]\n"
        "  [--game-moves 40] [--max-seconds 600]\n");
    return 2;
  }
  if (threads <= 0) threads = zelmo::bench::AffinityCpuCount();

  net::io_context ioc(threads);
  Lobby lobby(cfg);
  beast::error_code ec;
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>(
        ioc,
        tcp::endpoint(net::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(port)),
        lobby);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_baseline: listen: %s\n", e.what());
    return 1;
  }
  std::printf("load_baseline listening on 127.0.0.1:%u with %d threads\n",
              listener->port(), threads);
  std::fflush(stdout);
  listener->Accept();

  // A benchmark helper must not outlive its run by much: stop by itself.
  net::steady_timer deadline(
      ioc, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(max_seconds)));
  deadline.async_wait([&ioc](beast::error_code) { ioc.stop(); });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
