// Engines per thread: each thread that runs scripts owns one, runtimes stay
// on their engine's thread, and an engine may go before its runtimes.

#include "script/script_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script/engine_pool.h"
#include "script/script_runtime.h"
#include "script_test_util.h"

namespace zelmo {
namespace {

using testutil::kNine;
using testutil::kSeven;
using testutil::someState;

// A script that counts its calls in a global, so that two runtimes running
// at once show whether either saw the other's state.
constexpr char kCounting[] = R"js(
  var calls = 0;
  function canPlay(cards) { calls++; return true; }
  function onPlayed() { return { penaltyCards: calls }; }
)js";

TEST(ScriptEngine, CurrentIsThisThreadsEngine) {
  ScriptEngine* main_engine = ScriptEngine::Current();
  ASSERT_NE(main_engine, nullptr);  // made by the test main
  ScriptEngine* seen_inside = nullptr;
  ScriptEngine* seen_after = main_engine;
  ScriptEngine* made = nullptr;
  std::thread t([&] {
    EXPECT_EQ(ScriptEngine::Current(), nullptr);
    {
      ScriptEngine engine;
      made = &engine;
      seen_inside = ScriptEngine::Current();
    }
    seen_after = ScriptEngine::Current();
  });
  t.join();
  EXPECT_EQ(seen_inside, made);
  EXPECT_EQ(seen_after, nullptr);
  EXPECT_EQ(ScriptEngine::Current(), main_engine);
}

TEST(ScriptEngine, SecondEngineOnAThreadIsInert) {
  auto rt = NewScriptRuntime(kCounting);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  ScriptEngine* main_engine = ScriptEngine::Current();
  {
    ScriptEngine second;
    EXPECT_EQ(ScriptEngine::Current(), main_engine);
  }
  EXPECT_EQ(ScriptEngine::Current(), main_engine);
  auto [ok, st] = (*rt)->CanPlay({kSeven}, kNine, someState());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ok);
}

TEST(ScriptEngine, ThreadWithoutEngineCannotMakeRuntimes) {
  std::string error;
  std::thread t([&] {
    auto rt = NewScriptRuntime(kCounting);
    error = rt.ok() ? "made" : rt.error().message();
  });
  t.join();
  EXPECT_EQ(error, "no script engine on this thread");
}

// Each thread makes its runtimes on its own engine and calls them while the
// other does the same; every answer is the one its own runtime gives.
TEST(ScriptEngine, ThreadsWithOwnEnginesRunScriptsAtTheSameTime) {
  constexpr int kThreads = 3;
  constexpr int kCalls = 3000;
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kThreads);
  auto work = [&](int i) {
    ScriptEngine engine;
    std::vector<std::unique_ptr<ScriptRuntime>> tables;
    for (int k = 0; k < 4; ++k) {
      auto rt = NewScriptRuntime(kCounting);
      if (!rt.ok()) {
        failures[i] = rt.error().message();
        return;
      }
      tables.push_back(std::move(rt).value());
    }
    ++ready;
    while (ready.load() < kThreads) std::this_thread::yield();
    for (int c = 1; c <= kCalls; ++c) {
      for (auto& rt : tables) {
        auto [ok, st] = rt->CanPlay({kSeven}, kNine, someState());
        if (!st.ok() || !ok) {
          failures[i] = "canPlay: " + st.message();
          return;
        }
      }
    }
    for (auto& rt : tables) {
      auto [res, st] = rt->OnPlayed({kSeven}, someState());
      if (!st.ok() || res.PenaltyCards != kCalls) {
        failures[i] = "calls seen: " + std::to_string(res.PenaltyCards) + " " +
                      st.message();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << i;
}

// One engine's endless loop is cut off by its own watchdog while another
// thread's engine goes on answering.
TEST(ScriptEngine, CutOffOnOneThreadLeavesTheOtherRunning) {
  std::promise<std::string> looped;
  std::atomic<bool> loop_done{false};
  std::thread looper([&] {
    ScriptEngine engine;
    auto rt = NewScriptRuntime(R"js(
      function canPlay() { for (;;) {} }
      function onPlayed() { return {}; }
    )js");
    if (!rt.ok()) {
      looped.set_value(rt.error().message());
      loop_done = true;
      return;
    }
    looped.set_value(
        (*rt)->CanPlay({kSeven}, kNine, someState()).second.message());
    loop_done = true;
  });
  auto rt = NewScriptRuntime(kCounting);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  int answered = 0;
  while (!loop_done.load()) {
    auto [ok, st] = (*rt)->CanPlay({kSeven}, kNine, someState());
    ASSERT_TRUE(st.ok()) << st.message();
    ++answered;
  }
  looper.join();
  EXPECT_EQ(looped.get_future().get(), "script timed out after 100 ms");
  EXPECT_GT(answered, 0);
}

TEST(ScriptEngine, RuntimeOfAnotherEngineIsRefused) {
  std::unique_ptr<ScriptRuntime> foreign;
  std::mutex mu;
  std::condition_variable cv;
  bool used = false;
  std::thread owner([&] {
    ScriptEngine engine;
    auto rt = NewScriptRuntime(kCounting);
    std::unique_lock<std::mutex> lock(mu);
    if (rt.ok()) foreign = std::move(rt).value();
    cv.notify_all();
    // Keeps its engine until the main thread has tried the runtime.
    cv.wait(lock, [&] { return used; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return foreign != nullptr || used; });
  }
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(foreign->CanPlay({kSeven}, kNine, someState()).second.message(),
            "script runtime used from another thread");
  EXPECT_EQ(foreign->OnChoice("x", someState()).second.message(),
            "script runtime used from another thread");
  // Dropped here, released on the owner's thread by its engine.
  foreign.reset();
  {
    std::lock_guard<std::mutex> lock(mu);
    used = true;
  }
  cv.notify_all();
  owner.join();
}

// The engine goes first: its runtimes then fail every call, and destroying
// them, on its thread or another, is safe.
TEST(ScriptEngine, RuntimesOutlivingTheirEngineFailAndAreSafeToDrop) {
  std::unique_ptr<ScriptRuntime> carried;
  std::string after_error;
  std::thread t([&] {
    std::unique_ptr<ScriptRuntime> kept;
    {
      ScriptEngine engine;
      auto a = NewScriptRuntime(kCounting);
      auto b = NewScriptRuntime(kCounting);
      if (!a.ok() || !b.ok()) return;
      kept = std::move(a).value();
      carried = std::move(b).value();
      kept->CanPlay({kSeven}, kNine, someState());
    }
    after_error = kept->CanPlay({kSeven}, kNine, someState()).second.message();
    kept.reset();
  });
  t.join();
  EXPECT_EQ(after_error, "script engine has shut down");
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->Source(), kCounting);
  EXPECT_EQ(carried->CanPlay({kSeven}, kNine, someState()).second.message(),
            "script runtime used from another thread");
  carried.reset();
}

TEST(EnginePool, TasksRunOnWorkersWithEnginesOfTheirOwn) {
  EnginePool pool(2, 16);
  constexpr int kTasks = 8;
  std::vector<std::promise<std::string>> answers(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.TryPost([&answers, i] {
      if (ScriptEngine::Current() == nullptr) {
        answers[i].set_value("no engine");
        return;
      }
      auto rt = NewScriptRuntime(kCounting);
      if (!rt.ok()) {
        answers[i].set_value(rt.error().message());
        return;
      }
      (*rt)->CanPlay({kSeven}, kNine, someState());
      auto [res, st] = (*rt)->OnPlayed({kSeven}, someState());
      answers[i].set_value(st.ok() ? std::to_string(res.PenaltyCards)
                                   : st.message());
    }));
  }
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(answers[i].get_future().get(), "1") << i;
  }
}

// While its one worker is held, the pool takes maxQueued tasks and refuses
// the next; when destroyed it cancels the queued ones instead of running
// them and lets the running task finish (released by the first cancel).
TEST(EnginePool, BoundedQueueAndCancelledLeftovers) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0}, cancelled{0}, destroyed{0};
  {
    EnginePool pool(1, 2);
    ASSERT_TRUE(pool.TryPost([&] {
      started.set_value();
      released.wait();
      ++ran;
    }));
    started.get_future().wait();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(pool.TryPost([&] { ++ran; },
                               [&] {
                                 if (cancelled++ == 0) release.set_value();
                               }))
          << i;
    }
    // Counts its own destruction.
    std::shared_ptr<int> witness(new int(0), [&](int* p) {
      delete p;
      ++destroyed;
    });
    EXPECT_FALSE(pool.TryPost([witness] {}, [&] { ++cancelled; }));
    witness.reset();
    EXPECT_EQ(destroyed.load(), 1);  // a refused task is dropped at once
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cancelled.load(), 2);
}

}  // namespace
}  // namespace zelmo
