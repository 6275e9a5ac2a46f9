#include "platform/event.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, as a poll time-out: whole milliseconds rounded up, never
// negative, at most about 17 minutes (a longer wait simply polls again).
int PollTimeoutUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

AutoResetEvent::AutoResetEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AutoResetEvent::~AutoResetEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void AutoResetEvent::Set() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is still "set"; nothing else can fail here.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool AutoResetEvent::TryConsume() {
  std::uint64_t value = 0;
  for (;;) {
    ssize_t n = ::read(fd_, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void AutoResetEvent::Reset() { TryConsume(); }

// The waits poll first and read once the event is set: a wait for an event set later (the
// usual case) takes two system calls, not a read that finds nothing before them.
bool AutoResetEvent::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, PollTimeoutUntil(deadline));
    if (r > 0) {
      if (TryConsume()) return true;
      continue;  // another waiter took it
    }
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && Clock::now() >= deadline) return false;
  }
}

void AutoResetEvent::Wait() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) > 0 && TryConsume()) return;
  }
}

BroadcastEvent::BroadcastEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

BroadcastEvent::~BroadcastEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void BroadcastEvent::Signal() {
  // Listeners see each write as an edge and never read: the counter only grows. Were it ever
  // full, it is emptied first (a read wakes nobody).
  const std::uint64_t one = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    std::uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
  }
}

EventWaiter::EventWaiter() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventWaiter::~EventWaiter() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventWaiter::Watch(int fd, bool on) {
  if (fd_ < 0 || fd < 0) return false;
  if (!on) return ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) == 0 || (errno == EEXIST && ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &e) == 0);
}

bool EventWaiter::Listen(const BroadcastEvent* event) {
  const int fd = event && event->valid() ? event->fd() : -1;
  if (fd == listened_) return true;
  if (listened_ >= 0) ::epoll_ctl(fd_, EPOLL_CTL_DEL, listened_, nullptr);
  listened_ = -1;
  if (fd < 0 || fd_ < 0) return fd < 0;
  // Edge-triggered: every write to the event is one wake-up, and no one reads it.
  epoll_event e{};
  e.events = EPOLLIN | EPOLLET;
  e.data.fd = fd;
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) != 0) return false;
  listened_ = fd;
  return true;
}

bool EventWaiter::Wait(std::chrono::milliseconds timeout) {
  ready_count_ = 0;
  if (fd_ < 0) return false;
  const bool endless = timeout == std::chrono::milliseconds::max();
  const auto deadline = endless ? Clock::time_point::max() : Clock::now() + timeout;
  epoll_event events[kMaxReady];
  for (;;) {
    const int n = ::epoll_wait(fd_, events, kMaxReady, endless ? -1 : PollTimeoutUntil(deadline));
    if (n > 0) {
      for (int i = 0; i < n; ++i) ready_[i] = events[i].data.fd;
      ready_count_ = n;
      return true;
    }
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && !endless && Clock::now() >= deadline) return false;
  }
}

bool EventWaiter::Ready(int fd) const {
  for (int i = 0; i < ready_count_; ++i) {
    if (ready_[i] == fd) return true;
  }
  return false;
}

}  // namespace platform
