#pragma once
// An auto-reset event over eventfd: Set() while already set stays one wake-up, and a
// successful wait consumes it. Its descriptor can be polled together with others.

#include <chrono>

namespace platform {

class AutoResetEvent {
 public:
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  bool valid() const { return fd_ >= 0; }
  void Set();
  // Clears the event without waiting.
  void Reset();
  // True when the event was set (and is now consumed); false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  // Waits without a time limit.
  void Wait();
  // Readable while the event is set; a reader must call TryConsume() afterwards.
  int fd() const { return fd_; }
  bool TryConsume();

 private:
  int fd_ = -1;
};

}  // namespace platform
