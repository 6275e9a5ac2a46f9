/*
 * Multiplexes descriptors, a timer, stop signals and work from other threads over one poll() call.
 * Each turn runs the before-wait hooks, polls the watches together with the sources' descriptors,
 * calls the ready watches and then lets the sources process. Posted work and the quit request sit
 * behind the mutex, and setting either also sets the wake event, whose watch the constructor
 * registers, so a sleeping poll returns. The watches, sources and timer have no lock and belong to
 * the loop thread.
 */
#include "shell/event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace omb {

EventLoop::EventLoop() {
  AddWatch(wake_.fd(), POLLIN, [this](short) {
    wake_.TryConsume();
    DrainPosted();
  });
}

EventLoop::~EventLoop() {
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

int EventLoop::AddWatch(int fd, short events, FdCallback callback) {
  // Shared ownership lets RunOnce's copy of the list keep a watch, and the callback being run,
  // alive after RemoveWatch erases it.
  auto watch = std::make_shared<Watch>(Watch{next_id_++, fd, events, std::move(callback)});
  watches_.push_back(watch);
  return watch->id;
}

void EventLoop::RemoveWatch(int id) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if ((*it)->id == id) {
      (*it)->removed = true;
      watches_.erase(it);
      return;
    }
  }
}

void EventLoop::SetWatchEvents(int id, short events) {
  for (auto& w : watches_) {
    if (w->id == id) w->events = events;
  }
}

void EventLoop::AddPollSource(std::function<void(std::vector<pollfd>*)> append, Callback process) {
  sources_.push_back(PollSource{std::move(append), std::move(process)});
}

void EventLoop::AddBeforeWait(Callback callback) { before_wait_.push_back(std::move(callback)); }

bool EventLoop::SetTimer(std::chrono::milliseconds period, Callback callback) {
  if (timer_fd_ < 0) {
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) return false;
    timer_watch_ = AddWatch(timer_fd_, POLLIN, [this](short) {
      std::uint64_t expirations = 0;
      // Reading the count makes the descriptor unreadable again; three missed periods arrive as
      // one count of 3 and give one callback.
      while (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
      }
      if (timer_callback_) timer_callback_();
    });
  }
  timer_callback_ = std::move(callback);
  itimerspec spec{};
  if (period.count() > 0) {
    // For 1500 ms this gives 1 s and 500,000,000 ns. A zero period leaves the spec all zero, which
    // disarms the timer.
    spec.it_interval.tv_sec = period.count() / 1000;
    spec.it_interval.tv_nsec = (period.count() % 1000) * 1000000;
    spec.it_value = spec.it_interval;
  }
  return ::timerfd_settime(timer_fd_, 0, &spec, nullptr) == 0;
}

bool EventLoop::WatchTerminationSignals(std::function<void(int)> on_signal) {
  if (signal_fd_ >= 0) return true;
  const sigset_t set = TerminationSignals();
  signal_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) return false;
  AddWatch(signal_fd_, POLLIN, [this, on_signal = std::move(on_signal)](short) {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so the loop ends once no signal is pending.
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (on_signal) on_signal(static_cast<int>(info.ssi_signo));
    }
  });
  return true;
}

void EventLoop::Post(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(callback));
  }
  wake_.Set();
}

void EventLoop::Quit(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first call decides the exit code; later ones just wake the loop again.
    if (!quit_) {
      quit_ = true;
      exit_code_ = code;
    }
  }
  wake_.Set();
}

bool EventLoop::quit_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void EventLoop::DrainPosted() {
  std::vector<Callback> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping lets the callbacks run without the mutex, so they may call Post or Quit; what they
    // post waits for the next drain.
    run.swap(posted_);
  }
  for (auto& cb : run) cb();
}

bool EventLoop::RunOnce(int timeout_ms) {
  if (quit_requested()) return false;
  for (auto& cb : before_wait_) cb();
  // Work posted by a before-wait hook or a callback must not wait for the next wake-up.
  if (quit_requested()) return false;

  // Callbacks may add or remove watches, so dispatch walks this copy. Its entries match the front
  // of fds index by index; the sources' descriptors follow them.
  std::vector<std::shared_ptr<Watch>> current = watches_;
  std::vector<pollfd> fds;
  fds.reserve(current.size());
  for (auto& w : current) fds.push_back(pollfd{w->fd, w->events, 0});
  for (auto& source : sources_) {
    if (source.append) source.append(&fds);
  }
  int r = ::poll(fds.data(), fds.size(), timeout_ms);
  if (r < 0 && errno != EINTR) return !quit_requested();
  if (r > 0) {
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (fds[i].revents == 0 || current[i]->removed) continue;
      if (fds[i].revents & POLLNVAL) {
        // A descriptor closed behind the loop's back would spin it; drop the watch.
        RemoveWatch(current[i]->id);
        continue;
      }
      current[i]->callback(fds[i].revents);
      if (quit_requested()) break;
    }
  }
  if (!quit_requested()) {
    for (auto& source : sources_) {
      if (source.process) source.process();
    }
  }
  return !quit_requested();
}

int EventLoop::Run() {
  while (RunOnce(-1)) {
  }
  // Runs work still queued when the loop ended. It must come before the lock below, because
  // DrainPosted takes the same non-recursive mutex.
  DrainPosted();
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_code_;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A signal that is blocked is kept for the signalfd even while its action is to ignore it, so
  // one ignored at the start must stay out of the set, or it would stop the program after all.
  // Nothing in the program ignores these two itself: ignored now means ignored at the start.
  for (const int signal : {SIGINT, SIGHUP}) {
    struct sigaction action {};
    // If the query itself fails, the signal counts as not ignored.
    if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  return set;
}

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace omb
