#pragma once
// A few threads for one job's tasks (a batch build's text and files). Tasks run in the order
// they were given; the thread that waits for a result runs queued tasks meanwhile, so with no
// worker thread at all everything still runs, on the caller. A task's exception reaches the
// caller through its future. The pool is made and ended by one thread, the only one that
// gives it tasks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace omb {

class TaskPool {
 public:
  // Starts up to `workers` threads named `name`; fewer when the system refuses some (down to
  // none: the caller then runs every task itself, at the time it gives it).
  TaskPool(int workers, const std::string& name);
  // Drops the tasks not started yet (their futures report a broken promise), waits for the
  // running ones and joins every thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The worker threads running (the caller not counted).
  int workers() const { return static_cast<int>(threads_.size()); }

  template <typename F>
  std::future<std::invoke_result_t<F&>> Submit(F fn) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    if (threads_.empty()) {
      (*task)();
      return result;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

  // The task's result (or its exception, thrown again), running queued tasks until it is in.
  template <typename R>
  R Get(std::future<R>& result) {
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Nothing queued: the task is running on a worker.
      if (!RunOne()) result.wait();
    }
    return result.get();
  }

 private:
  // Runs the oldest queued task on the calling thread; false when none is queued.
  bool RunOne();
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<platform::NamedThread> threads_;
};

// The worker threads for a job that the caller shares with them: min(hardware threads, 4)
// threads in all, the caller one of them.
int DefaultTaskPoolWorkers();

}  // namespace omb
