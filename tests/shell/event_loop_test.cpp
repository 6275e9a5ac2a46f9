/*
 * Drives the event loop through real pipes, threads, timers and signals and checks the order in
 * which callbacks run. Most tests call RunOnce for a single turn: it returns true while the loop
 * may go on and false once Quit has been called. Others enter Run, which returns the code given to
 * Quit. Waits that should succeed at once get a long timeout, so a slow machine doesn't fail them,
 * while a timeout of 0 shows that nothing more is ready.
 */
#include "shell/event_loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using omb::EventLoop;

// Non-blocking, so reading an empty pipe fails at once instead of hanging the test. The destructor
// closes both ends, so a pipe is declared after the loop that watches it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  void Put(char c) { ASSERT_EQ(::write(w, &c, 1), 1); }
  char Take() {
    char c = 0;
    EXPECT_EQ(::read(r, &c, 1), 1);
    return c;
  }
};

TEST(EventLoop, DispatchesReadyDescriptorsAndStopsCallingRemovedWatches) {
  EventLoop loop;
  Pipe a, b;
  std::vector<char> seen;
  // Captured by reference: the first callback needs the id of a watch that is added only after it.
  int watch_b = 0;
  loop.AddWatch(a.r, POLLIN, [&](short) {
    seen.push_back(a.Take());
    // Removing another watch from inside a callback: it is not called in this same turn.
    loop.RemoveWatch(watch_b);
  });
  watch_b = loop.AddWatch(b.r, POLLIN, [&](short) { seen.push_back(b.Take()); });

  b.Put('b');
  ASSERT_TRUE(loop.RunOnce(5000));
  EXPECT_EQ(seen, (std::vector<char>{'b'}));

  a.Put('a');
  b.Put('c');
  ASSERT_TRUE(loop.RunOnce(5000));
  // Both pipes were ready in this turn. The watch on a was added first, so its callback ran first
  // and took b's watch away before its turn.
  EXPECT_EQ(seen, (std::vector<char>{'b', 'a'}));
  // 'c' stays unread: nothing watches b any more, and nothing else is ready.
  EXPECT_TRUE(loop.RunOnce(0));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(EventLoop, HangUpIsReportedAndAClosedDescriptorDoesNotSpinTheLoop) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  short got = 0;
  // Only POLLIN is asked for; poll() reports POLLHUP regardless, and it has to be passed on to the
  // callback.
  loop.AddWatch(fds[0], POLLIN, [&](short revents) { got = revents; });
  ::close(fds[1]);
  ASSERT_TRUE(loop.RunOnce(5000));
  EXPECT_TRUE(got & POLLHUP);

  // A descriptor closed while still watched is dropped, not reported forever.
  int calls = 0;
  int fds2[2];
  ASSERT_EQ(::pipe2(fds2, O_CLOEXEC), 0);
  loop.AddWatch(fds2[0], POLLIN, [&](short) { ++calls; });
  ::close(fds2[0]);
  ::close(fds2[1]);
  ::close(fds[0]);
  loop.RemoveWatch(1000);  // unknown ids are ignored
  EXPECT_TRUE(loop.RunOnce(0));
  EXPECT_TRUE(loop.RunOnce(0));
  EXPECT_EQ(calls, 0);
}

TEST(EventLoop, PostAndQuitFromAnotherThreadRunOnTheLoopThread) {
  EventLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_loop{false};
  std::thread other([&] {
    // Posted before Quit, and it must still run although the loop is told to end. The thread may
    // get this far before Run() is entered, so neither call may be lost.
    loop.Post([&] { ran_on_loop = std::this_thread::get_id() == loop_thread; });
    loop.Quit(7);
    loop.Quit(9);  // the first code wins
  });
  EXPECT_EQ(loop.Run(), 7);
  other.join();
  EXPECT_TRUE(ran_on_loop);
  EXPECT_FALSE(loop.RunOnce(0));
}

TEST(EventLoop, TimerRunsItsCallbackRepeatedlyAndStopsWithAZeroPeriod) {
  EventLoop loop;
  int ticks = 0;
  ASSERT_TRUE(loop.SetTimer(std::chrono::milliseconds(1), [&] {
    if (++ticks == 3) loop.Quit(0);
  }));
  // Generous deadline: the loop ends as soon as the third tick ran.
  std::thread guard;
  std::atomic<bool> done{false};
  // Ends a hung test after about 600 * 100 ms = 60 s with code 99. After a normal end its Quit
  // changes nothing, since the first code is kept. It uses the loop, so it must be joined before
  // the loop goes away.
  guard = std::thread([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.Quit(99);
  });
  EXPECT_EQ(loop.Run(), 0);
  done = true;
  guard.join();
  EXPECT_EQ(ticks, 3);

  EventLoop stopped;
  int none = 0;
  ASSERT_TRUE(stopped.SetTimer(std::chrono::milliseconds(1), [&] { ++none; }));
  // A zero period replaces the running timer. The sleep that follows is far longer than the old
  // period of 1 ms, so a timer still armed would be due by the next turn.
  ASSERT_TRUE(stopped.SetTimer(std::chrono::milliseconds(0), [&] { ++none; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(stopped.RunOnce(0));
  EXPECT_EQ(none, 0);
}

TEST(EventLoop, TerminationSignalsArriveAsCallbacks) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Both signals must be blocked before they are raised: a signalfd delivers blocked signals only,
  // and otherwise the default action would end the test program.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  {
    EventLoop loop;
    std::vector<int> signals;
    ASSERT_TRUE(loop.WatchTerminationSignals([&](int s) {
      signals.push_back(s);
      if (s == SIGTERM) loop.Quit(0);
    }));
    // raise() sends to this thread, where both signals are blocked: they wait in the signalfd.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(loop.Run(), 0);
    ASSERT_EQ(signals.size(), 2u);
    // The sum accepts either order of arrival.
    EXPECT_EQ(signals[0] + signals[1], SIGINT + SIGTERM);
  }
  // Restored after both signals have been read; one still pending would strike as soon as it is
  // unblocked.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST(EventLoop, BeforeWaitHooksRunEveryTurnAndMayEndTheLoop) {
  EventLoop loop;
  int turns = 0;
  // No descriptor is watched here, so the hook's Quit has to take effect without anything else
  // waking the wait. RunOnce is turn 1 and the first turn of Run is turn 2.
  loop.AddBeforeWait([&] {
    if (++turns == 2) loop.Quit(4);
  });
  EXPECT_TRUE(loop.RunOnce(0));
  EXPECT_EQ(loop.Run(), 4);
  EXPECT_EQ(turns, 2);
}

}  // namespace

namespace {

TEST(EventLoop, PollSourcesAddTheirDescriptorsEveryTurnAndProcessAfterEachWait) {
  EventLoop loop;
  Pipe p;
  std::vector<char> seen;
  int processed = 0;
  bool watch_pipe = true;
  loop.AddPollSource(
      [&](std::vector<pollfd>* fds) {
        // Called anew each turn, so a source can change what it watches, as the flag does further
        // down.
        if (watch_pipe) fds->push_back(pollfd{p.r, POLLIN, 0});
      },
      [&] {
        ++processed;
        char c;
        while (::read(p.r, &c, 1) == 1) seen.push_back(c);
      });
  p.Put('x');
  // The source's descriptor wakes the wait.
  ASSERT_TRUE(loop.RunOnce(60000));
  EXPECT_EQ(seen, (std::vector<char>{'x'}));
  EXPECT_EQ(processed, 1);
  // Without its descriptor the wait times out, and process still runs.
  watch_pipe = false;
  ASSERT_TRUE(loop.RunOnce(0));
  EXPECT_EQ(processed, 2);
}

}  // namespace
