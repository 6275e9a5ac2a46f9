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

// One signal for many threads at once: each Signal() wakes every EventWaiter listening to the
// event (one system call for them all), and a waiter busy at the time finds the signal at its
// next wait; signals given meanwhile are one wake-up. Nothing consumes it, so a waiter that
// starts listening after a signal finds one at once (at worst a wake-up for nothing, never a
// signal lost).
class BroadcastEvent {
 public:
  BroadcastEvent();
  ~BroadcastEvent();
  BroadcastEvent(const BroadcastEvent&) = delete;
  BroadcastEvent& operator=(const BroadcastEvent&) = delete;

  bool valid() const { return fd_ >= 0; }
  void Signal();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What one thread waits on at once: descriptors watched for input (ready while readable, as
// poll sees them) and broadcast events listened to.
class EventWaiter {
 public:
  EventWaiter();
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Watches `fd` for input (on), or no longer (off). False when it could not be done.
  bool Watch(int fd, bool on);
  // Listens to `event` from now on, in place of the one listened to before; null: to none.
  bool Listen(const BroadcastEvent* event);
  // Waits up to `timeout` (milliseconds::max(): without a limit) for input on a watched
  // descriptor or a signal of the event listened to. False on a time-out (or a failed wait).
  bool Wait(std::chrono::milliseconds timeout);
  // Whether `fd` (watched, or the event listened to) was ready when the last Wait returned.
  bool Ready(int fd) const;

 private:
  int fd_ = -1;
  int listened_ = -1;
  static constexpr int kMaxReady = 8;
  int ready_[kMaxReady] = {};
  int ready_count_ = 0;
};

}  // namespace platform
