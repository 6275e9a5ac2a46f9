/*
 * Workers and the thread waiting in Get take tasks from the front of one queue under a mutex and
 * run them unlocked; shutdown sets a flag under it, then wakes and joins the workers.
 */
#include "capture/store/task_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace omb {

TaskPool::TaskPool(int workers, const std::string& name) {
  // Cast unclamped, a negative count would become a huge size.
  threads_.reserve(static_cast<std::size_t>(std::max(workers, 0)));
  for (int i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back(name, [this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    }
  }
}

TaskPool::~TaskPool() {
  // Outlives the lock, so the dropped tasks are destroyed with the mutex free.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

bool TaskPool::RunOne() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

void TaskPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // What a task throws stays in Submit's packaged_task, so it doesn't end this thread.
    task();
  }
}

int DefaultTaskPoolWorkers() {
  const unsigned hardware = std::thread::hardware_concurrency();  // 0 when unknown
  // 0 or 1 gives no workers, 2 gives 1, 16 gives 3.
  return static_cast<int>(std::clamp(hardware, 1u, 4u)) - 1;
}

}  // namespace omb
