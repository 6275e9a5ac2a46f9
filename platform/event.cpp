#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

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
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ms = left.count() <= 0 ? 0 : left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
    const int r = ::poll(&p, 1, ms);
    if (r > 0) {
      if (TryConsume()) return true;
      continue;  // another waiter took it
    }
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && clock::now() >= deadline) return false;
  }
}

void AutoResetEvent::Wait() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) > 0 && TryConsume()) return;
  }
}

}  // namespace platform
