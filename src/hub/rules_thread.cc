#include "hub/rules_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string>

#include "script/script_engine.h"

namespace zelmo::hub {

namespace asio = boost::asio;

// An io_context served by one rules thread. The work guard keeps it from
// running out of work while no socket is open, so waiting on it is a sleep.
class IoEvents : public EventSource {
 public:
  IoEvents()
      : ioc_(std::make_shared<asio::io_context>(1)),
        work_(asio::make_work_guard(*ioc_)) {}

  bool PollOne() override { return ioc_->poll_one() != 0; }
  void WaitOne(
      std::optional<std::chrono::steady_clock::time_point> until) override {
    if (until) {
      ioc_->run_one_until(*until);
    } else {
      ioc_->run_one();
    }
  }
  void Wake() override {
    asio::post(*ioc_, [] {});
  }
  const std::shared_ptr<asio::io_context>& ioc() const { return ioc_; }

 private:
  const std::shared_ptr<asio::io_context> ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

RulesThread::RulesThread(int index, bool serveIo)
    : RulesThread(index, serveIo ? std::make_shared<IoEvents>() : nullptr) {}

RulesThread::RulesThread(int index, std::shared_ptr<IoEvents> io)
    : LaneExecutor(
          "rules-" + std::to_string(index),
          [] { return std::make_shared<ScriptEngine>(); }, io),
      io_(std::move(io)) {}

std::shared_ptr<asio::io_context> RulesThread::io() const {
  return io_ ? io_->ioc() : nullptr;
}

}  // namespace zelmo::hub
