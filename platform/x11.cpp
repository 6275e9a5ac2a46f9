#include "platform/x11.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform::x11 {

struct Connection::LostFlag {
  std::atomic<bool> lost{false};
  std::string display_name;  // as Xlib names the display of the connection
};

struct TrapAccess {
  static Display* display(const ErrorTrap& t) { return t.connection_.display(); }
  static void record(ErrorTrap& t, int code) {
    if (t.first_error_ == 0) t.first_error_ = code;
  }
};

namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<std::uint64_t> g_error_count{0};
thread_local ErrorTrap* t_trap = nullptr;

// Lines after this many are counted, not written: a request repeated every frame must not
// flood the log.
constexpr std::uint64_t kMaxLoggedErrors = 64;

void Log(std::string_view line) {
  if (LogSink sink = g_sink.load()) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

int OnError(Display* display, XErrorEvent* event) {
  const std::uint64_t n = g_error_count.fetch_add(1) + 1;
  if (t_trap && TrapAccess::display(*t_trap) == display) {
    TrapAccess::record(*t_trap, event->error_code ? event->error_code : 1);
    return 0;
  }
  if (n > kMaxLoggedErrors) return 0;
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text - 1);
  Log(fmt::format("X error: {} (code {}, request {}.{}, resource 0x{:x}, serial {}){}", text,
                  static_cast<int>(event->error_code), static_cast<int>(event->request_code),
                  static_cast<int>(event->minor_code), event->resourceid, event->serial,
                  n == kMaxLoggedErrors ? "; later X errors are not logged" : ""));
  return 0;
}

// The open connections, so that a server going away is logged once, not once by each of the
// threads that hold a connection to it (every overlay has one).
std::mutex g_connections_mutex;
std::vector<const Connection::LostFlag*>& OpenConnections() {
  static std::vector<const Connection::LostFlag*> list;
  return list;
}

// Called first when a connection breaks; Xlib then calls the connection's exit handler,
// which marks the connection lost and returns, so the process goes on. Logged only when no
// other open connection to the same display has seen the loss already.
int OnIoError(Display* display) {
  const int err = errno;
  const std::string name = display ? DisplayString(display) : "?";
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(g_connections_mutex);
    for (const Connection::LostFlag* c : OpenConnections()) {
      known = known || (c->lost.load() && c->display_name == name);
    }
  }
  if (!known) {
    Log(fmt::format("X connection lost: {} ({})", name, err ? std::strerror(err) : "closed by the server"));
  }
  return 0;
}

void OnIoErrorExit(Display*, void* data) {
  if (data) static_cast<std::atomic<bool>*>(data)->store(true);
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&OnError);
    XSetIOErrorHandler(&OnIoError);
  });
}

std::unique_lock<std::mutex> LockExtensions() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

void SetLogSink(LogSink sink) { g_sink.store(sink); }

std::uint64_t ErrorCount() { return g_error_count.load(); }

std::unique_ptr<Connection> Connection::Open(std::string_view display_name) {
  Init();
  std::string name(display_name);
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return nullptr;
    name = env;
  }
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return nullptr;
  // The X library writes to its socket without MSG_NOSIGNAL: a server that goes away while a
  // request is being written would raise SIGPIPE, whose default action ends the process.
  // Blocked on this thread, the write fails with EPIPE and the connection is marked lost.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display), lost_(std::make_unique<LostFlag>()) {
  lost_->display_name = DisplayString(display_);
  XSetIOErrorExitHandler(display_, &OnIoErrorExit, &lost_->lost);
  std::lock_guard<std::mutex> lock(g_connections_mutex);
  OpenConnections().push_back(lost_.get());
}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(g_connections_mutex);
    auto& list = OpenConnections();
    list.erase(std::remove(list.begin(), list.end(), lost_.get()), list.end());
  }
  if (!display_) return;
  auto lock = LockExtensions();
  XCloseDisplay(display_);
}

int Connection::fd() const { return ConnectionNumber(display_); }

bool Connection::lost() const { return lost_->lost.load(); }

void SendRequests(Connection& connection) {
  Display* display = connection.display();
  LockDisplay(display);
  _XSend(display, nullptr, 0);
  UnlockDisplay(display);
}

WaitResult Wait(Connection& connection, int other_fd, std::chrono::milliseconds timeout) {
  if (connection.lost()) return WaitResult::Lost;
  Display* display = connection.display();
  // No system call unless requests are waiting to be sent: a thread that wakes sixty times a
  // second for nothing should cost next to nothing. What arrived meanwhile makes the poll
  // below return at once.
  SendRequests(connection);
  const bool queued = XEventsQueued(display, QueuedAlready) > 0;
  if (connection.lost()) return WaitResult::Lost;

  pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {other_fd, POLLIN, 0}};
  const nfds_t count = other_fd >= 0 ? 2 : 1;
  const bool endless = timeout == std::chrono::milliseconds::max();
  long long ms = queued ? 0 : timeout.count();
  if (ms < 0) ms = 0;
  if (ms > 1000000) ms = 1000000;
  if (endless && !queued) ms = -1;
  int r;
  do {
    r = ::poll(fds, count, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  if (count == 2 && (fds[1].revents & POLLIN)) return WaitResult::Fd;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
    // Read what arrived; at the end of the stream Xlib runs its IO error path.
    XEventsQueued(display, QueuedAfterReading);
    if (connection.lost()) return WaitResult::Lost;
    return WaitResult::XInput;
  }
  return queued ? WaitResult::XInput : WaitResult::Timeout;
}

ErrorTrap::ErrorTrap(Connection& connection) : connection_(connection), outer_(t_trap) {
  XSync(connection_.display(), False);  // errors of earlier requests are not ours
  t_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(connection_.display(), False);
  t_trap = outer_;
}

int ErrorTrap::Sync() {
  XSync(connection_.display(), False);
  if (connection_.lost() && first_error_ == 0) first_error_ = 255;
  return first_error_;
}

}  // namespace platform::x11
