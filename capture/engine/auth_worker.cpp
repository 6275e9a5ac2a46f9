/*
 * Runs sign-in requests one at a time on a background thread. Post merges each request into a
 * single pending slot; Main takes the slot whole and calls the runner without the lock, so posts
 * made meanwhile gather for the next round. One mutex guards the slot and the flags, and one
 * condition variable wakes both Main and WaitIdle. Stop is final: a later Start returns false.
 */
#include "capture/engine/auth_worker.h"

#include <utility>

#include "platform/credentials.h"

namespace omb {

AuthWorker::~AuthWorker() { Stop(); }

void AuthWorker::Wipe(Request& request) { platform::WipeSecret(request.password); }

bool AuthWorker::Start(Runner runner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return false;
  runner_ = std::move(runner);
  try {
    thread_ = platform::NamedThread("qv-capture-auth", [this] { Main(); });
  } catch (...) {
    return false;
  }
  started_ = true;
  return true;
}

void AuthWorker::Post(Request request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      Wipe(request);
      return;
    }
    // Flags add up, while the base address and the command are replaced by the latest. Two
    // commands posted before the worker wakes leave only the second.
    Request& p = pending_;
    p.apply_auth_mode = p.apply_auth_mode || request.apply_auth_mode;
    p.refresh = p.refresh || request.refresh;
    if (request.has_base_url) {
      p.has_base_url = true;
      p.base_url = std::move(request.base_url);
    }
    if (request.command != HostAuthCommand::none) {
      p.command = request.command;
      p.email = std::move(request.email);
      Wipe(p);
      p.password = std::move(request.password);
    }
  }
  Wipe(request);
  cv_.notify_all();
}

void AuthWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    Wipe(pending_);
    pending_ = Request{};
  }
  cv_.notify_all();
  // A runner call in progress is not cut short; this waits for it to return.
  if (thread_.joinable()) thread_.join();
}

// False only on time-out. Once Stop has begun it returns true, even with a request still running.
bool AuthWorker::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout,
                      [this] { return stopping_ || (!running_request_ && pending_.empty()); });
}

void AuthWorker::Main() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    Request request = std::move(pending_);
    // A move leaves plain flags as they were, so without this reset the same request would run
    // again.
    pending_ = Request{};
    // Set under the lock that emptied the slot, so WaitIdle cannot see an idle moment in between.
    running_request_ = true;
    lock.unlock();
    try {
      runner_(request);
    } catch (...) {
      // A sign-in reply of the wrong kind, or no memory: the request is over either way; the
      // session's status says what it could.
    }
    Wipe(request);
    lock.lock();
    running_request_ = false;
    cv_.notify_all();
  }
}

}  // namespace omb
