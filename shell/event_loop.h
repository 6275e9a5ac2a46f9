#pragma once
// The UI thread's one loop: a poll() over registered descriptors (the X connection, the UI
// socket, ...), a periodic timer, a wake-up event other threads may set, and the stop signals
// (TerminationSignals) taken through a signalfd. Everything it calls runs on the thread that
// calls Run().

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/event.h"

namespace omb {

class EventLoop {
 public:
  using Callback = std::function<void()>;
  using FdCallback = std::function<void(short revents)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls `callback` with the returned events whenever `fd` reports one of `events` (POLLIN,
  // POLLOUT; errors and hang-ups are always reported). Returns an id for RemoveWatch.
  int AddWatch(int fd, short events, FdCallback callback);
  // Safe from inside a callback; the watch gets no further calls.
  void RemoveWatch(int id);
  // Changes the events a watch waits for (for instance POLLOUT while output is queued).
  void SetWatchEvents(int id, short events);

  // Runs before every wait, for sources that buffer input of their own (Xlib's event queue):
  // they handle what is already queued and flush.
  void AddBeforeWait(Callback callback);

  // A source whose descriptors change between waits (a socket server and its client):
  // `append` adds its descriptors before every wait, `process` runs after every wait whatever
  // was ready (it must only make calls that do not block).
  void AddPollSource(std::function<void(std::vector<pollfd>*)> append, Callback process);

  // A periodic timer (a timerfd): `callback` runs at most once per wait, however many periods
  // passed, so two runs are at least one period apart. A period of zero stops it.
  bool SetTimer(std::chrono::milliseconds period, Callback callback);

  // Takes the stop signals (TerminationSignals) through a signalfd; they must already be blocked
  // in every thread (BlockTerminationSignals before any thread starts). `on_signal` gets the
  // number.
  bool WatchTerminationSignals(std::function<void(int signal)> on_signal);

  // From any thread: runs `callback` on the loop thread at its next turn.
  void Post(Callback callback);
  // From any thread: ends Run() with `code` at the loop's next turn.
  void Quit(int code);

  // Runs until Quit; returns its code.
  int Run();
  // One wait (at most `timeout`, -1 without limit) and the dispatch of what it returned.
  // False once Quit was asked for.
  bool RunOnce(int timeout_ms);

  bool quit_requested() const;

 private:
  struct Watch {
    int id;
    int fd;
    short events;
    FdCallback callback;
    bool removed = false;
  };
  void DrainPosted();

  std::vector<std::shared_ptr<Watch>> watches_;
  std::vector<Callback> before_wait_;
  struct PollSource {
    std::function<void(std::vector<pollfd>*)> append;
    Callback process;
  };
  std::vector<PollSource> sources_;
  int next_id_ = 1;
  int timer_fd_ = -1;
  int timer_watch_ = 0;
  Callback timer_callback_;
  int signal_fd_ = -1;
  platform::AutoResetEvent wake_;
  mutable std::mutex mutex_;
  std::vector<Callback> posted_;
  bool quit_ = false;
  int exit_code_ = 0;
};

// The stop signals the program takes: SIGTERM always (kill, or a program that runs this one,
// asking for the stop in order); SIGINT (Ctrl-C) and SIGHUP (the terminal closed) unless the
// process started with them ignored: a background job of a script starts with SIGINT ignored,
// `nohup` starts its program with SIGHUP ignored, and either way the program is meant to run on,
// so those stay ignored.
sigset_t TerminationSignals();

// Blocks the stop signals (TerminationSignals) in the calling thread; threads started afterwards
// inherit it, so the signals reach only the loop's signalfd. Also ignores SIGPIPE. Call first
// thing in main.
void BlockTerminationSignals();

}  // namespace omb
