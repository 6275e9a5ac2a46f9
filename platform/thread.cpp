/*
 * Runs a function on a POSIX thread that names itself before the function starts. The constructor
 * hands name and body to the new thread in one heap object, and the started flag records whether
 * there is still a thread to join. Destroying a NamedThread, or moving another into it, blocks
 * until its body has returned.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <utility>

#include "platform/utf8.h"

namespace platform {
namespace {

thread_local std::string t_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* Trampoline(void* arg) {
  // Takes over the object the constructor allocated, so it is freed when the body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  SetCurrentThreadName(start->name);
  start->body();
  return nullptr;
}

}  // namespace

const std::string& CurrentThreadName() { return t_name; }

void SetCurrentThreadName(const std::string& name) {
  t_name = name;
  SetCurrentThreadOsName(name);
}

void SetCurrentThreadOsName(const std::string& name) {
  // Linux allows 16 bytes with the terminating zero and refuses a longer name outright instead of
  // cutting it.
  std::string shortened(Utf8Prefix(name, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

NamedThread::NamedThread(std::string name, std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t t;
  int rc = pthread_create(&t, &attr, &Trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the object over, so it is still the constructor's to free.
    delete start;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  handle_ = t;
  started_ = true;
}

NamedThread::~NamedThread() { join(); }

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must end before its handle is overwritten, or nothing could join it
    // any more.
    join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace platform
