// The task pool a batch build writes its text and files on: every task runs once and its
// result (or exception) reaches the caller, with or without worker threads, and ending the
// pool neither hangs nor leaves a thread behind.

#include "capture/store/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(TaskPool, EveryTaskRunsOnceAndItsResultOrExceptionReachesTheCaller) {
  for (int workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    omb::TaskPool pool(workers, "test-pool");
    EXPECT_EQ(pool.workers(), workers);
    std::vector<std::atomic<int>> runs(200);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 200; ++i) {
      results.push_back(pool.Submit([&runs, i] {
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        if (i % 50 == 7) throw std::runtime_error("task " + std::to_string(i));
        return i * 3;
      }));
    }
    for (int i = 0; i < 200; ++i) {
      if (i % 50 == 7) {
        EXPECT_THROW(pool.Get(results[static_cast<std::size_t>(i)]), std::runtime_error);
      } else {
        EXPECT_EQ(pool.Get(results[static_cast<std::size_t>(i)]), i * 3);
      }
    }
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

// The pool ends while a task runs on its only worker and others wait: the running one
// finishes, each waiting one either ran or reports a broken promise, and the end returns.
TEST(TaskPool, EndingWhileTasksWaitDropsThemAndJoins) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<int> running;
  std::vector<std::future<int>> waiting;
  std::atomic<int> ran{0};
  {
    auto pool = std::make_unique<omb::TaskPool>(1, "test-pool");
    ASSERT_EQ(pool->workers(), 1);
    running = pool->Submit([&] {
      started.set_value();
      released.wait();
      return 1;
    });
    for (int i = 0; i < 20; ++i) {
      waiting.push_back(pool->Submit([&ran] { return ran.fetch_add(1) + 100; }));
    }
    started.get_future().wait();
    std::thread ender([&pool] { pool.reset(); });
    release.set_value();
    ender.join();
  }
  EXPECT_EQ(running.get(), 1);
  int dropped = 0;
  for (auto& f : waiting) {
    try {
      EXPECT_GE(f.get(), 100);
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
      ++dropped;
    }
  }
  EXPECT_EQ(dropped + ran.load(), 20);
}

}  // namespace
