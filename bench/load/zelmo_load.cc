// zelmo_load: closed-loop load generator for the zelmo WebSocket protocol.
//
// Opens T tables with P players each (one WebSocket connection per player)
// and plays whole games: per table exactly one move is in flight; the
// player to move picks a random card that the standard rules allow, draws
// when none is, and a new game is started when one ends. A move is done
// when every connection of the table has received the "update" it caused;
// its round trip is measured from the send to that last update.
//
// Threads: each worker owns one io_context and runs it on one thread; all
// connections of a table belong to one worker, so a table's state is only
// ever touched by its worker's thread and needs no lock.

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_util.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Once the worker threads run, each table drives itself through callbacks. Conn::doRead hands a
// frame to Table::OnMessage, which refreshes that connection's View and counts down the updates
// still awaited. The last one runs onMoveComplete, which goes on to the next join, start, play or
// draw, and sendMove arms the countdown again. The main thread steers the workers through the
// flags in Shared, a posted close and a stop. It reads each worker's Stats only after joining its
// thread, then merges, sorts and prints them.
constexpr std::string_view kSuitNames[] = {"hearts", "diamonds", "spades",
                                           "clubs"};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8080";
  int tables = 200;
  int players = 4;
  double duration_s = 10;
  double warmup_s = 2;
  // Running past this limit does not abort the run: main goes on with the tables that are ready by
  // then.
  double setup_timeout_s = 30;
  int threads = 0;  // 0: one per CPU of the affinity mask
  // 0 means no server process is given, so its memory and CPU readings are skipped and stay -1.
  long server_pid = 0;
  // 0 makes main take a seed from the clock, so such runs pick different cards each time.
  uint64_t seed = 0;
  std::string label;
  // Behind nginx in front of several instances: a table's first connection
  // opens "/ws" (any instance, which then owns the table it creates) and the
  // others "/ws?game=ID", which nginx routes to that owner.
  bool cluster = false;
  // Connections ask for protocol version 2 (its updates carry the move log
  // and the mover's playable cards).
  bool v2 = false;
};

struct CardView {
  std::string suit;
  std::string value;
};

// What one connection last saw of its table.
struct View {
  std::string state;
  int64_t current = 0;
  std::string active_suit;
  int64_t penalty = 0;
  bool skip = false;
  // When false, top still holds an older card, so test this before using top.
  bool has_top = false;
  CardView top;
  bool pending_choice = false;
  std::vector<std::string> player_ids;
  // Kept in the server's order, because a card's position here is the index sent in
  // "card_indices".
  std::vector<CardView> hand;  // the receiver's own seat
};

// Flags shared by the main thread and the workers.
struct Shared {
  // Gates the moves, latencies, finished games and errors. Frame counts, stray frames and
  // re-created tables cover the whole run.
  std::atomic<bool> measuring{false};
  // Once set, a table finishes the move in flight and sends no further one.
  std::atomic<bool> stopping{false};
  // Goes up once per table, when its first "start" has reached every connection.
  std::atomic<int> ready_tables{0};
  std::atomic<int> dead_tables{0};
};

// Counters of one worker; written only by its thread, read by main after
// the thread has ended.
struct Stats {
  // Counts starts as well as plays and draws, but not creates and joins.
  uint64_t moves = 0;
  uint64_t games = 0;
  uint64_t errors = 0;
  uint64_t errors_total = 0;
  uint64_t recreated = 0;
  // Frames that are not a JSON object, or that arrive when the table is not waiting for them from
  // that seat.
  uint64_t stray = 0;
  uint64_t conn_failures = 0;
  uint64_t frame_bytes = 0;
  uint64_t frames = 0;
  std::vector<double> latencies_ms;
};

// The result points into the parsed JSON, so it must be copied before that value dies. A missing
// key and a value of another type both give an empty view.
std::string_view StrField(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) {
    if (auto* s = v->if_string()) return *s;
  }
  return {};
}

// Boost.JSON stores a number as one of three kinds depending on its text, so all three are tried.
// 3.0 arrives as a double and reads as 3; a missing or non-numeric field reads as 0.
int64_t IntField(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) {
    if (auto* i = v->if_int64()) return *i;
    if (auto* u = v->if_uint64()) return static_cast<int64_t>(*u);
    if (auto* d = v->if_double()) return static_cast<int64_t>(*d);
  }
  return 0;
}

bool BoolField(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) {
    if (auto* b = v->if_bool()) return *b;
  }
  return false;
}

CardView CardOf(const json::value& v) {
  CardView c;
  if (auto* o = v.if_object()) {
    c.suit = StrField(*o, "suit");
    c.value = StrField(*o, "value");
  }
  return c;
}

// Overwrites the view from one "game" object. Strings are copied, since the JSON lives only as
// long as the OnMessage call that parsed it.
void DecodeView(const json::object& g, const std::string& me, View& v) {
  v.state = StrField(g, "state");
  v.current = IntField(g, "current_player_index");
  v.active_suit = StrField(g, "active_suit");
  v.penalty = IntField(g, "penalty_cards");
  v.skip = BoolField(g, "skip_next");
  v.has_top = false;
  if (auto* d = g.if_contains("discard_pile")) {
    if (auto* a = d->if_array(); a && !a->empty()) {
      // The last element of the pile is taken as the top card.
      v.top = CardOf(a->back());
      v.has_top = true;
    }
  }
  // An absent key and an explicit null both mean that no choice is open; any other value counts as
  // one.
  auto* pc = g.if_contains("pending_choice");
  v.pending_choice = pc && !pc->is_null();
  v.player_ids.clear();
  v.hand.clear();
  if (auto* ps = g.if_contains("players")) {
    if (auto* a = ps->if_array()) {
      for (const auto& p : *a) {
        auto* po = p.if_object();
        if (!po) continue;
        // The id is stored before the test for the own seat, because current is an index into this
        // whole list.
        v.player_ids.emplace_back(StrField(*po, "id"));
        if (v.player_ids.back() != me) continue;
        if (auto* h = po->if_contains("hand")) {
          // A null hand is not an array, so it leaves the hand empty.
          if (auto* ha = h->if_array()) {
            for (const auto& c : *ha) v.hand.push_back(CardOf(c));
          }
        }
      }
    }
  }
}

// The standard rules, from the mover's own view.
bool Legal(const View& v, const CardView& c) {
  // The order of the tests matters: an open penalty overrides suit and value. With penalty 2 and
  // hearts active, the 7 of spades is legal and the 9 of hearts is not.
  if (v.penalty > 0) return c.value == "7";
  if (v.skip) return c.value == "ace";
  if (c.value == "upper") return true;
  // Compares with the active suit rather than the top card's own suit, as the two can differ after
  // an "upper" with a chosen suit. With hearts active and an 8 on top, the king of hearts and the
  // 8 of spades pass, the 9 of spades does not.
  return c.suit == v.active_suit || (v.has_top && c.value == v.top.value);
}

class Worker;
class Table;

// One player's WebSocket connection. Touched only by its worker's thread.
class Conn {
 public:
  Conn(net::io_context& ioc, Table& table, int seat, std::string player_id)
      : ws_(ioc),
        table_(table),
        seat_(seat),
        player_id_(std::move(player_id)) {}

  void Open(const tcp::endpoint& ep, const std::string& host_header,
            const std::string& path);
  void Send(std::string text);
  void Close();

  const std::string& player_id() const { return player_id_; }
  View view;

 private:
  void doRead();
  void doWrite();

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  // True while an async_write is running; the stream allows only one at a time.
  bool writing_ = false;
  bool open_ = false;
  // Set by Close. It blocks further sends and keeps the read error that follows from counting as a
  // failure.
  bool closing_ = false;
  Table& table_;
  int seat_;
  std::string player_id_;
};

enum class Kind { kNone, kCreate, kJoin, kStart, kPlay, kDraw };

// One table of P connections and its single move in flight.
class Table {
 public:
  Table(Worker& w, int index, int players);

  void Open();
  void OnOpened(int seat);
  void OnFailed(int seat);
  void OnMessage(int seat, std::string_view text);
  void CloseAll() {
    for (auto& c : conns_) c->Close();
  }

 private:
  void sendMove(int sender, Kind kind, std::string text, int receivers);
  void onMoveComplete();
  void nextMove();
  void sendJoin(int seat);
  void sendStart();
  void sendDraw(int seat);
  void recreate();
  void markDead();
  void openFollowers();  // cluster mode, after the first "created"

  Worker& w_;
  int index_;
  int players_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int opened_ = 0;
  std::string game_id_;
  // Seats whose join has completed, and so also the number of the next seat to join.
  int joined_ = 0;
  bool ready_ = false;
  bool dead_ = false;
  // Tables created in a row without a completed start; onMoveComplete resets it.
  int recreate_streak_ = 0;
  // kNone means that nothing is in flight, so an update or error arriving then is stray.
  Kind kind_ = Kind::kNone;
  int sender_ = 0;
  int outstanding_ = 0;
  // One flag per seat that still owes an update. outstanding_ is the number of flags set.
  std::vector<char> awaiting_;
  Clock::time_point sent_at_;
};

// One io_context, its thread and its tables.
class Worker {
 public:
  Worker(Shared& shared, const Options& opt, tcp::endpoint ep, uint64_t seed)
      : shared(shared), opt(opt), ep(ep), rng(seed) {}

  // Call this before Start only: afterwards the worker's thread walks tables_ without a lock.
  void AddTable(int index) {
    tables_.push_back(std::make_unique<Table>(*this, index, opt.players));
  }
  // The connections are opened before run(), because run() returns at once when the io_context has
  // no work.
  void Start() {
    thread_ = std::thread([this] {
      for (auto& t : tables_) t->Open();
      ioc.run();
    });
  }
  // Posted rather than called directly, so that the connections are still touched only on the
  // worker's thread.
  void CloseAll() {
    net::post(ioc, [this] {
      for (auto& t : tables_) t->CloseAll();
    });
  }
  void Stop() { ioc.stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  net::io_context ioc;  // first: outlives the sockets below
  Shared& shared;
  const Options& opt;
  tcp::endpoint ep;
  // Shared by the tables of this worker alone, so it needs no lock.
  std::mt19937_64 rng;
  Stats stats;

 private:
  std::vector<std::unique_ptr<Table>> tables_;
  std::thread thread_;
};

// The handlers capture a bare this, so the Conn must live for as long as its io_context may run
// them. Table and Worker own it for that time.
void Conn::Open(const tcp::endpoint& ep, const std::string& host_header,
                const std::string& path) {
  beast::get_lowest_layer(ws_).async_connect(
      ep, [this, host_header, path](beast::error_code ec) {
        if (ec) return table_.OnFailed(seat_);
        // Without this, Nagle's algorithm could hold back small frames and add its delay to the
        // measured round trips.
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        ws_.async_handshake(host_header, path, [this](beast::error_code ec) {
          if (ec) return table_.OnFailed(seat_);
          // Must be set before OnOpened, which may send at once: Send drops its text while open_
          // is false.
          open_ = true;
          ws_.text(true);
          doRead();
          table_.OnOpened(seat_);
        });
      });
}

void Conn::doRead() {
  ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
    if (ec) {
      open_ = false;
      if (!closing_) table_.OnFailed(seat_);
      return;
    }
    auto data = buf_.cdata();
    // The view points into buf_, so OnMessage has to be done with the text before the buffer is
    // consumed below.
    table_.OnMessage(
        seat_,
        std::string_view(static_cast<const char*>(data.data()), data.size()));
    // Without this the next message would be appended to the old one, and the two together would
    // not parse.
    buf_.consume(buf_.size());
    doRead();
  });
}

void Conn::Send(std::string text) {
  if (!open_ || closing_) return;
  out_.push_back(std::move(text));
  // If a write is running, its handler picks up the new text from the queue.
  if (!writing_) doWrite();
}

void Conn::doWrite() {
  writing_ = true;
  ws_.async_write(net::buffer(out_.front()), [this](beast::error_code ec,
                                                    size_t) {
    out_.pop_front();
    if (ec) {
      writing_ = false;
      return;
    }
    if (closing_) {
      writing_ = false;
      ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
      return;
    }
    if (!out_.empty()) return doWrite();
    writing_ = false;
  });
}

void Conn::Close() {
  // A connection that is not open gets no close frame; Worker::Stop ends whatever it still has
  // pending.
  if (!open_ || closing_) return;
  closing_ = true;
  out_.clear();
  // A close frame may not overlap a write; the write handler sends it then.
  if (!writing_)
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
}

Table::Table(Worker& w, int index, int players)
    : w_(w), index_(index), players_(players), awaiting_(players, 0) {
  for (int s = 0; s < players; ++s) {
    // Ids look like "t3p1" for table 3, seat 1. nextMove compares them with the ids in the
    // server's updates to find the mover.
    conns_.push_back(std::make_unique<Conn>(
        w.ioc, *this, s,
        "t" + std::to_string(index) + "p" + std::to_string(s)));
  }
}

void Table::Open() {
  std::string host = w_.opt.host + ":" + w_.opt.port;
  const std::string path = w_.opt.v2 ? "/ws?v=2" : "/ws";
  // Only seat 0 can connect now, since the path of the others needs the id of a table not yet
  // created.
  if (w_.opt.cluster) return conns_[0]->Open(w_.ep, host, path);
  for (auto& c : conns_) c->Open(w_.ep, host, path);
}

void Table::OnOpened(int) {
  ++opened_;
  if (!w_.opt.cluster) {
    // Creating waits for the last handshake, because each join expects updates on connections that
    // must already be open.
    if (opened_ == players_) recreate();
    return;
  }
  // Cluster: the first connection creates; the others follow the id to its
  // instance, and the joins start once they are all open. A later table
  // made on the first connection is minted by the same instance, so the
  // connections never need to move.
  if (opened_ == 1) return recreate();
  if (opened_ == players_) sendJoin(0);
}

void Table::openFollowers() {
  std::string host = w_.opt.host + ":" + w_.opt.port;
  for (int s = 1; s < players_; ++s)
    conns_[s]->Open(w_.ep, host,
                    "/ws?game=" + game_id_ + (w_.opt.v2 ? "&v=2" : ""));
}

// One lost connection ends the whole table: a move needs an update from every seat, so it could
// never complete again.
void Table::OnFailed(int) {
  ++w_.stats.conn_failures;
  markDead();
}

void Table::markDead() {
  // Several connections of a table may fail, but the table must count as dead only once, or main's
  // setup loop would end too early.
  if (dead_) return;
  dead_ = true;
  kind_ = Kind::kNone;
  w_.shared.dead_tables.fetch_add(1);
}

void Table::sendMove(int sender, Kind kind, std::string text, int receivers) {
  kind_ = kind;
  sender_ = sender;
  outstanding_ = receivers;
  // Receivers are the lowest seats. When seat 2 of 4 joins, receivers is 3 and the flags become 1,
  // 1, 1, 0.
  for (int s = 0; s < players_; ++s) awaiting_[s] = s < receivers;
  // The clock starts before the text is queued, so the time spent in the client's own write is
  // part of the round trip.
  sent_at_ = Clock::now();
  conns_[sender]->Send(std::move(text));
}

void Table::recreate() {
  if (dead_ || w_.shared.stopping.load()) {
    kind_ = Kind::kNone;
    return;
  }
  // A server that refuses a fresh table over and over is broken; give up.
  if (++recreate_streak_ > 3) return markDead();
  game_id_.clear();
  joined_ = 0;
  // No receivers, because a create is answered by "created" and not by an update; OnMessage takes
  // it from there.
  sendMove(0, Kind::kCreate, R"({"type":"create"})", 0);
}

void Table::sendJoin(int seat) {
  std::string m = R"({"type":"join","game_id":")" + game_id_ +
                  R"(","player_id":")" + conns_[seat]->player_id() +
                  R"(","player_name":"Bot )" + std::to_string(seat) + R"("})";
  // The joining connection and every one before it receive the broadcast.
  sendMove(seat, Kind::kJoin, std::move(m), seat + 1);
}

// Serves both the first game and each later one on the same table, so the seats need not join
// again.
void Table::sendStart() {
  sendMove(0, Kind::kStart,
           R"({"type":"start","game_id":")" + game_id_ + R"("})", players_);
}

// Used when the mover has no legal card, and also as the fallback after a refused play.
void Table::sendDraw(int seat) {
  sendMove(seat, Kind::kDraw,
           R"({"type":"draw","game_id":")" + game_id_ + R"(","player_id":")" +
               conns_[seat]->player_id() + R"("})",
           players_);
}

void Table::OnMessage(int seat, std::string_view text) {
  Stats& st = w_.stats;
  unsigned char storage[16384];
  // Parses into the stack buffer first and turns to the heap only for what does not fit. The value
  // is declared after the resource, so it is destroyed before the memory it uses.
  json::monotonic_resource mr(storage, sizeof storage);
  beast::error_code ec;
  json::value v = json::parse(text, ec, &mr);
  auto* o = ec ? nullptr : v.if_object();
  if (!o) {
    ++st.stray;
    return;
  }
  std::string_view type = StrField(*o, "type");
  if (type == "update") {
    ++st.frames;
    st.frame_bytes += text.size();
    // The view is refreshed before the stray test, so that even an unawaited update keeps it
    // current, and before the countdown, because nextMove reads it.
    if (auto* g = o->if_contains("game"); g && g->is_object())
      DecodeView(g->get_object(), conns_[seat]->player_id(),
                 conns_[seat]->view);
    if (kind_ == Kind::kNone || kind_ == Kind::kCreate || !awaiting_[seat]) {
      ++st.stray;
      return;
    }
    // Clearing the seat's flag makes a second update on the same connection stray, so it cannot
    // stand in for one that another seat still owes.
    awaiting_[seat] = 0;
    if (--outstanding_ == 0) onMoveComplete();
    return;
  }
  if (type == "created") {
    if (kind_ != Kind::kCreate || seat != sender_) {
      ++st.stray;
      return;
    }
    game_id_ = StrField(*o, "game_id");
    // True only for the first table in cluster mode. Nothing is in flight until the followers are
    // open, when OnOpened sends the first join.
    if (w_.opt.cluster && opened_ < players_) {
      kind_ = Kind::kNone;
      return openFollowers();
    }
    sendJoin(0);
    return;
  }
  if (type == "error") {
    // Only the sender of the current move is expected to get an error; elsewhere it says nothing
    // about that move.
    if (seat != sender_ || kind_ == Kind::kNone) {
      ++st.stray;
      return;
    }
    ++st.errors_total;
    if (w_.shared.measuring.load()) ++st.errors;
    if (w_.shared.stopping.load()) {
      kind_ = Kind::kNone;
      return;
    }
    switch (kind_) {
      case Kind::kPlay:
        // The draw goes through sendMove, which arms all seats again and restarts the clock, so
        // the latency recorded covers the draw and not the refused play.
        return sendDraw(seat);
      case Kind::kDraw:  // nothing left to draw: the game cannot go on
      case Kind::kStart:
        ++st.recreated;
        return recreate();
      default:
        // A refused create or join leaves no table to play on, so there is no retry.
        return markDead();
    }
  }
  // "rules_updated" and anything else: not part of this traffic.
}

void Table::onMoveComplete() {
  Kind done = kind_;
  // Cleared first, so that the table counts as idle if no further move is sent below.
  kind_ = Kind::kNone;
  Stats& st = w_.stats;
  if (done == Kind::kStart || done == Kind::kPlay || done == Kind::kDraw) {
    // What counts is when a move completes: one sent during warmup that ends while measuring is
    // included, one still in flight at the end is not.
    if (w_.shared.measuring.load()) {
      ++st.moves;
      st.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - sent_at_)
              .count());
    }
  }
  if (done == Kind::kJoin) {
    // With 4 players, joined_ reaches 1, 2 and 3 and sends the join of that seat; at 4 the game
    // starts.
    if (++joined_ < players_) return sendJoin(joined_);
    return sendStart();
  }
  if (done == Kind::kStart) {
    recreate_streak_ = 0;
    if (!ready_) {
      ready_ = true;
      w_.shared.ready_tables.fetch_add(1);
    }
  }
  if (w_.shared.stopping.load()) return;
  nextMove();
}

void Table::nextMove() {
  // Any seat would do for the shared state, since each has received the update of the move just
  // completed.
  const View& v0 = conns_[0]->view;
  if (v0.state == "ended") {
    if (w_.shared.measuring.load()) ++w_.stats.games;
    return sendStart();
  }
  // No move can be derived from such a state, so the table is replaced. The index test also
  // protects the lookup in player_ids below.
  if (v0.state != "playing" || v0.pending_choice || v0.current < 0 ||
      v0.current >= static_cast<int64_t>(v0.player_ids.size())) {
    ++w_.stats.recreated;
    return recreate();
  }
  const std::string& mover_id = v0.player_ids[v0.current];
  // The seat is searched by id, so the server may order its players differently from the
  // connections.
  int seat = -1;
  for (int s = 0; s < players_; ++s) {
    if (conns_[s]->player_id() == mover_id) seat = s;
  }
  if (seat < 0) {
    ++w_.stats.recreated;
    return recreate();
  }
  // The hand must come from the mover's own view, since DecodeView keeps only the receiver's
  // cards.
  const View& mv = conns_[seat]->view;
  // Holds positions in the hand, not cards. The scan stops after 32 legal ones.
  int legal[32];
  int n = 0;
  for (size_t i = 0; i < mv.hand.size() && n < 32; ++i) {
    if (Legal(mv, mv.hand[i])) legal[n++] = static_cast<int>(i);
  }
  if (n == 0) return sendDraw(seat);
  int pick = legal[std::uniform_int_distribution<int>(0, n - 1)(w_.rng)];
  std::string m = R"({"type":"play","game_id":")" + game_id_ +
                  R"(","player_id":")" + mover_id + R"(","card_indices":[)" +
                  std::to_string(pick) + "]";
  // Only an "upper" carries a suit. One picked at position 2 could end in
  // "card_indices":[2],"chosen_suit":"spades"}.
  if (mv.hand[pick].value == "upper") {
    m += R"(,"chosen_suit":")";
    m += kSuitNames[std::uniform_int_distribution<int>(0, 3)(w_.rng)];
    m += '"';
  }
  m += '}';
  sendMove(seat, Kind::kPlay, std::move(m), players_);
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: zelmo_load [--host 127.0.0.1] [--port 8080] [--tables 200]\n"
      "  [--players 4] [--duration 10] [--warmup 2] [--threads N]\n"
      "  [--server-pid PID] [--setup-timeout 30] [--seed N] [--label TEXT]\n"
      "  [--cluster 1]  (through nginx: each table follows its id, "
      "/ws?game=)\n"
      "  [--v2 1]  (protocol version 2 connections)\n");
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  zelmo::bench::Flags flags(argc, argv);
  Options opt;
  opt.host = flags.Str("host", opt.host);
  opt.port = flags.Str("port", opt.port);
  opt.tables = static_cast<int>(flags.Num("tables", opt.tables));
  opt.players = static_cast<int>(flags.Num("players", opt.players));
  opt.duration_s = flags.Num("duration", opt.duration_s);
  opt.warmup_s = flags.Num("warmup", opt.warmup_s);
  opt.setup_timeout_s = flags.Num("setup-timeout", opt.setup_timeout_s);
  opt.threads = static_cast<int>(flags.Num("threads", 0));
  opt.server_pid = static_cast<long>(flags.Num("server-pid", 0));
  opt.seed = static_cast<uint64_t>(flags.Num("seed", 0));
  opt.label = flags.Str("label", "");
  opt.cluster = flags.Num("cluster", 0) != 0;
  opt.v2 = flags.Num("v2", 0) != 0;
  bool help = flags.Num("help", 0) != 0;
  // Must come after the last flag is read: Problems reports every given flag that no Str or Num
  // call has asked for.
  auto problems = flags.Problems();
  if (help || !problems.empty() || opt.tables < 1 || opt.players < 2 ||
      opt.players > 4 || opt.duration_s <= 0 || opt.duration_s > 600 ||
      opt.warmup_s < 0 || opt.warmup_s > 600) {
    for (const auto& p : problems)
      std::fprintf(stderr, "bad flag: %s\n", p.c_str());
    Usage();
    return 2;
  }
  // Traffic stays on this machine.
  if (opt.host != "127.0.0.1" && opt.host != "localhost" && opt.host != "::1") {
    std::fprintf(stderr, "zelmo_load: only loopback hosts are allowed\n");
    return 2;
  }
  if (opt.seed == 0)
    opt.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  int threads =
      opt.threads > 0 ? opt.threads : zelmo::bench::AffinityCpuCount();
  // Leaves no worker without a table: 8 CPUs and 3 tables give 3 threads.
  threads = std::min(threads, opt.tables);

  tcp::endpoint ep;
  {
    net::io_context ioc;
    tcp::resolver r(ioc);
    beast::error_code ec;
    auto res = r.resolve(opt.host, opt.port, ec);
    if (ec || res.empty()) {
      std::fprintf(stderr, "zelmo_load: resolve %s:%s: %s\n", opt.host.c_str(),
                   opt.port.c_str(), ec.message().c_str());
      return 1;
    }
    ep = *res.begin();
  }

  // Read before any connection opens, as the base for the memory per table.
  long rss_before =
      opt.server_pid ? zelmo::bench::ReadRssKb(opt.server_pid) : -1;

  Shared shared;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    // Each worker gets its own seed, so that tables on different threads do not follow the same
    // random sequence.
    workers.push_back(
        std::make_unique<Worker>(shared, opt, ep, opt.seed + 7919 * i));
  }
  // Dealt out in turn: 10 tables on 4 threads give 3, 3, 2 and 2.
  for (int t = 0; t < opt.tables; ++t) workers[t % threads]->AddTable(t);

  auto t0 = Clock::now();
  for (auto& w : workers) w->Start();

  // Setup: every table created, joined and dealt once (or given up).
  while (shared.ready_tables.load() + shared.dead_tables.load() < opt.tables &&
         Since(t0) < opt.setup_timeout_s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double setup_s = Since(t0);
  int ready = shared.ready_tables.load();
  long rss_setup =
      opt.server_pid ? zelmo::bench::ReadRssKb(opt.server_pid) : -1;

  std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup_s));
  double cpu_start =
      opt.server_pid ? zelmo::bench::ReadCpuSeconds(opt.server_pid) : -1;
  double self_cpu_start = zelmo::bench::ReadCpuSeconds(getpid());
  auto m0 = Clock::now();
  shared.measuring.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration_s));
  shared.measuring.store(false);
  // The rates divide by the time that really passed, as a sleep may last longer than asked.
  double measured_s = Since(m0);
  double cpu_end =
      opt.server_pid ? zelmo::bench::ReadCpuSeconds(opt.server_pid) : -1;
  // CPU seconds per elapsed second: 5 seconds used over 10 measured give 0.50 cores.
  double self_cpu =
      (zelmo::bench::ReadCpuSeconds(getpid()) - self_cpu_start) / measured_s;
  shared.stopping.store(true);

  // Let the moves in flight finish, then close politely, then stop hard.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read while the connections are still open, so it includes what the server holds for them.
  long rss_after =
      opt.server_pid ? zelmo::bench::ReadRssKb(opt.server_pid) : -1;
  for (auto& w : workers) w->CloseAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // All workers are stopped before the first join, so no thread keeps running while main waits for
  // another. The joins also make it valid to read Stats without a lock.
  for (auto& w : workers) w->Stop();
  for (auto& w : workers) w->Join();

  Stats all;
  for (auto& w : workers) {
    const Stats& s = w->stats;
    all.moves += s.moves;
    all.games += s.games;
    all.errors += s.errors;
    all.errors_total += s.errors_total;
    all.recreated += s.recreated;
    all.stray += s.stray;
    all.conn_failures += s.conn_failures;
    all.frames += s.frames;
    all.frame_bytes += s.frame_bytes;
    all.latencies_ms.insert(all.latencies_ms.end(), s.latencies_ms.begin(),
                            s.latencies_ms.end());
  }
  // Percentile expects sorted input, and the maximum below is simply the last element.
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  double mps = static_cast<double>(all.moves) / measured_s;
  double p50 = zelmo::bench::Percentile(all.latencies_ms, 50);
  double p99 = zelmo::bench::Percentile(all.latencies_ms, 99);
  double pmax = all.latencies_ms.empty() ? 0 : all.latencies_ms.back();
  double avg_frame = all.frames ? static_cast<double>(all.frame_bytes) /
                                      static_cast<double>(all.frames)
                                : 0;
  // Divides by the tables asked for, including those that never got ready. Growth from 50000 to
  // 54000 KB with 200 tables gives 20.0; -1 means a reading is missing.
  double rss_per_table_setup = rss_before >= 0 && rss_setup >= 0
                                   ? double(rss_setup - rss_before) / opt.tables
                                   : -1;
  double rss_per_table_after = rss_before >= 0 && rss_after >= 0
                                   ? double(rss_after - rss_before) / opt.tables
                                   : -1;
  double server_cpu =
      cpu_start >= 0 && cpu_end >= 0 ? (cpu_end - cpu_start) / measured_s : -1;

  const char* label = opt.label.empty() ? "zelmo_load" : opt.label.c_str();
  std::printf(
      "%s: %d tables x %d players, %d client threads, %.1f s measured\n", label,
      opt.tables, opt.players, threads, measured_s);
  std::printf("  setup            %.2f s, %d/%d tables playing\n", setup_s,
              ready, opt.tables);
  std::printf("  moves/s          %.0f\n", mps);
  std::printf("  round trip ms    p50 %.3f  p99 %.3f  max %.3f\n", p50, p99,
              pmax);
  std::printf("  games completed  %llu\n",
              static_cast<unsigned long long>(all.games));
  std::printf(
      "  errors           %llu (whole run %llu), tables re-created %llu\n",
      static_cast<unsigned long long>(all.errors),
      static_cast<unsigned long long>(all.errors_total),
      static_cast<unsigned long long>(all.recreated));
  std::printf("  update frame     %.0f bytes on average\n", avg_frame);
  std::printf("  generator CPU    %.2f cores busy while measuring\n", self_cpu);
  if (all.stray || all.conn_failures)
    std::printf("  unexpected       %llu frames, %llu connection failures\n",
                static_cast<unsigned long long>(all.stray),
                static_cast<unsigned long long>(all.conn_failures));
  if (opt.server_pid) {
    std::printf(
        "  server RSS KB    before %ld, after setup %ld, after run %ld\n",
        rss_before, rss_setup, rss_after);
    std::printf("  server KB/table  %.1f after setup, %.1f after run\n",
                rss_per_table_setup, rss_per_table_after);
    std::printf("  server CPU       %.2f cores busy while measuring\n",
                server_cpu);
  }
  // One machine-readable line for scripts.
  std::printf(
      "RESULT label=%s moves_per_s=%.0f p50_ms=%.3f p99_ms=%.3f games=%llu "
      "errors=%llu "
      "ready=%d kb_per_table=%.1f server_cpu=%.2f frame_bytes=%.0f "
      "gen_cpu=%.2f gen_cores=%d\n",
      label, mps, p50, p99, static_cast<unsigned long long>(all.games),
      static_cast<unsigned long long>(all.errors), ready, rss_per_table_after,
      server_cpu, avg_frame, self_cpu, zelmo::bench::AffinityCpuCount());
  // One table that was playing by the end of setup is enough for success; errors later in the run
  // do not change the exit code.
  return ready > 0 ? 0 : 1;
}
