// A rules thread that serves an io_context: handlers and tasks on one
// thread, a task posted from a handler run at once unless its lane has work
// queued, posts and timers from elsewhere waking it, and run hooks around
// what handlers do.

#include "hub/rules_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zelmo::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs f as a handler of t's io_context and waits for it.
template <typename F>
void InHandler(RulesThread& t, F f) {
  std::promise<void> done;
  asio::post(*t.io(), [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(RulesThreadIoTest, OnlyAnIoThreadHasAContext) {
  EXPECT_EQ(RulesThread(0).io(), nullptr);
  EXPECT_NE(RulesThread(1, true).io(), nullptr);
}

// What a handler posts runs inline, on the same thread, before Post
// returns; what that task posts in turn is queued, and a later post to the
// same lane waits behind it: the lane's order holds.
TEST(RulesThreadIoTest, HandlerPostRunsInlineUnlessItsLaneHasWork) {
  RulesThread t(0, true);
  std::vector<std::string> order;  // this thread's only
  std::promise<void> all;
  InHandler(t, [&] {
    const auto handler = std::this_thread::get_id();
    t.Post(5, [&] {
      EXPECT_EQ(std::this_thread::get_id(), handler);
      order.push_back("first");
      t.Post(5, [&] { order.push_back("queued"); });
    });
    order.push_back("after first post");
    t.Post(5, [&] {
      order.push_back("behind the queued one");
      all.set_value();
    });
    order.push_back("after second post");
    t.Post(6, [&] { order.push_back("other lane"); });
  });
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  t.WaitIdle();
  std::promise<std::vector<std::string>> seen;
  t.Post(7, [&] { seen.set_value(order); });
  EXPECT_EQ(seen.get_future().get(),
            (std::vector<std::string>{"first", "after first post",
                                      "after second post", "other lane",
                                      "queued", "behind the queued one"}));
}

// Asleep in its io_context, the thread wakes for a post and for a timer
// from another thread, and keeps serving handlers in between.
TEST(RulesThreadIoTest, PostsAndTimersWakeTheSleepingThread) {
  RulesThread t(0, true);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(5ms);  // let it fall asleep
    std::promise<void> posted, timed, handled;
    t.Post(1, [&] { posted.set_value(); });
    t.PostAfter(10ms, [&] { timed.set_value(); });
    asio::post(*t.io(), [&] { handled.set_value(); });
    EXPECT_EQ(posted.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(timed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(handled.get_future().wait_for(5s), std::future_status::ready);
  }
}

// A task run inline from a handler is inside a run: a store's frames wait
// for the run's end there as for any task.
TEST(RulesThreadIoTest, InlineTasksRunInsideARun) {
  RulesThread t(0, true);
  std::atomic<int> begun{0}, ended{0};
  t.SetRunHooks([&] { ++begun; }, [&] { ++ended; });
  bool inside = false;
  InHandler(t, [&] {
    t.Post(3, [&] { inside = begun.load() == ended.load() + 1; });
  });
  t.WaitIdle();
  EXPECT_TRUE(inside);
}

// Stopping with tasks queued runs them, though handlers keep coming.
TEST(RulesThreadIoTest, StopRunsQueuedTasksWhileHandlersKeepComing) {
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::shared_ptr<asio::io_context> io;
  // A handler that posts itself again: the context never runs dry.
  std::function<void()> again = [&] {
    if (!stop) asio::post(*io, again);
  };
  {
    RulesThread t(0, true);
    io = t.io();
    asio::post(*io, again);
    for (int i = 0; i < 100; ++i) t.Post(9, [&] { ++ran; });
  }
  stop = true;
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace zelmo::hub
